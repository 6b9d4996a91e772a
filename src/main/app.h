#pragma once

#include "config/config.h"
#include "main/router.h"

namespace ferrobin {

// Puts the request logger and crash recovery in front of everything, then registers the four
// routes in their order. `config` must outlive the router.
void buildRouter(Router& router, const Config& config);

// The whole start-up of the service, from reading config.yaml to serving; returns only through
// the process ending.
[[noreturn]] void runService();

}  // namespace ferrobin
