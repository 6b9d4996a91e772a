#pragma once

// The routes of the native API, one row each: what the router wires, what CORS answers a
// preflight with, what the metrics label a request by, what a signed request's options name as
// its Action, and what the client calls. Adding a route is one row here and one handler.

#include <array>
#include <string>
#include <string_view>

namespace ferrobin {

enum class Action { kUpload, kComplete, kDelete, kAbort, kParts, kHealth };

struct Route {
  Action action;
  std::string_view method;
  std::string_view path;
  // The Action a signed request's options carry for this route; empty when it is not signed.
  std::string_view signed_action;
};

inline constexpr std::array<Route, 6> kRoutes{{
    {Action::kUpload, "PUT", "/upload", "upload"},
    {Action::kComplete, "POST", "/upload/complete", "complete"},
    {Action::kDelete, "POST", "/upload/delete", "delete"},
    {Action::kAbort, "POST", "/upload/abort", "abort"},
    {Action::kParts, "GET", "/upload/parts", "parts"},
    {Action::kHealth, "GET", "/health", ""},
}};

// The row of `action`.
constexpr const Route& routeOf(Action action) {
  for (const auto& route : kRoutes) {
    if (route.action == action) return route;
  }
  return kRoutes.back();  // unreachable: every action has its row
}

// The route whose signed requests carry `signed_action`; null when none does.
constexpr const Route* routeSigned(std::string_view signed_action) {
  for (const auto& route : kRoutes) {
    if (!route.signed_action.empty() && route.signed_action == signed_action) return &route;
  }
  return nullptr;
}

// "METHOD /path": the route's label in the metrics.
inline std::string routeLabel(const Route& route) {
  return std::string(route.method) + " " + std::string(route.path);
}

}  // namespace ferrobin
