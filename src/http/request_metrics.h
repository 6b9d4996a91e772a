#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/exchange.h"

namespace ferrobin {

// Counts a request for the metrics listener under its route, "METHOD /path" as given in `routes`
// (the labels the metrics were started with), or "none": status and duration. Called by the
// request logger, which times every request anyway (RequestLogSettings::also_count).
std::function<void(const Exchange&, std::chrono::nanoseconds)> requestCounter(
    const std::vector<std::string>& routes);

}  // namespace ferrobin
