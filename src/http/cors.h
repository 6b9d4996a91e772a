#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/exchange.h"

namespace ferrobin {

struct CorsSettings {
  std::vector<std::string> allowed_origins;  // exact origins; "*" allows any
  int64_t max_age = 600;                     // seconds a browser may keep a preflight's answer
  // Preflights of any path allow these methods (a front with no route table: the S3 front's);
  // empty: those of the routes at the path.
  std::string any_path_methods = {};
  // Request headers a preflight allows besides Content-Type: these (lower case), and any that
  // starts with one of the prefixes.
  std::vector<std::string> allowed_headers = {};
  std::vector<std::string> allowed_header_prefixes = {};
  // Answer headers a page may read (Access-Control-Expose-Headers); none when empty.
  std::string expose_headers = {};
};

// Cross-origin requests from browsers. An answer to a request whose Origin is allowed carries
// Access-Control-Allow-Origin (the origin itself) and Vary: Origin. An OPTIONS preflight from an
// allowed origin to a route's path (kRoutes) is answered 204 with the route's method, Content-Type
// as the allowed header and the max age; any other OPTIONS goes on as before (404). Credentials are
// never allowed: the signature in the query is the credential. The settings widen this for a
// front without routes (every path, more headers, headers exposed).
Middleware corsMiddleware(CorsSettings settings);

}  // namespace ferrobin
