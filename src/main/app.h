#pragma once

#include <memory>

#include "config/config.h"
#include "http/request_log.h"
#include "http/router.h"

namespace ferrobin {

// Puts the request logger and crash recovery in front of everything, then registers the four
// routes in their order. `config` must outlive the router.
void buildRouter(Router& router, const Config& config,
                 std::shared_ptr<const RequestLogSettings> log_settings);

// The whole life of the service, from reading config.yaml to serving until SIGTERM or SIGINT
// (see stopping in app.cc); ends the process, with status 0 after a stop.
[[noreturn]] void runService();

}  // namespace ferrobin
