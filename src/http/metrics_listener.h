#pragma once

#include <memory>
#include <thread>

#include "base/error.h"
#include "http/http_server.h"
#include "http/router.h"

namespace ferrobin {

// The metrics listener: GET /metrics on 127.0.0.1, every other path 404, served by a server of its
// own on one thread, so that a scrape is answered whatever the upload port's clients do, and the
// upload port's routes, logs and counts are untouched. A connection idle for 10 seconds is closed.
class MetricsListener {
 public:
  MetricsListener();
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one) and serves from a thread of its own; returns
  // the port. The error reads "metrics listener on 127.0.0.1:9100: metrics port 9100 is in use"
  // when another process has the port.
  [[nodiscard]] Result<int> start(int port);

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace ferrobin
