#include "notify/notifier.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/crc32c.h"
#include "base/json_writer.h"
#include "base/log_text.h"
#include "base/metrics.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"

namespace ferrobin {

namespace {

constexpr std::string_view kEventSuffix = ".json";  // an event file of earlier versions
constexpr std::string_view kSlotPrefix = "slot.";
constexpr int64_t kLongestBackoff = 300;   // seconds between two attempts, at most
constexpr size_t kEmptySlotsKept = 8192;   // emptied slots kept for new events, at most
constexpr size_t kOpenEmptySlots = 256;    // of which kept open, at most
constexpr size_t kOpenWaitingSlots = 256;  // waiting events whose slot stays open, at most
constexpr size_t kBodiesHeld = 4 << 20;    // bytes of waiting events' bodies held in memory

// An outbox file holding one event, or none when empty: "slot.<n>", written over by event after
// event. Its text is the event's key line, "<made ns, 20 digits>-<sequence, 16 hex digits>-<id>
// <body length> <body's CRC-32C, 8 hex digits>", a newline and the body, then whatever an
// earlier event left; a zero byte first when it is empty. An event thus costs no name made or
// removed: a file made and removed for each would cost the file system an inode every time (ext4
// without a journal then searches past every inode freed in the last minutes for each new one),
// and a directory operation on the request's path. A slot's blocks are written once when it is
// made (4 KiB, or what the largest event needs): an event written later changes its data alone,
// so it is on disk once its write is done and the device's cache is flushed, which a stored
// file's own sync right after does (see writeEvent).
struct Slot {
  std::string name;
  int fd = -1;      // open, or -1 (opened again to be read)
  size_t size = 0;  // bytes written when it was made
};

constexpr size_t kSlotBlock = 4096;

// A waiting event: its slot, and its body while memory holds it (else read from the slot).
struct Waiting {
  Slot slot;
  std::optional<std::string> body;
};

struct Notifier {
  NotifySettings settings;
  std::string area;
  std::string outbox;
  std::mutex mutex;
  std::condition_variable wake;
  bool queued = false;
  std::atomic<uint64_t> sequence{0};
  // The waiting events by key line (in the order they were made), and the empty slots.
  std::mutex slots_mutex;
  std::map<std::string, Waiting> waiting;
  size_t bodies_held = 0;
  std::vector<Slot> empty;
  uint64_t slots_made = 0;
  size_t open_waiting = 0;
  size_t open_empty = 0;
};

Notifier* notifier = nullptr;               // set once, at start
NotifySettings* before_settings = nullptr;  // set once, at start, when the check is on

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return lowerHex(bytes, sizeof bytes);
}

// "<made ns, 20 digits>-<sequence, 16 hex digits>-<id>": the event's made time and id, sorting
// in the order the events were made.
struct EventKey {
  int64_t made_ns = 0;
  std::string id;
};

std::optional<EventKey> parseKey(std::string_view key) {
  if (key.size() != 20 + 1 + 16 + 1 + 32 || key[20] != '-' || key[37] != '-') return std::nullopt;
  int64_t made = 0;
  if (std::from_chars(key.data(), key.data() + 20, made).ptr != key.data() + 20)
    return std::nullopt;
  return EventKey{.made_ns = made, .id = std::string(key.substr(38))};
}

// The key line and body of a slot's text; none when the slot is empty or its text is not whole
// (a write cut short, by a process that died before the store it tells of was made).
std::optional<std::pair<std::string, std::string>> parseSlotText(const std::string& text) {
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  const std::string_view line(text.data(), eol);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || !parseKey(line.substr(0, space))) return std::nullopt;
  const size_t second = line.find(' ', space + 1);
  if (second == std::string_view::npos) return std::nullopt;
  uint64_t length = 0;
  const char* end = line.data() + second;
  auto [ptr, ec] = std::from_chars(line.data() + space + 1, end, length);
  if (ec != std::errc() || ptr != end || length > text.size() - eol - 1) return std::nullopt;
  std::string body = text.substr(eol + 1, length);
  const auto crc = parseCrc32cHex(line.substr(second + 1));
  if (!crc || *crc != crc32c(body.data(), body.size())) return std::nullopt;
  return std::make_pair(std::string(line.substr(0, space)), std::move(body));
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, at);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readAll(fd);
  ::close(fd);
  return text;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Puts an emptied slot (open) back for new events, or removes it when enough are kept.
