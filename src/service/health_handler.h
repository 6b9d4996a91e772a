#pragma once

#include <ctime>
#include <string>

#include "http/exchange.h"

namespace ferrobin {

// UTC at whole seconds in RFC 3339 form, e.g. 2024-05-01T13:45:09Z.
std::string rfc3339Utc(std::time_t t);

// GET /health: {"status":"ok","timestamp":"...Z"}; reads neither the query nor the body.
Task<void> handleHealth(Exchange& exchange);

}  // namespace ferrobin
