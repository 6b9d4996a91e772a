#include "main/app.h"

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/blocking.h"
#include "base/metrics.h"
#include "base/process_log.h"
#include "http/cors.h"
#include "http/crash_recovery.h"
#include "http/http_server.h"
#include "http/metrics_listener.h"
#include "http/request_log.h"
#include "http/request_metrics.h"
#include "maintenance/chunk_cleaner.h"
#include "notify/notifier.h"
#include "s3/s3_listener.h"
#include "service/handlers.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {

void buildRouter(Router& router, const Config& config,
                 std::shared_ptr<const RequestLogSettings> log_settings) {
  if (metrics::on()) {
    auto counting = std::make_shared<RequestLogSettings>(*log_settings);
    counting->also_count = requestCounter();
    log_settings = std::move(counting);
  }
  router.use(requestLogger(std::move(log_settings)));
  if (!config.Server.Cors.AllowedOrigins.empty()) {
    router.use(corsMiddleware({.allowed_origins = config.Server.Cors.AllowedOrigins,
                               .max_age = config.Server.Cors.MaxAge}));
  }
  router.use(recoverFromCrash);
  for (const auto& route : kRoutes) router.add(route, handlerOf(route.action, config));
}

namespace {
std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  // Whole seconds times 10^9, saturating instead of overflowing.
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  if (seconds > kMax) return std::chrono::nanoseconds(INT64_MAX);
  if (seconds < -kMax) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(seconds * 1000000000);
}

std::atomic<bool> stop_asked{false};

// An hour; tests of several instances over one chunk area shorten it with
// FERROBIN_CLEANER_PERIOD (seconds).
std::chrono::seconds cleanerPeriod() {
  const char* text = std::getenv("FERROBIN_CLEANER_PERIOD");
  long long seconds = text ? std::atoll(text) : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : std::chrono::hours(1);
}

// Every connection holds a descriptor: takes as many as the system lets this process have (the
// soft limit raised to the hard one) and says how many.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t was = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = was;
  }
  auto text = [](rlim_t n) {
    return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n);
  };
  logLine("open files limit: " + text(limit.rlim_cur) +
          (limit.rlim_cur != was ? " (raised from " + text(was) + ")" : ""));
}

// The signals that stop the service. They are blocked in every thread and taken by sigwait in
// the one that waits for them, so that no I/O or pool thread is ever interrupted by one. (An
// asio::signal_set would install a handler instead, so any thread could take the signal mid
// system call, and it would need an I/O context that goes on running while the server drains
// its own.)
sigset_t stopSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  return signals;
}

// The first SIGTERM or SIGINT stops the service gently: requests in flight may finish for up to
// `grace`, connections waiting for a request are closed at once, and the stale chunk cleaner
// stops between two directories; serve() then returns. A second signal ends the process at once.
void stopOnSignal(HttpServer& server, HttpServer* s3, std::chrono::nanoseconds grace) {
  std::thread([&server, s3, grace] {
    const sigset_t signals = stopSignals();
    int number = 0;
    ::sigwait(&signals, &number);
    stop_asked = true;
    logLine("shutting down: " + std::to_string(server.requestsInFlight()) + " requests in flight");
    std::thread([&server, s3, grace] {
      stopChunkCleaner();
      std::thread s3_drain;
      if (s3) s3_drain = std::thread([s3, grace] { s3->drain(grace); });
      server.drain(grace);
      if (s3_drain.joinable()) s3_drain.join();
    }).detach();
    ::sigwait(&signals, &number);
    std::_Exit(128 + number);
  }).detach();
}

std::vector<metrics::Sampled> sampledValues(const Config& config, const HttpServer& server) {
  std::string dir = config.Upload.Dir;
  return {
      {"ferrobin_open_connections", "Client connections open now",
       [&server] { return static_cast<double>(server.openConnections()); }},
      {"ferrobin_chunk_directories", "Unfinished parted uploads waiting in the chunk area",
       [dir] { return static_cast<double>(chunkAreaUsage(dir).directories); }},
      {"ferrobin_chunk_bytes",
       "Bytes of the parts waiting in the chunk area and of their assemblies",
       [dir] { return static_cast<double>(chunkAreaUsage(dir).bytes); }},
  };
}

}  // namespace

