#include "service/envelope.h"

#include "admission/name_rules.h"

namespace ferrobin {

// Plain functions, not coroutines: they encode at once and hand back the exchange's own send,
// saving a coroutine frame per answer.

Task<void> answerJson(Exchange& exchange, int status, const Json& value) {
  return answerJsonText(exchange, status, encodeJson(value));
}

Task<void> answerJsonText(Exchange& exchange, int status, std::string json) {
  exchange.setStatus(status);
  return exchange.send(status, kJsonContentType, std::move(json));
}

Task<void> answerError(Exchange& exchange, int status, std::string message) {
  JsonObject envelope{{"code", status}, {"message", std::move(message)}};
  return answerJson(exchange, status, Json(std::move(envelope)));
}

int statusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTooLarge:
      return 413;
    case ErrorKind::kChecksumMismatch:
    case ErrorKind::kBadRequest:
      return 400;
    case ErrorKind::kNoSuchUpload:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kRefused:
      return 403;
    case ErrorKind::kOther:
    case ErrorKind::kSystem:
    case ErrorKind::kClientGone:  // nobody receives it; the metrics count it as a client abort
      break;
  }
  return 500;
}

Task<void> answerFileError(Exchange& exchange, const Error& error, std::string_view upload_dir) {
  return answerError(exchange, statusOf(error.kind), pathsAsConfigured(error.message, upload_dir));
}

Task<void> answerSuccess(Exchange& exchange, JsonObject data) {
  JsonObject envelope{{"code", 200}, {"data", Json(std::move(data))}};
  return answerJson(exchange, 200, Json(std::move(envelope)));
}

}  // namespace ferrobin
