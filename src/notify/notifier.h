#pragma once

// Notifications: each stored, deleted, aborted or expired upload becomes an event that is written
// to this process's outbox in the chunk area (a record in its log, before the request that caused
// it is answered) and then sent by HTTP POST to the application's URL, signed with HMAC-SHA256
// under a shared secret, in the order the events were made, retried with back-off until delivered
// or given up. Delivery is at least once: an event whose answer was lost, or one taken over from an
// instance that died, may arrive again; its id tells the receiver.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/client_address.h"

namespace ferrobin {

struct NotifySettings {
  std::string url;            // where events are posted; none: notifications off
  std::string secret;         // the MAC's key
  int64_t retry_for = 86400;  // seconds an event is retried before it is given up
  std::string upload_dir;     // whose chunk area holds the outbox
  bool durable = false;       // each event on stable storage before the request is answered
  int64_t timeout = 10;       // seconds one delivery may take
  // The synchronous check before a store takes its name (none: off), what a failure of it means,
  // and how long it may take.
  std::string before_url = {};
  bool before_failure_accepts = false;
  int64_t before_timeout = 30;
  // Whose forwarded addresses an event's client is read from, as the request log reads it.
  TrustedProxies trusted = {};
};

struct NotifyEvent {
  std::string type;  // "stored", "deleted", "aborted", "expired"
  std::string key = {};
  std::optional<uint64_t> size = {};
  std::string upload_id = {};
  std::vector<std::pair<std::string, std::string>> checksums = {};  // by their option names
  std::string route = {};
  std::string client = {};
};

// Whether a store must be checked before it takes its name.
bool checkBeforeOn();

// Asks the application at notify/before whether the store `event` tells of may stand, signed as a
// delivery: 2xx yes; 4xx no, an error of kind kRefused carrying its answer; no answer in time or
// 5xx as beforeFailure says. Blocks: call it on a pool (the store's own trip there).
[[nodiscard]] Result<void> checkBefore(const NotifyEvent& event);

// Starts the sender, which first delivers what earlier runs left in this process's outbox and in
// those of this host's processes that are gone. Nothing when `settings.url` is empty.
void startNotifier(NotifySettings settings);

// Whether notifications are on.
bool notifierOn();

// The trusted proxies events read their client address through (none before the start).
const TrustedProxies& notifyTrustedProxies();

// Writes `event` to the outbox and wakes the sender; nothing when notifications are off. Blocks
// for the file's write (and its sync when durable): call it off the I/O threads. With
// `store_syncs`, the caller syncs a file of the upload directory next (a store's commit, when
// durable), and the event is on disk with it: its write is waited for, its flush left to that
// sync.
[[nodiscard]] Result<void> queueEvent(const NotifyEvent& event, bool store_syncs = false);

// The JSON body of an event, with its id and time (for tests).
std::string eventBody(const NotifyEvent& event, const std::string& id, int64_t unix_seconds);

// The X-Ferrobin-Signature value of a delivery: "sha256=" and the lowercase hex HMAC-SHA256 under
// `secret` of the timestamp, ".", and the body.
std::string deliverySignature(const std::string& secret, int64_t timestamp,
                              const std::string& body);

// Waits (at most `seconds`) until the outbox is empty; true when it is. For tests and the stop.
bool waitForDeliveries(double seconds);

}  // namespace ferrobin
