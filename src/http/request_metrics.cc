/*
 * Sorts each finished request under a route label and passes its status and duration to the
 * metrics. The label indexes are looked up once, when requestCounter builds its table, so counting
 * a request only compares its method and path with the routes.
 */
#include "http/request_metrics.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "base/metrics.h"
#include "http/routes.h"

namespace ferrobin {

namespace {

struct CountedRoutes {
  std::array<size_t, kRoutes.size()> index{};
  size_t none = 0;
  size_t preflight = 0;
  // The search goes on after a method mismatch, because another row may have the same path.
  // "OPTIONS /upload" gives preflight, while "GET /upload" and "OPTIONS /nowhere" give none.
  size_t indexOf(std::string_view method, std::string_view path) const {
    bool route_path = false;
    for (size_t i = 0; i < kRoutes.size(); ++i) {
      if (kRoutes[i].path != path) continue;
      if (kRoutes[i].method == method) return index[i];
      route_path = true;
    }
    return method == "OPTIONS" && route_path ? preflight : none;
  }
};

}  // namespace

std::vector<std::string> routeLabels() {
  std::vector<std::string> labels;
  labels.reserve(kRoutes.size() + 1);
  for (const auto& route : kRoutes) labels.push_back(routeLabel(route));
  labels.emplace_back(kPreflightLabel);
  return labels;
}

std::function<void(const Exchange&, std::chrono::nanoseconds)> requestCounter() {
  // Shared, so that copies of the returned function use one table.
  auto counted = std::make_shared<CountedRoutes>();
  for (size_t i = 0; i < kRoutes.size(); ++i) {
    counted->index[i] = metrics::routeIndex(routeLabel(kRoutes[i]));
  }
  counted->none = metrics::routeIndex("none");
  counted->preflight = metrics::routeIndex(kPreflightLabel);
  return [counted](const Exchange& ex, std::chrono::nanoseconds duration) {
    // A request whose client left before its body ended is no server error, whatever it was
    // answered: it counts as 499.
    int status = ex.clientGone() ? kClientGoneStatus : ex.status();
    metrics::countRequest(counted->indexOf(ex.method(), ex.path()), status, duration);
  };
}

}  // namespace ferrobin
