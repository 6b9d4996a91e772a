#include "service/envelope.h"

namespace ferrobin {

// Plain functions, not coroutines: they encode at once and hand back the exchange's own send,
// saving a coroutine frame per answer.

Task<void> answerJson(Exchange& exchange, int status, Json value) {
  exchange.setStatus(status);
  return exchange.send(status, kJsonContentType, encodeJson(value));
}

Task<void> answerError(Exchange& exchange, int status, std::string message) {
  JsonObject envelope{{"code", status}, {"message", std::move(message)}};
  return answerJson(exchange, status, Json(std::move(envelope)));
}

Task<void> answerSuccess(Exchange& exchange, JsonObject data) {
  JsonObject envelope{{"code", 200}, {"data", Json(std::move(data))}};
  return answerJson(exchange, 200, Json(std::move(envelope)));
}

}  // namespace ferrobin
