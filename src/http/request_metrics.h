#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/exchange.h"

namespace ferrobin {

// The status label of a request whose client closed the connection before its body ended.
inline constexpr int kClientGoneStatus = 499;

// The routes' labels, "METHOD /path", in the routes' order: what the metrics are started with.
std::vector<std::string> routeLabels();

// Counts a request for the metrics listener under its route's label, or "none": status and
// duration (kClientGoneStatus for a client gone). Called by the request logger, which times every
// request anyway (RequestLogSettings::also_count).
std::function<void(const Exchange&, std::chrono::nanoseconds)> requestCounter();

}  // namespace ferrobin
