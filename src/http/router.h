#pragma once

#include <map>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/routes.h"

namespace ferrobin {

// Exact method-and-path routes on the percent-decoded path, a middleware chain around every
// route and around the 404 answer, and redirects for route paths given with a trailing slash.
// Built once at start-up (use, then add), then only read.
class Router {
 public:
  Router();

  // Adds a middleware around every route added afterwards and around the 404 answer; the first
  // added is the outermost.
  void use(Middleware middleware);

  void add(const std::string& method, const std::string& path, Handler handler);

  // Whether a route's path with a trailing slash redirects to the route (the default) rather
  // than answer 404.
  void redirectTrailingSlashes(bool on) { redirect_trailing_slashes_ = on; }
  void add(const Route& route, Handler handler) {
    add(std::string(route.method), std::string(route.path), std::move(handler));
  }

  // Serves every path that names no route with `handler` (inside the middleware chain), instead
  // of the 404 answer: for a front that reads its paths itself. Call after use().
  void fallback(Handler handler) {
    not_found_ = wrap(std::move(handler));
    fallback_ = true;
  }

  // Runs the route's chain, a trailing-slash redirect, or the 404 chain. When the chain wrote
  // nothing, an empty answer with the recorded status goes out.
  Task<void> dispatch(Exchange& exchange) const;

 private:
  Handler wrap(Handler handler) const;
  Task<void> redirect(Exchange& exchange) const;

  std::vector<Middleware> middlewares_;
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
  Handler not_found_;
  bool redirect_trailing_slashes_ = true;
  bool fallback_ = false;
};

// The Location of a trailing-slash redirect to `target_path`: the X-Forwarded-Prefix (cleaned,
// filtered to letters, digits, hyphens and slashes) in front, the path cleaned, the raw query
// after "?", bytes outside ASCII percent-escaped.
std::string redirectLocation(std::string_view target_path, std::string_view forwarded_prefix,
                             std::string_view raw_query);

}  // namespace ferrobin