// (Files are closed and removed outside the lock: a request taking a slot waits for it.)
void keepEmptySlot(Notifier& n, Slot slot) {
  const int fd = slot.fd;
  bool kept = false, open = false;
  {
    std::lock_guard lock(n.slots_mutex);
    if (n.empty.size() < kEmptySlotsKept) {
      kept = true;
      open = n.open_empty < kOpenEmptySlots;
      if (open) {
        ++n.open_empty;
      } else {  // kept by name, opened again when taken
        slot.fd = -1;
      }
      n.empty.push_back(slot);
    }
  }
  if (!open) ::close(fd);
  if (!kept) ::unlink((n.outbox + "/" + slot.name).c_str());
}

// A kept empty slot with room for `needed` bytes, open; none when there is none.
std::optional<Slot> takeKeptSlot(Notifier& n, size_t needed) {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(n.slots_mutex);
    // (A kept slot too small for this event is left for the next one.)
    for (size_t i = n.empty.size(); i-- > 0 && i + 8 >= n.empty.size();) {
      if (n.empty[i].size < needed) continue;
      slot = std::move(n.empty[i]);
      n.empty.erase(n.empty.begin() + static_cast<std::ptrdiff_t>(i));
      if (slot->fd >= 0) --n.open_empty;
      break;
    }
  }
  if (slot && slot->fd < 0) {
    const std::string path = n.outbox + "/" + slot->name;
    slot->fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (slot->fd < 0) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
  }
  return slot;
}

// An empty slot with room for `needed` bytes: one kept, or a new file.
Result<Slot> takeEmptySlot(Notifier& n, size_t needed) {
  if (auto kept = takeKeptSlot(n, needed)) return std::move(*kept);
  uint64_t number = 0;
  {
    std::lock_guard lock(n.slots_mutex);
    number = n.slots_made++;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%s%016llx", kSlotPrefix.data(),
                static_cast<unsigned long long>(number));
  const std::string path = n.outbox + "/" + name;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {  // the outbox was removed meanwhile
    if (auto made = makeDirectories(n.outbox); !made) return made.error();
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) return fileError("create", path, errno);
  // Its blocks written once (zeros: empty), with its name when durable: every event written into
  // it later changes its data alone.
  Slot slot{.name = name, .fd = fd, .size = (needed + kSlotBlock - 1) / kSlotBlock * kSlotBlock};
  bool made = writeAll(fd, std::string(slot.size, '\0'));
  if (made && n.settings.durable) made = ::fdatasync(fd) == 0 && syncDirectory(n.outbox);
  if (!made) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fileError("write", path, err);
  }
  return slot;
}

Result<void> announceQueued(Notifier& n) {
  metrics::countNotification(metrics::NotifyOutcome::kQueued);
  {
    std::lock_guard lock(n.mutex);
    n.queued = true;
  }
  n.wake.notify_one();
  return {};
}

