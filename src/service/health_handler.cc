#include "service/health_handler.h"

#include "service/envelope.h"

namespace ferrobin {

std::string rfc3339Utc(std::time_t t) {
  // Formatted once a second per thread.
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  if (t != last) {
    last = t;
    struct tm tm;
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return buf;
}

Task<void> handleHealth(Exchange& exchange) {
  JsonObject body{{"status", "ok"}, {"timestamp", rfc3339Utc(std::time(nullptr))}};
  co_await answerJson(exchange, 200, Json(std::move(body)));
}

}  // namespace ferrobin
