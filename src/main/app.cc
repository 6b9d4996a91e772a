#include "main/app.h"

#include <chrono>

#include "base/blocking.h"
#include "base/process_log.h"
#include "http/crash_recovery.h"
#include "http/http_server.h"
#include "http/request_log.h"
#include "maintenance/chunk_cleaner.h"
#include "service/handlers.h"
#include "service/health_handler.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {

void buildRouter(Router& router, const Config& config,
                 std::shared_ptr<const RequestLogSettings> log_settings) {
  router.use(requestLogger(std::move(log_settings)));
  router.use(recoverFromCrash);
  const Config* c = &config;
  router.add("PUT", "/upload", [c](Exchange& ex) { return handleUpload(ex, *c); });
  router.add("POST", "/upload/complete", [c](Exchange& ex) { return handleComplete(ex, *c); });
  router.add("POST", "/upload/delete", [c](Exchange& ex) { return handleDelete(ex, *c); });
  router.add("POST", "/upload/abort", [c](Exchange& ex) { return handleAbort(ex, *c); });
  router.add("GET", "/upload/parts", [c](Exchange& ex) { return handleParts(ex, *c); });
  router.add("GET", "/health", handleHealth);
}

namespace {
std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  // Whole seconds times 10^9, saturating instead of overflowing.
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  if (seconds > kMax) return std::chrono::nanoseconds(INT64_MAX);
  if (seconds < -kMax) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(seconds * 1000000000);
}
}  // namespace

void runService() {
  static const Config config = loadConfig("config.yaml");
  auto log_settings = std::make_shared<RequestLogSettings>();
  log_settings->colors = requestLogColors();
  log_settings->mask_signatures = !config.Server.LogSignatures.value_or(true);
  auto trusted = TrustedProxies::parse(config.Server.TrustedProxies);
  if (!trusted) logFatal("parse config: " + trusted.error().message);
  log_settings->trusted = std::move(*trusted);
  static Router router;
  buildRouter(router, config, std::move(log_settings));
  if (config.Upload.ChunkTtl > 0) startChunkCleaner(config.Upload.Dir, config.Upload.ChunkTtl);
  // Chunk directories retired by merges that the last run did not get to delete, and files it
  // was writing when it stopped.
  boost::asio::post(blockingPool(), [dir = config.Upload.Dir] { sweepChunkArea(dir); });
  ServerSettings settings;
  settings.read_timeout = secondsToDuration(config.Server.ReadTimeout);
  settings.write_timeout = secondsToDuration(config.Server.WriteTimeout);
  static HttpServer server(router, settings);
  logLine("ferrobin starting on :" + std::to_string(config.Server.Port) +
          " (upload dir: " + config.Upload.Dir + ")");
  if (config.ApiKey.empty()) logLine("warning: apikey is empty: anyone can sign requests");
  if (auto r = server.listen(config.Server.Port); !r)
    logFatal("server error: " + r.error().message);
  Error failure = server.serve();
  logFatal("server error: " + failure.message);
}

}  // namespace ferrobin
