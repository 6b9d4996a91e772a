/*
 * Runs the S3 front on an HTTP server with a thread of its own. start sets up the router (logging,
 * optional CORS, crash recovery, then handleS3 as the fallback for all paths), opens the port and
 * lets the thread serve; the destructor stops the server and joins the thread. With metrics on,
 * the request log also calls a counter that files a request under its S3 operation.
 */
#include "s3/s3_listener.h"

#include "base/metrics.h"
#include "http/cors.h"
#include "http/crash_recovery.h"
#include "http/request_metrics.h"
#include "s3/s3_checksum.h"
#include "s3/s3_front.h"

namespace ferrobin {

std::vector<std::string> s3RouteLabels() {
  std::vector<std::string> labels;
  labels.reserve(kS3Operations.size());
  for (auto op : kS3Operations) labels.push_back(s3RouteLabel(op));
  return labels;
}

namespace {

// Browsers' requests to the front: preflights of every operation's method with the headers the S3
// clients of pages set, and the answers' headers those clients read.
CorsSettings s3Cors(const Config& config) {
  std::string expose = "ETag, x-amz-request-id, x-amz-version-id, x-amz-checksum-type";
  // Built from the algorithm list, so a checksum added there becomes readable to pages too.
  for (auto algorithm : kChecksumAlgorithms) expose += ", " + checksumHeader(algorithm);
  return {.allowed_origins = config.S3.Cors.AllowedOrigins,
          .max_age = config.S3.Cors.MaxAge,
          .any_path_methods = "GET, PUT, POST, DELETE, HEAD",
          .allowed_headers = {"authorization", "content-md5", "content-disposition",
                              "content-encoding", "content-language", "cache-control", "expires",
                              "amz-sdk-invocation-id", "amz-sdk-request"},
          .allowed_header_prefixes = {"x-amz-"},
          .expose_headers = std::move(expose)};
}

std::function<void(const Exchange&, std::chrono::nanoseconds)> s3RequestCounter(
    const Config& config) {
  // Route indexes are looked up once, not per request, and copies of the returned function share
  // the table. It is filled by position in kS3Operations but read by the enum's value, so that
  // list must keep the enum's order, starting at 0.
  auto index = std::make_shared<std::array<size_t, kS3Operations.size()>>();
  for (size_t i = 0; i < kS3Operations.size(); ++i) {
    (*index)[i] = metrics::routeIndex(s3RouteLabel(kS3Operations[i]));
  }
  return [index, &config](const Exchange& ex, std::chrono::nanoseconds duration) {
    int status = ex.clientGone() ? kClientGoneStatus : ex.status();
    metrics::countRequest((*index)[static_cast<size_t>(s3OperationOf(ex, config))], status,
                          duration);
  };
}

}  // namespace

S3Listener::~S3Listener() {
  // stop comes first, as join waits for serve to return. Both tests cover a listener that was
  // never started or whose listen failed.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> S3Listener::start(const Config& config, ServerSettings settings,
                              std::shared_ptr<const RequestLogSettings> log, int64_t port) {
  // A trailing slash is part of an object's key: "a/" and "a" are different objects, and a
  // redirect would also change the signed path.
  router_.redirectTrailingSlashes(false);
  if (metrics::on()) {
    // A copy, because the settings passed in are shared and const; the counter must not reach
    // their other users.
    auto counting = std::make_shared<RequestLogSettings>(*log);
    counting->also_count = s3RequestCounter(config);
    log = std::move(counting);
  }
  router_.use(requestLogger(std::move(log)));
  if (!config.S3.Cors.AllowedOrigins.empty()) router_.use(corsMiddleware(s3Cors(config)));
  router_.use(recoverFromCrash);
  router_.fallback([&config](Exchange& ex) { return handleS3(ex, config); });
  server_ = std::make_unique<HttpServer>(router_, settings);
  // Listening happens before the thread starts, so a port that cannot be opened is reported to the
  // caller, and the port returned is the real one even when 0 was asked for.
  if (auto r = server_->listen(port, config.S3.Address); !r) {
    return makeError("s3 listener: " + r.error().message, r.error().code);
  }
  thread_ = std::thread([this] { server_->serve(); });
  return static_cast<int>(server_->port());
}

}  // namespace ferrobin
