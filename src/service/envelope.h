#pragma once

#include <string>

#include "base/json_writer.h"
#include "http/exchange.h"

namespace ferrobin {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Records the status, encodes the value and sends it as the whole body with the JSON content
// type. A failed write is attached to the request by the exchange.
Task<void> answerJson(Exchange& exchange, int status, Json value);

// {"code":status,"message":text} under `status`.
Task<void> answerError(Exchange& exchange, int status, std::string message);

// {"code":200,"data":data} under 200.
Task<void> answerSuccess(Exchange& exchange, JsonObject data);

}  // namespace ferrobin
