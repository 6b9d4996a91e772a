/*
 * Builds upload events and gets them into the outbox from either side of the blocking boundary.
 * Coroutines go through notifyFrom, which moves the write to a pool; work already on a pool queues
 * directly. Both paths log a failed write and carry on, so it does not fail the request.
 */
#include "notify/request_events.h"

#include "base/blocking.h"
#include "base/log_text.h"
#include "base/process_log.h"

namespace ferrobin {

NotifyEvent storedEvent(std::string key, uint64_t size, std::string upload_id, std::string sha256,
                        std::string crc32c, std::string route) {
  NotifyEvent event{.type = "stored",
                    .key = std::move(key),
                    .size = size,
                    .upload_id = std::move(upload_id),
                    .route = std::move(route)};
  if (!sha256.empty()) event.checksums.emplace_back("sha256", std::move(sha256));
  if (!crc32c.empty()) event.checksums.emplace_back("crc32c", std::move(crc32c));
  return event;
}

std::function<Result<void>(uint64_t)> beforeStoreHook(NotifyEvent event) {
  if (!checkBeforeOn() && !notifierOn()) return {};
  // The lambda owns its copy of the event, mutable so the size can be set. A refusal returns
  // before the queueing and leaves no event.
  return [event = std::move(event)](uint64_t size) mutable -> Result<void> {
    event.size = size;
    if (auto checked = checkBefore(event); !checked) return checked;
    queueEventOrLog(event, true);  // the store's commit syncs next
    return {};
  };
}

std::string eventClient(const Exchange& exchange) {
  return clientAddress(exchange.peer(), exchange.headers(), notifyTrustedProxies());
}

void queueEventOrLog(const NotifyEvent& event, bool store_syncs) {
  if (auto queued = queueEvent(event, store_syncs); !queued) {
    logLine("notify: the " + event.type + " event of " +
            logText(event.key.empty() ? event.upload_id : event.key) +
            " was not queued: " + queued.error().message);
  }
}

Task<void> notifyFrom(Exchange& exchange, NotifyEvent event) {
  if (!notifierOn()) co_return;
  event.client = eventClient(exchange);
  // The reference to `event` holds because this coroutine's frame stays suspended until the write
  // ends.
  co_await runBlocking([&event] {
    queueEventOrLog(event);
    return 0;
  });
}

}  // namespace ferrobin
