#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace ferrobin {

struct ServerSettings {
  // Zero or less means no time-out.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  // The wait for a request head, from the connection's start or the end of the last answer to
  // the head's end; within the read time-out. Zero or less: only the read time-out bounds it.
  std::chrono::nanoseconds header_timeout{0};
  // I/O threads, each with its own I/O context; 0 means one per core.
  unsigned threads = 0;
};

// The HTTP/1.x front: a dual-stack listener on every interface, one coroutine per connection,
// requests of a connection in order, connections spread over the I/O threads.
class HttpServer {
 public:
  HttpServer(const Router& router, ServerSettings settings);
  // NOLINTNEXTLINE(bugprone-exception-escape): see the definition
  ~HttpServer();

  // Opens the listener on `port` (0 picks a free one), on every interface (IPv6 and IPv4), or on
  // the one IP `address` when given. The error reads like "listen tcp :9000: bind: address
  // already in use" ("listen tcp 127.0.0.1:9000: ..." with an address); a failed bind carries
  // its errno.
  [[nodiscard]] Result<void> listen(int64_t port, const std::string& address = "");
  uint16_t port() const;

  // Serves until accepting fails for good or stop() is called; returns the failure (empty text
  // after stop()).
  Error serve();

  // Ends serving; safe from any thread.
  void stop();

  // Ends serving gently: stops accepting, ends the connections that wait for a request, lets
  // requests in flight finish (each closes its connection after its answer) for up to `grace`,
  // then stop(). Returns the number of requests in flight when it was called. Blocks: call it
  // from a thread of its own, not from a handler.
  size_t drain(std::chrono::nanoseconds grace);

  // Requests being served now.
  size_t requestsInFlight() const;

  // Connections open now.
  size_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrobin
