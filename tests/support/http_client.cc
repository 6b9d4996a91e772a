/*
 * Speaks HTTP/1.1 over a blocking loopback socket and parses the answers by hand. Received bytes
 * collect in buffer_; readResponse takes one response off its front and leaves the rest, so
 * responses on one connection can be read in turn. The request function covers the whole path:
 * connect, send, read one response, close.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "admission/signature.h"

namespace ferrobin::testing {

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

RawConnection::RawConnection(int port, int receive_timeout_ms, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Must come before connect, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{receive_timeout_ms / 1000, (receive_timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

size_t RawConnection::unreadInKernel() const {
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// A time-out or an error sets eof_ just as a real end does, so later calls fail at once instead of
// waiting again.
bool RawConnection::fill() {
  if (eof_) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Calls recv itself because fill() does not tell a close from a time-out. A time-out gives false
// here.
bool RawConnection::closedByPeer() {
  while (true) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<HttpResponse> RawConnection::readResponse(bool head_request) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  // Keeps the last header's own CRLF, so the loop below finds a line end for each header.
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  HttpResponse r;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is nine characters long, so the code starts at index 9.
  r.status = std::atoi(status_line.substr(9, 3).c_str());
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These responses carry no body. A HEAD answer may still state a Content-Length, and waiting for
  // those bytes would block until the time-out.
  if (r.status < 200 || head_request) return r;
  std::string length = r.header("Content-Length");
  if (!length.empty()) {
    r.has_length = true;
    size_t n = std::stoul(length);
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (r.header("Transfer-Encoding") == "chunked") {
    r.chunked = true;
    while (true) {
      size_t e;
      while ((e = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      size_t n = std::stoul(buffer_.substr(0, e), nullptr, 16);
      buffer_.erase(0, e + 2);
      // The two extra bytes are the CRLF after the data; for the final chunk of size 0 they are
      // the blank line that ends the body.
      while (buffer_.size() < n + 2) {
        if (!fill()) return std::nullopt;
      }
      r.body += buffer_.substr(0, n);
      buffer_.erase(0, n + 2);
      if (n == 0) break;
    }
  } else {
    // With neither length nor chunks, the body runs until fill() reports the end.
    while (fill()) {
    }
    r.body = buffer_;
    buffer_.clear();
  }
  return r;
}

HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::vector<std::string>& extra_headers) {
  RawConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  bool chunked = false;
  for (const auto& h : extra_headers) {
    req += h + "\r\n";
    chunked = chunked || h == "Transfer-Encoding: chunked";
  }
  if (!chunked) {
    req +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  } else {
    req += "Connection: close\r\n\r\n";
    constexpr size_t kPiece = 64 * 1024;
    // A body of 150000 bytes goes out as chunks of sizes 10000, 10000 and 49f0 in hex; an empty
    // body sends just the closing chunk.
    for (size_t at = 0; at < body.size(); at += kPiece) {
      std::string piece = body.substr(at, kPiece);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      req += size + piece + "\r\n";
    }
    req += "0\r\n\r\n";
  }
  c.send(req);
  auto r = c.readResponse(method == "HEAD");
  // Status 0 tells the caller that no complete response arrived.
  return r ? *r : HttpResponse{};
}

}  // namespace ferrobin::testing