// Writes an event (its key line and body) into an empty slot and queues it. When durable, the
// event is on disk before this returns, or, with `store_syncs`, once the caller's next sync of a
// file on the same file system is done: the slot's data is written and waited for here, and that
// sync's flush of the device's cache then covers it too.
Result<void> writeEvent(Notifier& n, const std::string& key, const std::string& body,
                        bool store_syncs) {
  const std::string text = key + " " + std::to_string(body.size()) + " " +
                           crc32cHex(crc32c(body.data(), body.size())) + "\n" + body;
  auto slot = takeEmptySlot(n, text.size());
  if (!slot) return slot.error();
  bool written = writeAll(slot->fd, text);
  if (written && n.settings.durable) {
    constexpr unsigned kWritten =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    written = (store_syncs && ::sync_file_range(slot->fd, 0, 0, kWritten) == 0) ||
              ::fdatasync(slot->fd) == 0;
  }
  if (!written) {
    Error error = fileError("write", n.outbox + "/" + slot->name, errno);
    if (::pwrite(slot->fd, "", 1, 0) == 1) {
      keepEmptySlot(n, std::move(*slot));
    } else {
      ::close(slot->fd);
      ::unlink((n.outbox + "/" + slot->name).c_str());
    }
    return error;
  }
  {
    std::lock_guard lock(n.slots_mutex);
    if (n.open_waiting < kOpenWaitingSlots) {
      ++n.open_waiting;
    } else {  // a long wait for the receiver: the slots are opened again when their turn comes
      ::close(slot->fd);
      slot->fd = -1;
    }
    Waiting event{.slot = std::move(*slot), .body = std::nullopt};
    if (n.bodies_held + body.size() <= kBodiesHeld) {
      n.bodies_held += body.size();
      event.body = body;
    }
    n.waiting.emplace(key, std::move(event));
  }
  return announceQueued(n);
}

// Queues the events of this host's processes that are gone in this one's outbox. Each file is
// first moved here: another instance taking them at the same time gets each one or not, so each
// event is delivered by one of them, once more at most when its process died between a delivery
// and the slot's emptying. Event files of earlier versions ("<key>.json", the body alone) are
// taken too.
void takeOverAbandoned(Notifier& n) {
  constexpr std::string_view kTaking = "taking.";
  auto entries = listDirectory(n.area);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_directory || !isAbandonedOutbox(e.name)) continue;
    const std::string old = n.area + "/" + e.name;
    auto files = listDirectory(old);
    bool left = false;
    for (const auto& file : files ? *files : std::vector<DirEntry>{}) {
      const std::string taken = n.outbox + "/" + std::string(kTaking) + file.name;
      if (file.is_directory || ::rename((old + "/" + file.name).c_str(), taken.c_str()) != 0) {
        continue;
      }
      std::string_view name = file.name;
      while (name.starts_with(kTaking)) name.remove_prefix(kTaking.size());
      std::string text = readFile(taken);
      std::optional<std::pair<std::string, std::string>> event;
      if (name.ends_with(kEventSuffix) &&
          parseKey(name.substr(0, name.size() - kEventSuffix.size())) && !text.empty()) {
        event.emplace(std::string(name.substr(0, name.size() - kEventSuffix.size())),
                      std::move(text));
      } else {
        event = parseSlotText(text);
      }
      if (event) {
        if (auto queued = writeEvent(n, event->first, event->second, false); !queued) {
          logLine("notify: an event of " + logText(old) +
                  " was not taken over: " + queued.error().message);
          (void)::rename(taken.c_str(), (old + "/" + file.name).c_str());
          left = true;
          continue;
        }
      }
      ::unlink(taken.c_str());
    }
    if (!left) removeChunkDirectory(old);
  }
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* text = static_cast<std::string*>(out);
  if (text->size() < 512) text->append(data, std::min<size_t>(size * count, 512 - text->size()));
  return size * count;
}

// Posts one event; its HTTP status, or 0 when no answer came (and why in `failure`).
long post(CURL* curl, const std::string& url, const std::string& secret, int64_t timeout,
          const std::string& event_id, const std::string& body, std::string& answer,
          std::string& failure) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string timestamp = "X-Ferrobin-Timestamp: " + std::to_string(now);
  const std::string signature = "X-Ferrobin-Signature: " + deliverySignature(secret, now, body);
  const std::string id = "X-Ferrobin-Event-Id: " + event_id;
  curl_slist* headers = nullptr;
  for (const std::string* h : {&timestamp, &signature, &id}) {
    headers = curl_slist_append(headers, h->c_str());
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  } else {
    failure = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  return status;
}

// Waits until woken or `seconds` passed.
void sleepFor(Notifier& n, double seconds) {
  std::unique_lock lock(n.mutex);
  n.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&n] { return n.queued; });
  n.queued = false;
}

