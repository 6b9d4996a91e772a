// The loopback HTTP limit: a server that reads request bodies and throws them away, answering
// 200 to each, a thread per connection. Usage: bench_sink PORT
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Requests in turn on the connection until the client closes it (a notifier keeps its
// connection, as it would with any receiver).
void serve(int c) {
  std::vector<char> buf(256 * 1024);
  std::string data;
  while (true) {
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      data.append(buf.data(), static_cast<size_t>(n));
    }
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) break;
    const std::string head = data.substr(0, end + 4);
    long long length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      size_t p = head.find(name);
      if (p != std::string::npos) length = std::atoll(head.c_str() + p + std::strlen(name));
    }
    if (head.find("100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(c, cont, sizeof cont - 1);
    }
    // What came with the head beyond it: the body's start, or the body and what follows.
    std::string rest = data.substr(head.size());
    long long missing = length - static_cast<long long>(rest.size());
    data = missing <= 0 ? rest.substr(static_cast<size_t>(length)) : std::string();
    while (missing > 0) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      missing -= n;
      if (missing < 0) data.assign(buf.data() + n + missing, static_cast<size_t>(-missing));
    }
    if (missing > 0) break;
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (::write(c, ok, sizeof ok - 1) < 0) break;
  }
  ::close(c);
}

}  // namespace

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
  while (true) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c >= 0) std::thread(serve, c).detach();
  }
}
