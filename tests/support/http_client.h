#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admission/signature.h"

namespace ferrobin::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool has_length = false;
  std::string header(const std::string& name) const;
};

// A blocking client on a raw loopback socket, for tests that need exact control over the bytes.
class RawConnection {
 public:
  // `receive_buffer` > 0 sets a small receive buffer, so that the server's sends back up.
  explicit RawConnection(int port, int receive_timeout_ms = 5000, int receive_buffer = 0);
  ~RawConnection();
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  // Bytes that arrived on the socket and are not read yet (the kernel's receive queue).
  size_t unreadInKernel() const;
  // The next response, an interim 1xx included; nullopt when the connection closed first.
  std::optional<HttpResponse> readResponse(bool head_request = false);
  // True when the server closed the connection (EOF or reset) within the receive time-out,
  // after whatever it still sent.
  bool closedByPeer();
  // Bytes received so far that no response has used.
  const std::string& pending() const { return buffer_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a new connection: method, target (path and query), body (with its length, or
// in chunks when the extra headers hold "Transfer-Encoding: chunked").
HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<std::string>& extra_headers = {});

}  // namespace ferrobin::testing
