#pragma once
// Deliveries to a plain http:// URL over one connection kept from post to post. Events go out one
// at a time, each a small POST: libcurl's work per transfer (its connection cache, option and
// header handling, polls around each send and receive) came to about half of a delivery's CPU;
// here a post is one send and, mostly, one receive. libcurl serves every other URL (https,
// credentials in it, a proxy from the environment) and the check before a store.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ferrobin {

class KeptConnection {
 public:
  // None when `url` is not one this serves (see above).
  static std::unique_ptr<KeptConnection> forUrl(const std::string& url);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // POSTs `body` with `headers` (lines "Name: value\r\n") within `timeout` seconds: the answer's
  // status and its first 512 bytes in `answer`, or 0 and why in `failure`.
  long post(std::string_view headers, std::string_view body, int64_t timeout, std::string& answer,
            std::string& failure);

 private:
  KeptConnection() = default;
  bool connectTo(int64_t timeout, std::string& failure);
  void drop();
  // Bounds each send and receive's wait (set on the socket only when it changes).
  void limitWaitsTo(std::chrono::steady_clock::duration left);

  std::string host_, port_, authority_, target_;
  int fd_ = -1;
  int64_t limit_ms_ = -1;
};

}  // namespace ferrobin
