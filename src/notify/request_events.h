#pragma once

#include <functional>

#include "http/exchange.h"
#include "notify/notifier.h"

namespace ferrobin {

// Queues `event`, caused by the request of `exchange`, before it is answered: written to the
// outbox on the blocking pool, with the client's address (the peer's) filled in. A failure to
// write it is logged: the store it tells of stands. Returns at once when notifications are off.
Task<void> notifyFrom(Exchange& exchange, NotifyEvent event);

// A "stored" event: the file's key and size, the upload id of a merge, the checksums that were
// checked (by their option names), the route that stored it.
NotifyEvent storedEvent(std::string key, uint64_t size, std::string upload_id, std::string sha256,
                        std::string crc32c, std::string route);

// The hook of a store that asks the application first (none when the check is off): the event of
// the store, its size filled in when the file is whole.
std::function<Result<void>(uint64_t)> checkBeforeHook(NotifyEvent event);

// The client address of `exchange` as events carry it.
std::string eventClient(const Exchange& exchange);

// queueEvent, a failure logged; for work already on a pool (a batch delete, the cleaner).
void queueEventOrLog(const NotifyEvent& event);

}  // namespace ferrobin
