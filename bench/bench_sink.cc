// The loopback HTTP limit: a server that reads a PUT body and throws it away, one connection at
// a time. Usage: bench_sink PORT
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 9100;
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) return 1;
  static char buf[256 * 1024];
  while (true) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    long long body = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      ::close(c);
      continue;
    }
    long long length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      size_t p = head.find(name);
      if (p != std::string::npos) length = std::atoll(head.c_str() + p + std::strlen(name));
    }
    if (head.find("100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(c, cont, sizeof cont - 1);
    }
    body = static_cast<long long>(head.size() - end - 4);
    while (body < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      body += n;
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, ok, sizeof ok - 1);
    ::close(c);
  }
}
