#pragma once

#include <functional>

#include "http/exchange.h"
#include "notify/notifier.h"

namespace ferrobin {

// Queues `event`, caused by the request of `exchange`, before it is answered: written to the
// outbox on the blocking pool, with the client's address filled in. A failure to
// write it is logged: the store it tells of stands. Returns at once when notifications are off.
Task<void> notifyFrom(Exchange& exchange, NotifyEvent event);

// A "stored" event: the file's key and size, the upload id of a merge, the checksums that were
// checked (by their option names), the route that stored it.
NotifyEvent storedEvent(std::string key, uint64_t size, std::string upload_id, std::string sha256,
                        std::string crc32c, std::string route);

// The hook run once a store's file is whole, before it takes its name (none when notifications
// and the check are off): it asks the application first when the check is on, then writes the
// store's event to the outbox, its size filled in. Written before the name is taken, no stored
// file goes untold, even if the process dies right after; a store that then fails to take its
// name is told all the same (delivery is at least once).
std::function<Result<void>(uint64_t)> beforeStoreHook(NotifyEvent event);

// The client address of `exchange` as events carry it: the request log's.
std::string eventClient(const Exchange& exchange);

// queueEvent, a failure logged; for work already on a pool (a batch delete, the cleaner).
void queueEventOrLog(const NotifyEvent& event, bool store_syncs = false);

}  // namespace ferrobin
