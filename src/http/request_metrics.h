#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/exchange.h"

namespace ferrobin {

// The status label of a request whose client closed the connection before its body ended.
inline constexpr int kClientGoneStatus = 499;
// The route label of OPTIONS requests to a route's path: CORS preflights.
inline constexpr const char* kPreflightLabel = "preflight";

// The routes' labels, "METHOD /path", in the routes' order, then "preflight": what the metrics
// are started with.
std::vector<std::string> routeLabels();

// Counts a request for the metrics listener under its route's label, "preflight", or "none": status
// and duration (kClientGoneStatus for a client gone). Called by the request logger, which times
// every request anyway (RequestLogSettings::also_count).
std::function<void(const Exchange&, std::chrono::nanoseconds)> requestCounter();

}  // namespace ferrobin
