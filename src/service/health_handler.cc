#include "service/health_handler.h"

#include "service/envelope.h"

namespace ferrobin {

std::string rfc3339Utc(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Task<void> handleHealth(Exchange& exchange) {
  JsonObject body{{"status", "ok"}, {"timestamp", rfc3339Utc(std::time(nullptr))}};
  co_await answerJson(exchange, 200, Json(std::move(body)));
}

}  // namespace ferrobin