// Delivers the event (its `body`): until the receiver takes it, refuses it, or it is given up.
// Later events wait meanwhile, so each receiver sees the events in the order they were made.
void deliver(CURL* curl, Notifier& n, const EventKey& event, const std::string& body) {
  thread_local std::mt19937 rng(std::random_device{}());  // seeded once: it opens a device
  for (int attempt = 0;; ++attempt) {
    std::string answer, failure;
    const long status = post(curl, n.settings.url, n.settings.secret, n.settings.timeout, event.id,
                             body, answer, failure);
    if (status >= 200 && status < 300) {
      metrics::countNotification(metrics::NotifyOutcome::kDelivered);
      return;
    }
    if (status >= 400 && status < 500) {
      // (The URL is not logged: it may carry a token.)
      logLine("notify: the receiver refused event " + event.id + " (" + std::to_string(status) +
              "): " + logText(answer));
      metrics::countNotification(metrics::NotifyOutcome::kRefused);
      return;
    }
    const double age = static_cast<double>(nowNs() - event.made_ns) / 1e9;
    if (age >= static_cast<double>(n.settings.retry_for)) {
      logLine("notify: gave up event " + event.id + " after " +
              std::to_string(static_cast<int64_t>(age)) +
              " s: " + (status ? "status " + std::to_string(status) : failure));
      metrics::countNotification(metrics::NotifyOutcome::kGivenUp);
      return;
    }
    metrics::countNotification(metrics::NotifyOutcome::kRetried);
    metrics::setOutboxAge(age);
    // Exponential back-off with jitter: 1, 2, 4 ... seconds, at most kLongestBackoff, each taken
    // between half and all of it.
    const double longest = static_cast<double>(
        std::min<int64_t>(kLongestBackoff, int64_t{1} << std::min(attempt, 20)));
    std::this_thread::sleep_for(std::chrono::duration<double>(
        longest * std::uniform_real_distribution<double>(0.5, 1.0)(rng)));
  }
}

// Delivers the oldest waiting event, then empties its slot. False when none waits.
bool deliverNext(CURL* curl, Notifier& n) {
  std::string key;
  Slot slot;
  std::optional<std::string> body;
  {
    std::lock_guard lock(n.slots_mutex);
    if (n.waiting.empty()) return false;
    auto& first = *n.waiting.begin();
    key = first.first;
    slot = first.second.slot;
    body = std::move(first.second.body);  // (the entry stays until delivered, for its order)
  }
  const size_t held = body ? body->size() : 0;
  const EventKey event = *parseKey(key);
  metrics::setOutboxAge(static_cast<double>(nowNs() - event.made_ns) / 1e9);
  const std::string path = n.outbox + "/" + slot.name;
  const bool was_open = slot.fd >= 0;
  // (A slot kept by name is opened to be read and emptied: kept for the next events like any.)
  if (!was_open) slot.fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!body) {
    auto text = parseSlotText(slot.fd >= 0 ? readAll(slot.fd) : std::string());
    if (text && text->first == key) body = std::move(text->second);
  }
  if (body) {
    deliver(curl, n, event, *body);
  } else {
    logLine("notify: event " + event.id + " was lost from the outbox");
  }
  {
    std::lock_guard lock(n.slots_mutex);
    n.waiting.erase(key);
    if (was_open) --n.open_waiting;
    n.bodies_held -= held;
  }
  if (slot.fd >= 0 && ::pwrite(slot.fd, "", 1, 0) == 1) {  // empty now
    keepEmptySlot(n, std::move(slot));
  } else {
    if (slot.fd >= 0) ::close(slot.fd);
    ::unlink(path.c_str());
  }
  return true;
}

