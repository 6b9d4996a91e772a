#include "s3/s3_listener.h"

#include "http/crash_recovery.h"
#include "s3/s3_front.h"

namespace ferrobin {

S3Listener::~S3Listener() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> S3Listener::start(const Config& config, ServerSettings settings,
                              std::shared_ptr<const RequestLogSettings> log, int64_t port) {
  router_.redirectTrailingSlashes(false);
  router_.use(requestLogger(std::move(log)));
  router_.use(recoverFromCrash);
  router_.fallback([&config](Exchange& ex) { return handleS3(ex, config); });
  server_ = std::make_unique<HttpServer>(router_, settings);
  if (auto r = server_->listen(port, config.S3.Address); !r) {
    return makeError("s3 listener: " + r.error().message, r.error().code);
  }
  thread_ = std::thread([this] { server_->serve(); });
  return static_cast<int>(server_->port());
}

}  // namespace ferrobin
