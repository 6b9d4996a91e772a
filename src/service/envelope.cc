#include "service/envelope.h"

namespace ferrobin {

Task<void> answerJson(Exchange& exchange, int status, Json value) {
  exchange.setStatus(status);
  co_await exchange.send(status, kJsonContentType, encodeJson(value));
}

Task<void> answerError(Exchange& exchange, int status, std::string message) {
  JsonObject envelope{{"code", status}, {"message", std::move(message)}};
  co_await answerJson(exchange, status, Json(std::move(envelope)));
}

Task<void> answerSuccess(Exchange& exchange, JsonObject data) {
  JsonObject envelope{{"code", 200}, {"data", Json(std::move(data))}};
  co_await answerJson(exchange, 200, Json(std::move(envelope)));
}

}  // namespace ferrobin