void sendForever(Notifier& n) {
  ::pthread_setname_np(::pthread_self(), "notifier");
  // Below the I/O threads' priority: a delivery costs about half as much CPU as the store it tells
  // of, and waits in the outbox while the server is busy rather than slowing its requests. (It
  // holds no lock a request waits for across a system call.)
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  CURL* curl = curl_easy_init();
  auto last_takeover = std::chrono::steady_clock::now();
  takeOverAbandoned(n);
  while (true) {
    if (deliverNext(curl, n)) continue;
    metrics::setOutboxAge(0);
    sleepFor(n, 1.0);
    if (std::chrono::steady_clock::now() - last_takeover > std::chrono::minutes(1)) {
      takeOverAbandoned(n);
      last_takeover = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

std::string eventBody(const NotifyEvent& event, const std::string& id, int64_t unix_seconds) {
  JsonObject o{{"id", id}, {"type", event.type}, {"time", unix_seconds}};
  if (!event.key.empty()) o.emplace_back("key", event.key);
  if (event.size) o.emplace_back("size", static_cast<int64_t>(*event.size));
  if (!event.upload_id.empty()) o.emplace_back("uploadId", event.upload_id);
  for (const auto& [name, value] : event.checksums) o.emplace_back(name, value);
  if (!event.route.empty()) o.emplace_back("route", event.route);
  if (!event.client.empty()) o.emplace_back("client", event.client);
  return encodeJson(o);
}

std::string deliverySignature(const std::string& secret, int64_t timestamp,
                              const std::string& body) {
  const std::string message = std::to_string(timestamp) + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return "sha256=" + lowerHex(mac, size);
}

bool checkBeforeOn() { return before_settings != nullptr; }

Result<void> checkBefore(const NotifyEvent& event) {
  const NotifySettings* s = before_settings;
  if (!s) return {};
  const std::string id = randomId();
  const std::string body = eventBody(event, id, static_cast<int64_t>(std::time(nullptr)));
  CURL* curl = curl_easy_init();
  std::string answer, failure;
  const long status =
      post(curl, s->before_url, s->secret, s->before_timeout, id, body, answer, failure);
  curl_easy_cleanup(curl);
  if (status >= 200 && status < 300) return {};
  if (status >= 400 && status < 500) {
    logLine("notify: the check before refused the store of " + logText(event.key) + " (" +
            std::to_string(status) + ")");
    return makeError(ErrorKind::kRefused, answer.empty() ? "refused by the application" : answer);
  }
  const std::string why = status ? "status " + std::to_string(status) : failure;
  logLine("notify: the check before did not answer for " + logText(event.key) + " (" + why +
          "): the store is " + (s->before_failure_accepts ? "accepted" : "refused"));
  if (s->before_failure_accepts) return {};
  return makeError(ErrorKind::kRefused, "the application did not answer");
}

void startNotifier(NotifySettings settings) {
  if (!settings.before_url.empty() && !before_settings) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    before_settings = new NotifySettings(settings);  // for the life of the process
  }
  if (settings.url.empty() || notifier) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* n = new Notifier;  // for the life of the process
  n->area = chunkAreaIn(settings.upload_dir);
  n->outbox = ownOutbox(n->area);
  n->settings = std::move(settings);
  if (auto made = makeDirectories(n->outbox); !made) {
    logLine("notify: " + made.error().message);
  }
  notifier = n;
  std::thread([n] { sendForever(*n); }).detach();
}

bool notifierOn() { return notifier != nullptr; }

const TrustedProxies& notifyTrustedProxies() {
  static const TrustedProxies none;
  if (notifier) return notifier->settings.trusted;
  return before_settings ? before_settings->trusted : none;
}

Result<void> queueEvent(const NotifyEvent& event, bool store_syncs) {
  Notifier* n = notifier;
  if (!n) return {};
  const std::string id = randomId();
  const int64_t made = nowNs();
  char key[96];
  std::snprintf(key, sizeof key, "%020lld-%016llx-%s", static_cast<long long>(made),
                static_cast<unsigned long long>(n->sequence.fetch_add(1)), id.c_str());
  return writeEvent(*n, key, eventBody(event, id, made / 1'000'000'000), store_syncs);
}

bool waitForDeliveries(double seconds) {
  Notifier* n = notifier;
  if (!n) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    {
      std::lock_guard lock(n->slots_mutex);
      if (n->waiting.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ferrobin
