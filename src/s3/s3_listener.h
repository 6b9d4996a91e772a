#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/http_server.h"
#include "http/request_log.h"
#include "http/router.h"

namespace ferrobin {

// The S3 front's own listener: its requests logged and guarded like the service's, every path
// served by the S3 front, from threads of its own.
// The S3 operations' route labels ("s3 PutObject", ...), for the metrics.
std::vector<std::string> s3RouteLabels();

class S3Listener {
 public:
  S3Listener() = default;
  ~S3Listener();
  S3Listener(const S3Listener&) = delete;
  S3Listener& operator=(const S3Listener&) = delete;

  // Listens on s3/address:`port` (0 picks a free one) and serves; returns the port. `config`
  // must live as long as the listener. Requests are counted under their S3 operation's label when
  // the metrics are on.
  [[nodiscard]] Result<int> start(const Config& config, ServerSettings settings,
                                  std::shared_ptr<const RequestLogSettings> log, int64_t port);

  // The server, for a gentle stop.
  HttpServer& server() { return *server_; }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace ferrobin
