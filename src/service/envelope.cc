#include "service/envelope.h"

#include <cerrno>

namespace ferrobin {

// Plain functions, not coroutines: they encode at once and hand back the exchange's own send,
// saving a coroutine frame per answer.

Task<void> answerJson(Exchange& exchange, int status, const Json& value) {
  exchange.setStatus(status);
  return exchange.send(status, kJsonContentType, encodeJson(value));
}

Task<void> answerError(Exchange& exchange, int status, std::string message) {
  JsonObject envelope{{"code", status}, {"message", std::move(message)}};
  return answerJson(exchange, status, Json(std::move(envelope)));
}

int statusOfFileError(const Error& error) {
  switch (error.code) {
    case EFBIG:
      return 413;
    case ENOENT:
      return 404;
    case EBADMSG:
      return 400;
    default:
      return 500;
  }
}

Task<void> answerFileError(Exchange& exchange, const Error& error,
                           const std::string& too_large_text) {
  int status = statusOfFileError(error);
  return answerError(exchange, status, status == 413 ? too_large_text : error.message);
}

Task<void> answerSuccess(Exchange& exchange, JsonObject data) {
  JsonObject envelope{{"code", 200}, {"data", Json(std::move(data))}};
  return answerJson(exchange, 200, Json(std::move(envelope)));
}

}  // namespace ferrobin
