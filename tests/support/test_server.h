#pragma once

#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "http/http_server.h"
#include "http/router.h"

namespace ferrobin::testing {

// The real server in-process on 127.0.0.1 and a free port, with the product's router built
// from `config` (its Dir should be a test's temporary directory).
class TestServer {
 public:
  // `request_log_fd` receives the request log (default: discarded); `port` 0 picks a free one.
  explicit TestServer(Config config, ServerSettings settings = {}, int request_log_fd = -1,
                      int port = 0);
  // With a router of the test's own making.
  TestServer(std::unique_ptr<Router> router, ServerSettings settings);
  ~TestServer();
  int port() const { return port_; }
  const Config& config() const { return config_; }

 private:
  void start(ServerSettings settings, int port = 0);
  Config config_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A configuration for tests: key "test-key", the given upload directory, MaxSize 1 MiB.
Config testConfig(const std::string& dir);

}  // namespace ferrobin::testing
