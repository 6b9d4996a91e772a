/*
 * Runs an HttpServer on a background thread while the test talks to it over its port. Both
 * constructors end in start, which listens first and then serves; the destructor undoes this in
 * reverse.
 */
#include "support/test_server.h"

#include <fcntl.h>

#include <stdexcept>

#include "main/app.h"

namespace ferrobin::testing {

Config testConfig(const std::string& dir) {
  Config c;
  c.ApiKey = "test-key";
  c.Upload.Dir = dir;
  c.Upload.MaxSize = 1 << 20;
  applyDefaults(c);
  return c;
}

TestServer::TestServer(Config config, ServerSettings settings, int request_log_fd, int port)
    : config_(std::move(config)), router_(std::make_unique<Router>()) {
  // Opened once per process and shared by the servers that discard their log.
  static const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto log = std::make_shared<RequestLogSettings>();
  log->fd = request_log_fd >= 0 ? request_log_fd : dev_null;
  auto trusted = TrustedProxies::parse(config_.Server.TrustedProxies);
  if (!trusted) throw std::runtime_error(trusted.error().message);
  log->trusted = std::move(*trusted);
  // An unset LogSignatures counts as true, so masking needs an explicit false.
  log->mask_signatures = !config_.Server.LogSignatures.value_or(true);
  buildRouter(*router_, config_, std::move(log));
  start(settings, port);
}

TestServer::TestServer(std::unique_ptr<Router> router, ServerSettings settings)
    : router_(std::move(router)) {
  start(settings);
}

void TestServer::start(ServerSettings settings, int port) {
  if (settings.threads == 0) settings.threads = 2;
  server_ = std::make_unique<HttpServer>(*router_, settings);
  // Listening before the thread starts means port_ is known, and a failure throws, in the test's
  // own thread.
  if (auto r = server_->listen(port); !r) throw std::runtime_error(r.error().message);
  port_ = server_->port();
  thread_ = std::thread([this] { server_->serve(); });
}

TestServer::~TestServer() {
  server_->stop();
  // serve() must have returned before the server it runs on is destroyed.
  thread_.join();
  server_.reset();
}

}  // namespace ferrobin::testing