namespace {

// A test seam (FERROBIN_TEST_ANY_PORT): the listeners take ports the system picks, whatever the
// configuration says, and the process log says which ("listening on port N"), so that tests
// never race for a port they chose.
bool anyPortForTests() {
  static const bool on = std::getenv("FERROBIN_TEST_ANY_PORT") != nullptr;
  return on;
}

}  // namespace

HttpServer* startS3(const Config& config, const ServerSettings& settings,
                    std::shared_ptr<const RequestLogSettings> log) {
  static S3Listener listener;
  auto port =
      listener.start(config, settings, std::move(log), anyPortForTests() ? 0 : config.S3.Port);
  if (!port) logFatal(port.error().message);
  const std::string& address = config.S3.Address;
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  logLine("s3 front on " + host + ":" + std::to_string(*port) + " (bucket " + config.S3.Bucket +
          ", region " + config.S3.Region + ")");
  if (config.S3.Credentials.empty())
    logLine("warning: s3/credentials is empty: no request is taken");
  for (const auto& credential : config.S3.Credentials) {
    if (credential.SecretAccessKey.size() < 16) {
      logLine("warning: s3/credentials: the secret of " + credential.AccessKeyId +
              " is shorter than 16 bytes");
    }
  }
  return &listener.server();
}

int startMetrics(const Config& config, const HttpServer& server) {
  int64_t port = config.Server.MetricsPort;
  if (port < 1 || port > 65535) {
    logFatal("metrics listener: port " + std::to_string(port) + " is not between 1 and 65535");
  }
  std::vector<std::string> labels = routeLabels();
  if (config.S3.Port != 0) {
    for (auto& label : s3RouteLabels()) labels.push_back(std::move(label));
  }
  metrics::start(labels, sampledValues(config, server));
  static MetricsListener listener;
  auto started = listener.start(anyPortForTests() ? 0 : static_cast<int>(port));
  if (!started) logFatal(started.error().message);
  return *started;
}

