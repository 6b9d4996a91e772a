#include "http/request_metrics.h"

#include <chrono>
#include <memory>
#include <string_view>

#include "base/metrics.h"

namespace ferrobin {

namespace {

struct CountedRoute {
  std::string method;
  std::string path;
  size_t index = 0;
};

struct CountedRoutes {
  std::vector<CountedRoute> routes;
  size_t none = 0;
  size_t indexOf(std::string_view method, std::string_view path) const {
    for (const auto& r : routes) {
      if (r.path == path && r.method == method) return r.index;
    }
    return none;
  }
};

}  // namespace

std::function<void(const Exchange&, std::chrono::nanoseconds)> requestCounter(
    const std::vector<std::string>& routes) {
  auto counted = std::make_shared<CountedRoutes>();
  for (const auto& route : routes) {
    size_t space = route.find(' ');
    counted->routes.push_back(
        {route.substr(0, space), route.substr(space + 1), metrics::routeIndex(route)});
  }
  counted->none = metrics::routeIndex("none");
  return [counted](const Exchange& ex, std::chrono::nanoseconds duration) {
    metrics::countRequest(counted->indexOf(ex.method(), ex.path()), ex.status(), duration);
  };
}

}  // namespace ferrobin
