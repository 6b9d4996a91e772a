#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/exchange.h"

namespace ferrobin {

struct CorsSettings {
  std::vector<std::string> allowed_origins;  // exact origins; "*" allows any
  int64_t max_age = 600;                     // seconds a browser may keep a preflight's answer
};

// Cross-origin requests from browsers. An answer to a request whose Origin is allowed carries
// Access-Control-Allow-Origin (the origin itself) and Vary: Origin. An OPTIONS preflight from an
// allowed origin to a route's path (kRoutes) is answered 204 with the route's method, Content-Type
// as the allowed header and the max age; any other OPTIONS goes on as before (404). Credentials are
// never allowed: the signature in the query is the credential.
Middleware corsMiddleware(CorsSettings settings);

}  // namespace ferrobin
