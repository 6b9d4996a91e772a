/*
 * Serves the metrics page at GET /metrics through a private one-thread HttpServer bound to
 * loopback; start() opens the listener, and the destructor stops the server before joining its
 * thread.
 */
#include "http/metrics_listener.h"

#include <cerrno>

#include "base/metrics.h"

namespace ferrobin {

using namespace std::chrono_literals;

MetricsListener::MetricsListener() {
  router_.redirectTrailingSlashes(false);
  router_.add("GET", "/metrics", [](Exchange& ex) {
    return ex.send(200, metrics::kPageContentType, metrics::page());
  });
  ServerSettings settings;
  settings.threads = 1;
  settings.header_timeout = 10s;
  settings.read_timeout = 10s;
  settings.write_timeout = 30s;
  server_ = std::make_unique<HttpServer>(router_, settings);
}

MetricsListener::~MetricsListener() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> MetricsListener::start(int port) {
  const std::string where = "metrics listener on 127.0.0.1:" + std::to_string(port) + ": ";
  if (auto r = server_->listen(port, "127.0.0.1"); !r) {
    if (r.error().code == EADDRINUSE) {
      return makeError(where + "metrics port " + std::to_string(port) + " is in use", EADDRINUSE);
    }
    return makeError(where + r.error().message, r.error().code);
  }
  // The port is already listening here, so a failure has reached the caller, and connections that
  // arrive before the thread accepts wait in the system's queue.
  thread_ = std::thread([this] { server_->serve(); });
  return static_cast<int>(server_->port());
}

}  // namespace ferrobin
