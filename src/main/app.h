#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/http_server.h"
#include "http/request_log.h"
#include "http/router.h"

namespace ferrobin {

// Puts the request logger (and the metrics' request counter, when the metrics are on) and crash
// recovery in front of everything, then registers the routes. `config` must outlive the router.
void buildRouter(Router& router, const Config& config,
                 std::shared_ptr<const RequestLogSettings> log_settings);

// Starts the metrics listener on 127.0.0.1:server/metricsPort, before buildRouter(); the
// fatal process-log line and status 1 when it cannot listen. `config` and `server` must live
// as long as the process. Returns the port it listens on.
int startMetrics(const Config& config, const HttpServer& server);

// Starts the S3 front's listener on s3/address:s3/port, after the service's own; the fatal
// process-log line and status 1 when it cannot listen. Returns its server, for the gentle stop.
HttpServer* startS3(const Config& config, const ServerSettings& settings,
                    std::shared_ptr<const RequestLogSettings> log);

// The whole life of the service, from reading the configuration at `config_path` to serving
// until SIGTERM or SIGINT (see stopping in app.cc); ends the process, with status 0 after a stop.
[[noreturn]] void runService(const std::string& config_path);

// The service's command line: none runs the service with config.yaml in the working directory;
// --config PATH, --version, --help, --check-config (print the settings in force, or the
// loader's message and status 1). Anything else: a usage error, status 2. Returns the exit
// status of what does not serve.
int runCommandLine(int argc, char** argv);

}  // namespace ferrobin
