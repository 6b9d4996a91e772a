#include "service/envelope.h"
#include "service/handlers.h"

namespace ferrobin {

Task<void> handleUpload(Exchange& exchange, const Config& config) {
  co_await answerError(exchange, 500, "not implemented");
}
Task<void> handleComplete(Exchange& exchange, const Config& config) {
  co_await answerError(exchange, 500, "not implemented");
}
Task<void> handleDelete(Exchange& exchange, const Config& config) {
  co_await answerError(exchange, 500, "not implemented");
}

}  // namespace ferrobin