void runService(const std::string& config_path) {
  // Every thread started from here on leaves SIGINT and SIGTERM to the one that waits for them.
  const sigset_t signals = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  static const Config config = loadConfig(config_path);
  auto log_settings = std::make_shared<RequestLogSettings>();
  log_settings->colors = requestLogColors();
  log_settings->mask_signatures = !logSignatures(config);
  auto trusted = TrustedProxies::parse(config.Server.TrustedProxies);
  if (!trusted) logFatal("parse config: " + trusted.error().message);
  log_settings->trusted = std::move(*trusted);
  ServerSettings settings;
  settings.read_timeout = secondsToDuration(config.Server.ReadTimeout);
  settings.write_timeout = secondsToDuration(config.Server.WriteTimeout);
  settings.header_timeout = secondsToDuration(config.Server.HeaderTimeout);
  static Router router;
  static HttpServer server(router, settings);
  const int metrics_port = config.Server.MetricsPort != 0 ? startMetrics(config, server) : 0;
  std::shared_ptr<const RequestLogSettings> s3_log = log_settings;
  buildRouter(router, config, std::move(log_settings));
  if (config.Upload.ChunkTtl > 0) {
    startChunkCleaner(config.Upload.Dir, config.Upload.ChunkTtl, cleanerPeriod());
  }
  if (config.Notify.BeforeFailure != "refuse" && config.Notify.BeforeFailure != "accept") {
    logFatal("parse config: notify/beforeFailure must be refuse or accept");
  }
  startNotifier(NotifySettings{
      .url = config.Notify.Url,
      .secret = config.Notify.Secret,
      .retry_for = config.Notify.RetryFor,
      .upload_dir = config.Upload.Dir,
      .durable = config.Upload.Durable,
      .timeout = config.Notify.Timeout,
      .before_url = config.Notify.Before,
      .before_failure_accepts = config.Notify.BeforeFailure == "accept",
      .before_timeout = config.Server.WriteTimeout > 0 ? config.Server.WriteTimeout : 30,
      .trusted = s3_log->trusted});
  // Chunk directories retired by merges that the last run did not get to delete, and files it
  // was writing when it stopped.
  boost::asio::post(backgroundPool(), [dir = config.Upload.Dir] { sweepChunkArea(dir); });
  // The listen address: ":9000" on every interface, "127.0.0.1:9000" or "[::1]:9000" on one.
  const std::string& address = config.Server.Address;
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  logLine("ferrobin starting on " + host + ":" + std::to_string(config.Server.Port) +
          " (upload dir: " + config.Upload.Dir + ")");
  if (config.ApiKey.empty()) logLine("warning: apikey is empty: anyone can sign requests");
  if (config.ApiKey == kExampleApiKey) {
    logLine("warning: apikey is the example's placeholder: anyone can sign requests");
  }
  raiseOpenFilesLimit();
  if (metrics::on()) {
    logLine("metrics on 127.0.0.1:" + std::to_string(metrics_port) + "/metrics");
  }
  if (auto r = server.listen(anyPortForTests() ? 0 : config.Server.Port, config.Server.Address); !r)
    logFatal("server error: " + r.error().message);
  if (anyPortForTests()) logLine("listening on port " + std::to_string(server.port()));
  HttpServer* s3 = config.S3.Port != 0 ? startS3(config, settings, s3_log) : nullptr;
  stopOnSignal(server, s3, secondsToDuration(shutdownGrace(config)));
  Error failure = server.serve();
  if (!stop_asked) logFatal("server error: " + failure.message);
  logLine("stopped");
  // Threads of the file pool and the cleaner may still run: end without the static
  // destructors, which would pull the server from under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

namespace {

constexpr const char* kUsage =
    "usage: ferrobin [--config PATH] [--check-config]\n"
    "       ferrobin --version | --help\n"
    "  --config PATH   the configuration file (default: config.yaml in the working directory;\n"
    "                  /usr/bin/ferrobin where there is none: /etc/ferrobin/config.yaml)\n"
    "  --check-config  read and decode the configuration, print every setting in force, and "
    "exit\n"
    "  --version       print the version\n"
    "  --help          print this text\n";

}  // namespace

namespace {

// Where the package (and `make install`) put the service and its configuration.
constexpr const char* kInstalledBinary = "/usr/bin/ferrobin";
constexpr const char* kInstalledConfig = "/etc/ferrobin/config.yaml";

// config.yaml in the working directory; for the installed service run where there is none, the
// configuration the package installed, so that it is found from anywhere.
std::string defaultConfigPath() {
  std::error_code ec;
  if (std::filesystem::exists("config.yaml", ec)) return "config.yaml";
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self == kInstalledBinary && std::filesystem::exists(kInstalledConfig, ec)) {
    return kInstalledConfig;
  }
  return "config.yaml";
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  std::string config_path;
  bool check = false, version = false, help = false;
  CLI::App app{"ferrobin"};
  app.set_help_flag();  // the usage text above, not the library's
  app.add_flag("--version", version);
  app.add_flag("--help", help);
  app.add_flag("--check-config", check);
  app.add_option("--config", config_path);
  app.allow_extras();  // told below in the service's own words
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ferrobin: %s\n%s", e.what(), kUsage);
    return 2;
  }
  if (!app.remaining().empty()) {
    std::fprintf(stderr, "ferrobin: unknown argument %s\n%s", app.remaining().front().c_str(),
                 kUsage);
    return 2;
  }
  if (version) {
    std::printf("ferrobin %s\n", FERROBIN_VERSION);
    return 0;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (config_path.empty()) config_path = defaultConfigPath();
  if (check) {
    std::vector<std::string> notices;
    auto config = readConfig(config_path, &notices);
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().message.c_str());
      return 1;
    }
    std::fputs(describeConfig(*config).c_str(), stdout);
    for (const auto& w : configWarnings(*config, std::move(notices))) {
      std::fprintf(stderr, "warning: %s\n", w.c_str());
    }
    return 0;
  }
  runService(config_path);
}

}  // namespace ferrobin
