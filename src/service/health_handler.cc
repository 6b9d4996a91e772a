#include "service/health_handler.h"

#include "base/speed_tricks.h"
#include "service/envelope.h"

namespace ferrobin {

std::string rfc3339Utc(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The answer changes once a second: it is encoded then, per thread, and copied for every other
// request of that second. A plain function handing back the exchange's send, like the envelopes.
Task<void> handleHealth(Exchange& exchange) {
  thread_local std::time_t last = -1;
  thread_local std::string body;
  std::time_t now = std::time(nullptr);
  if (now != last || !speedTricks().thread_caches) {
    JsonObject value{{"status", "ok"}, {"timestamp", rfc3339Utc(now)}};
    body = encodeJson(Json(std::move(value)));
    last = now;
  }
  exchange.setStatus(200);
  return exchange.send(200, kJsonContentType, body);
}

}  // namespace ferrobin
