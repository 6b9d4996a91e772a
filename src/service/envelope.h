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

// The status an error answers with, by its kind: 413 over a size limit, 400 for content not the
// one announced or a malformed body, 404 for no such upload, 409 for a name taken, 500 for the
// rest (a client gone before its body ended among them: nobody receives that answer).
// The one place that maps error kinds to statuses.
int statusOf(ErrorKind kind);

// answerError with the error's status and text, paths in the upload directory `upload_dir` written
// as the configuration names it.
Task<void> answerFileError(Exchange& exchange, const Error& error, std::string_view upload_dir);

// {"code":200,"data":data} under 200.
Task<void> answerSuccess(Exchange& exchange, JsonObject data);

// For data too large to build as a value first: the success envelope's text before and after the
// data's encoding, and the send of an answer so written.
inline constexpr std::string_view kSuccessOpen = R"({"code":200,"data":)";
inline constexpr std::string_view kSuccessClose = "}";
Task<void> answerJsonText(Exchange& exchange, int status, std::string json);

}  // namespace ferrobin
