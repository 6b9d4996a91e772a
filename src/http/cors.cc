/*
 * Wraps the handler chain so that answers to allowed origins carry the cross-origin headers, and
 * answers preflights itself where it knows methods for the path. The settings are fixed when the
 * middleware is built and then only read, shared by its copies. Response headers go in before the
 * rest of the chain runs, since they must precede the send.
 */
#include "http/cors.h"

#include <algorithm>
#include <memory>

#include "http/routes.h"

namespace ferrobin {

namespace {

struct Cors {
  CorsSettings settings;
  bool any_origin = false;

  bool allows(std::string_view origin) const {
    // Tested before any_origin, so an empty origin gets no cross-origin headers even under "*".
    if (origin.empty()) return false;
    if (any_origin) return true;
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
           settings.allowed_origins.end();
  }

  // The methods of the routes at `path`, comma-separated; empty when no route has that path.
  std::string methodsAt(std::string_view path) const {
    if (!settings.any_path_methods.empty()) return settings.any_path_methods;
    std::string methods;
    for (const auto& route : kRoutes) {
      if (route.path != path) continue;
      if (!methods.empty()) methods += ", ";
      methods += route.method;
    }
    return methods;
  }

  // The headers of a preflight's Access-Control-Request-Headers that are allowed, as listed.
  std::string allowedHeaders(std::string_view requested) const {
    // With prefix "x-amz-" and no listed headers, "X-Amz-Date, Foo" gives "Content-Type,
    // x-amz-date": refused names are left out without failing the preflight.
    std::string allowed = "Content-Type";
    while (!requested.empty()) {
      const size_t comma = requested.find(',');
      std::string name(requested.substr(0, comma));
      requested = comma == std::string_view::npos ? "" : requested.substr(comma + 1);
      name.erase(0, name.find_first_not_of(" \t"));
      // For a blank name the erase above has emptied it, and npos + 1 wraps to 0, so this stays in
      // range.
      name.erase(name.find_last_not_of(" \t") + 1);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      bool ok = std::find(settings.allowed_headers.begin(), settings.allowed_headers.end(), name) !=
                settings.allowed_headers.end();
      for (const auto& prefix : settings.allowed_header_prefixes) {
        // The strict size test refuses a name that is just the prefix.
        ok = ok || (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0);
      }
      if (ok) allowed += ", " + name;
    }
    return allowed;
  }
};

Task<void> handleCors(Exchange& ex, const Handler& next, const Cors& cors) {
  std::string origin(ex.header("Origin"));
  // A disallowed origin is not rejected here: the request runs on, its answer without these
  // headers.
  if (!cors.allows(origin)) co_return co_await next(ex);
  ex.addResponseHeader("Access-Control-Allow-Origin", origin);
  ex.addResponseHeader("Vary", "Origin");
  if (!cors.settings.expose_headers.empty()) {
    ex.addResponseHeader("Access-Control-Expose-Headers", cors.settings.expose_headers);
  }
  if (ex.method() == "OPTIONS") {
    std::string methods = cors.methodsAt(ex.path());
    if (!methods.empty()) {
      ex.addResponseHeader("Access-Control-Allow-Methods", methods);
      ex.addResponseHeader("Access-Control-Allow-Headers",
                           cors.allowedHeaders(ex.header("Access-Control-Request-Headers")));
      ex.addResponseHeader("Access-Control-Max-Age", std::to_string(cors.settings.max_age));
      ex.setStatus(204);
      co_return co_await ex.send(204, "", "");
    }
  }
  co_await next(ex);
}

}  // namespace

Middleware corsMiddleware(CorsSettings settings) {
  auto cors = std::make_shared<Cors>();
  // Must come before the move below, which takes the origin list out of `settings`.
  cors->any_origin = std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(),
                               "*") != settings.allowed_origins.end();
  cors->settings = std::move(settings);
  // handleCors keeps only a reference across its suspensions; the captured pointer owns what it
  // refers to.
  return [cors](Exchange& ex, const Handler& next) { return handleCors(ex, next, *cors); };
}

}  // namespace ferrobin
