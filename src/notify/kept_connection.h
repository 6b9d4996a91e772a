#pragma once
// Deliveries to a plain http:// URL over one connection kept from post to post. Events are small
// POSTs: libcurl's work per transfer (its connection cache, option and header handling, polls
// around each send and receive) came to about half of a delivery's CPU; here a post is one send
// and, mostly, one receive. Several waiting posts go out together, pipelined (HTTP/1.1: sent one
// after another, answered in order), so that a backlog costs a send and a few receives for them
// all, and the receiver reads them together. libcurl serves every other URL (https, credentials
// in it, a proxy from the environment) and the check before a store.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

  struct Request {
    std::string_view headers, body;
  };
  struct Answer {
    long status = 0;
    std::string text;  // its first 512 bytes
  };
  // POSTs each of `requests`, all sent before the first answer is read, within `timeout` seconds
  // for them all: the answers, in order, one for each request the receiver answered. Fewer than
  // the requests when the connection ended or no more came in time (why in `failure`): those
  // after may or may not have reached the receiver.
  std::vector<Answer> postAll(const std::vector<Request>& requests, int64_t timeout,
                              std::string& failure);

  // Whether several posts may go out together: not once the receiver left pipelined requests
  // unanswered until the time-out, as one that reads a request at a time and drops what came
  // with it would.
  bool pipelines() const { return pipelines_; }

 private:
  KeptConnection() = default;
  bool connectTo(int64_t timeout, std::string& failure);
  void drop();
  // Bounds each send and receive's wait (set on the socket only when it changes).
  void limitWaitsTo(std::chrono::steady_clock::duration left);

  std::string host_, port_, authority_, target_;
  int fd_ = -1;
  int64_t limit_ms_ = -1;
  bool pipelines_ = true;
};

}  // namespace ferrobin
