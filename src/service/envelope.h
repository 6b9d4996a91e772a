#pragma once

#include <string>

#include "base/json_writer.h"
#include "http/exchange.h"

namespace ferrobin {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Records the status, encodes the value and sends it as the whole body with the JSON content
// type. A failed write is attached to the request by the exchange.
Task<void> answerJson(Exchange& exchange, int status, const Json& value);

// {"code":status,"message":text} under `status`.
Task<void> answerError(Exchange& exchange, int status, std::string message);

// The status a failed file operation answers with: 413 for EFBIG (over the size limit), 404 for
// ENOENT (no such upload), 400 for EBADMSG (content not the one the client announced), 500 for
// every other kind. The one place that maps file-error kinds to
// statuses.
int statusOfFileError(const Error& error);

// answerError for a failed file operation: its status, and `too_large_text` in place of the
// error's own text for a 413.
Task<void> answerFileError(Exchange& exchange, const Error& error,
                           const std::string& too_large_text);

// {"code":200,"data":data} under 200.
Task<void> answerSuccess(Exchange& exchange, JsonObject data);

}  // namespace ferrobin
