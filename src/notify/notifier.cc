#include "notify/notifier.h"

#include <curl/curl.h>
#include <fcntl.h>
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
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/crc32c.h"
#include "base/json_writer.h"
#include "base/log_text.h"
#include "base/metrics.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "notify/kept_connection.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"

namespace ferrobin {

namespace {

constexpr std::string_view kEventSuffix = ".json";  // an event file of the first version
constexpr std::string_view kSlotPrefix = "slot.";   // an event file of the second
constexpr std::string_view kLogPrefix = "log.";
constexpr int64_t kLongestBackoff = 300;  // seconds between two attempts, at most
constexpr size_t kLogSize = 1 << 20;      // a log file's size, unless one event needs more
constexpr size_t kRecordAlign = 512;      // records start at multiples of this
constexpr size_t kPageSize = 4096;
constexpr size_t kSpareLogs = 4;         // delivered log files kept for new events, at most
constexpr size_t kBodiesHeld = 4 << 20;  // bytes of waiting events' bodies held in memory
constexpr size_t kPipelined = 16;        // events posted together, at most
constexpr size_t kPipelinedBytes = 64 << 10;
constexpr char kWaitingMark = 'E', kDeliveredMark = 'D';

// The outbox is a log kept in files of 1 MiB, "log.<n>", their blocks written (zeros) once when
// made. Each event is a record starting at a multiple of 512 bytes: a mark ('E' waiting, 'D'
// delivered), the key line "<made ns, 20 digits>-<sequence, 16 hex digits>-<id> <body length>
// <body's CRC-32C, 8 hex digits>", a newline and the body. An event thus costs a write into an
// open file and its delivery a one-byte write: no file made or removed per event (each would cost
// the file system an inode: ext4 without a journal then searches past every inode freed in the
// last minutes for each new one), no directory operation on the request's path, and when durable
// the write changes data alone: on disk once it is written and the device's cache flushed, which
// a stored file's own sync right after does (see writeEvent). A file whose events are all
// delivered is written over from its start. Read back, records are looked for at each multiple
// of 512 bytes; one not whole (a write cut short, by a process that died before the store it
// tells of) is passed over.
struct LogFile {
  std::string name;
  int fd = -1;
  size_t size = 0;       // its length
  size_t used = 0;       // bytes handed out to records, from its start
  size_t live = 0;       // records handed out and not yet delivered
  bool damaged = false;  // a delivery's mark was not written: not to be written over
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A waiting event: its record, and its body while memory holds it (else read from the record).
struct Waiting {
  std::shared_ptr<LogFile> log;
  size_t at = 0;      // where its record starts
  size_t length = 0;  // its record's text
  std::optional<std::string> body;
  // What it tells of (its key, or its upload's id): events of one subject are never posted
  // together, so that each is taken before the next is sent. Empty: unknown (an event taken
  // over), posted alone.
  std::string subject;
};

struct Notifier {
  NotifySettings settings;
  std::string area;
  std::string outbox;
  std::mutex mutex;
  std::condition_variable wake;
  bool queued = false;
  std::atomic<uint64_t> sequence{0};
  // The log file records are written to, delivered ones kept for later, and the waiting events by
  // key line (in the order they were made).
  std::mutex log_mutex;
  std::shared_ptr<LogFile> current;
  std::vector<std::shared_ptr<LogFile>> spare;
  uint64_t logs_made = 0;
  std::map<std::string, Waiting> waiting;
  size_t bodies_held = 0;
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

// An event's text as stored: its key line, a newline and its body.
struct EventText {
  std::string key;
  std::string body;
  size_t length = 0;  // of the whole text
};

// The event `text` starts with; none when it is not whole (a write cut short) or not an event.
std::optional<EventText> parseEventText(std::string_view text) {
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, eol);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || !parseKey(line.substr(0, space))) return std::nullopt;
  const size_t second = line.find(' ', space + 1);
  if (second == std::string_view::npos) return std::nullopt;
  uint64_t length = 0;
  const char* end = line.data() + second;
  auto [ptr, ec] = std::from_chars(line.data() + space + 1, end, length);
  if (ec != std::errc() || ptr != end || length > text.size() - eol - 1) return std::nullopt;
  const std::string_view body = text.substr(eol + 1, length);
  const auto crc = parseCrc32cHex(line.substr(second + 1));
  if (!crc || *crc != crc32c(body.data(), body.size())) return std::nullopt;
  return EventText{.key = std::string(line.substr(0, space)),
                   .body = std::string(body),
                   .length = eol + 1 + length};
}

size_t recordSpan(size_t length, size_t align = kRecordAlign) {
  return (length + align - 1) / align * align;
}

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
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

bool writeAt(int fd, std::string_view text, size_t at) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(at + done));
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// A new log file of `size` bytes, its blocks written, with its name when durable.
Result<std::shared_ptr<LogFile>> makeLogFile(Notifier& n, size_t size) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%016llx", kLogPrefix.data(),
                static_cast<unsigned long long>(n.logs_made++));
  const std::string path = n.outbox + "/" + name;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {  // the outbox was removed meanwhile
    if (auto made = makeDirectories(n.outbox); !made) return made.error();
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) return fileError("create", path, errno);
  auto log = std::make_shared<LogFile>();
  log->name = name;
  log->fd = fd;
  log->size = size;
  // (A page at a time: written at once, the file would be cached in large pieces, and every small
  // write into it later would go over each block of its piece.)
  const std::string page(kPageSize, '\0');
  bool made = true;
  for (size_t at = 0; made && at < size; at += kPageSize) {
    made = writeAt(fd, std::string_view(page).substr(0, std::min(kPageSize, size - at)), at);
  }
  if (made && n.settings.durable) made = ::fdatasync(fd) == 0 && syncDirectory(n.outbox);
  if (!made) {
    const int err = errno;
    ::unlink(path.c_str());
    return fileError("write", path, err);
  }
  return log;
}

// Called with the lock held when a log file's last waiting record is delivered or given back: a
// file no longer written to is kept for new events, or handed back to be removed.
std::shared_ptr<LogFile> retireIfDone(Notifier& n, std::shared_ptr<LogFile> log) {
  if (log->live > 0 || log == n.current) return nullptr;
  if (!log->damaged && n.spare.size() < kSpareLogs) {
    n.spare.push_back(std::move(log));
    return nullptr;
  }
  return log;
}

void removeLogFile(Notifier& n, const std::shared_ptr<LogFile>& log) {
  if (log) ::unlink((n.outbox + "/" + log->name).c_str());
}

// Room for a record of `span` bytes: the log file and where in it.
Result<std::pair<std::shared_ptr<LogFile>, size_t>> reserveRecord(Notifier& n, size_t span) {
  std::shared_ptr<LogFile> removed;
  Result<std::pair<std::shared_ptr<LogFile>, size_t>> place = Error{};
  {
    std::lock_guard lock(n.log_mutex);
    if (!n.current || n.current->size - n.current->used < span) {
      std::shared_ptr<LogFile> full = std::move(n.current);
      if (full) removed = retireIfDone(n, std::move(full));
      if (!n.spare.empty() && n.spare.back()->size >= span) {
        n.current = std::move(n.spare.back());
        n.spare.pop_back();
        n.current->used = 0;
      } else if (auto made = makeLogFile(n, std::max(kLogSize, span)); made) {
        // (Made with the lock held: the writers that follow need its room too.)
        n.current = std::move(*made);
      } else {
        place = made.error();
      }
    }
    if (n.current) {
      place = std::make_pair(n.current, n.current->used);
      n.current->used += span;
      ++n.current->live;
    }
  }
  removeLogFile(n, removed);
  return place;
}

// Marks the record at `at` of `log` delivered (or given up), and frees its room.
void finishRecord(Notifier& n, const std::shared_ptr<LogFile>& log, size_t at) {
  const bool marked = ::pwrite(log->fd, &kDeliveredMark, 1, static_cast<off_t>(at)) == 1;
  std::shared_ptr<LogFile> removed;
  {
    std::lock_guard lock(n.log_mutex);
    if (!marked) log->damaged = true;
    --log->live;
    removed = retireIfDone(n, log);
  }
  removeLogFile(n, removed);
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

// Writes an event (its key line and body) to the log and queues it. When durable, the event is on
// disk before this returns, or, with `store_syncs`, once the caller's next sync of a file on the
// same file system is done: the record is written and waited for here, and that sync's flush of
// the device's cache then covers it too.
Result<void> writeEvent(Notifier& n, const std::string& key, const std::string& body,
                        bool store_syncs, std::string subject = {}) {
  const std::string text = kWaitingMark + key + " " + std::to_string(body.size()) + " " +
                           crc32cHex(crc32c(body.data(), body.size())) + "\n" + body;
  // (When durable, a record has its page to itself: writers waiting for their records' writes
  // would otherwise wait for each other's, a page written anew under every one of them.)
  auto place =
      reserveRecord(n, recordSpan(text.size(), n.settings.durable ? kPageSize : kRecordAlign));
  if (!place) return place.error();
  auto& [log, at] = *place;
  bool written = writeAt(log->fd, text, at);
  if (written && n.settings.durable) {
    constexpr unsigned kWritten =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    written = (store_syncs && ::sync_file_range(log->fd, static_cast<off_t>(at),
                                                static_cast<off_t>(text.size()), kWritten) == 0) ||
              ::fdatasync(log->fd) == 0;
  }
  if (!written) {
    Error error = fileError("write", n.outbox + "/" + log->name, errno);
    finishRecord(n, log, at);
    return error;
  }
  bool added = false;
  {
    std::lock_guard lock(n.log_mutex);
    Waiting event{.log = log,
                  .at = at,
                  .length = text.size(),
                  .body = std::nullopt,
                  .subject = std::move(subject)};
    const bool hold = n.bodies_held + body.size() <= kBodiesHeld;
    if (hold) event.body = body;
    added = n.waiting.emplace(key, std::move(event)).second;
    if (added && hold) n.bodies_held += body.size();
  }
  if (!added) {  // queued already (an event taken over twice, after a take-over cut short)
    finishRecord(n, log, at);
    return {};
  }
  return announceQueued(n);
}

// The events a file of an outbox holds: of a log, its whole waiting records; of an event file of
// an earlier version, its event.
std::vector<EventText> eventsOfFile(std::string_view name, const std::string& text) {
  std::vector<EventText> events;
  if (name.starts_with(kLogPrefix)) {
    for (size_t at = 0; at < text.size();) {
      const char mark = text[at];
      auto event = mark == kWaitingMark || mark == kDeliveredMark
                       ? parseEventText(std::string_view(text).substr(at + 1))
                       : std::nullopt;
      if (!event) {
        at += kRecordAlign;
        continue;
      }
      at += recordSpan(1 + event->length);
      if (mark == kWaitingMark) events.push_back(std::move(*event));
    }
  } else if (name.starts_with(kSlotPrefix)) {  // one event, or none: a zero byte first
    if (auto event = parseEventText(text)) events.push_back(std::move(*event));
  } else if (name.ends_with(kEventSuffix) && !text.empty()) {  // "<key>.json", the body alone
    const std::string_view key = name.substr(0, name.size() - kEventSuffix.size());
    if (parseKey(key)) events.push_back({.key = std::string(key), .body = text, .length = 0});
  }
  return events;
}

// Queues the events of this host's processes that are gone in this one's outbox. Each file is
// first moved here: another instance taking them at the same time gets each one or not, so each
// event is delivered by one of them, once more at most when its process died between a delivery
// and its record's mark.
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
      bool queued_all = true;
      for (const EventText& event : eventsOfFile(name, readFile(taken))) {
        if (auto queued = writeEvent(n, event.key, event.body, false); !queued) {
          // (Those queued already may then arrive twice.)
          logLine("notify: an event of " + logText(old) +
                  " was not taken over: " + queued.error().message);
          (void)::rename(taken.c_str(), (old + "/" + file.name).c_str());
          queued_all = false;
          break;
        }
      }
      if (queued_all) {
        ::unlink(taken.c_str());
      } else {
        left = true;
      }
    }
    if (!left) removeChunkDirectory(old);
  }
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* text = static_cast<std::string*>(out);
  if (text->size() < 512) text->append(data, std::min<size_t>(size * count, 512 - text->size()));
  return size * count;
}

// A delivery's headers: its time, the MAC binding the time and the body, the event's id.
struct DeliveryHeaders {
  std::string timestamp, signature, id;
  DeliveryHeaders(const std::string& secret, const std::string& event_id, const std::string& body) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    timestamp = "X-Ferrobin-Timestamp: " + std::to_string(now);
    signature = "X-Ferrobin-Signature: " + deliverySignature(secret, now, body);
    id = "X-Ferrobin-Event-Id: " + event_id;
  }
  std::string lines() const {
    return timestamp + "\r\n" + signature + "\r\n" + id + "\r\nContent-Type: application/json\r\n";
  }
};

// The outcome of one post: the HTTP status, or 0 when no answer came (and why in `failure`).
struct Attempt {
  long status = 0;
  std::string answer, failure;
};

// Posts one event, through `kept` when there is one.
Attempt post(CURL* curl, KeptConnection* kept, const std::string& url, const std::string& secret,
             int64_t timeout, const std::string& event_id, const std::string& body) {
  const DeliveryHeaders h(secret, event_id, body);
  Attempt a;
  if (kept) {
    a.status = kept->post(h.lines(), body, timeout, a.answer, a.failure);
    return a;
  }
  curl_slist* headers = nullptr;
  for (const std::string* line : {&h.timestamp, &h.signature, &h.id}) {
    headers = curl_slist_append(headers, line->c_str());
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
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.answer);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.failure = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  return a;
}

// Waits until woken or `seconds` passed.
void sleepFor(Notifier& n, double seconds) {
  std::unique_lock lock(n.mutex);
  n.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&n] { return n.queued; });
  n.queued = false;
}

// Whether `a` settles the event (taken, or refused: logged); counted either way.
bool settles(const Attempt& a, const EventKey& event) {
  if (a.status >= 200 && a.status < 300) {
    metrics::countNotification(metrics::NotifyOutcome::kDelivered);
    return true;
  }
  if (a.status >= 400 && a.status < 500) {
    // (The URL is not logged: it may carry a token.)
    logLine("notify: the receiver refused event " + event.id + " (" + std::to_string(a.status) +
            "): " + logText(a.answer));
    metrics::countNotification(metrics::NotifyOutcome::kRefused);
    return true;
  }
  return false;
}

// Delivers the event (its `body`), after `first` when an attempt was made already: until the
// receiver takes it, refuses it, or it is given up. Later events wait meanwhile, so each receiver
// sees the events of a key in the order they were made.
void deliver(CURL* curl, KeptConnection* kept, Notifier& n, const EventKey& event,
             const std::string& body, std::optional<Attempt> first = std::nullopt) {
  thread_local std::mt19937 rng(std::random_device{}());  // seeded once: it opens a device
  for (int attempt = 0;; ++attempt) {
    const Attempt a = attempt == 0 && first ? std::move(*first)
                                            : post(curl, kept, n.settings.url, n.settings.secret,
                                                   n.settings.timeout, event.id, body);
    if (settles(a, event)) return;
    const double age = static_cast<double>(nowNs() - event.made_ns) / 1e9;
    if (age >= static_cast<double>(n.settings.retry_for)) {
      logLine("notify: gave up event " + event.id + " after " +
              std::to_string(static_cast<int64_t>(age)) +
              " s: " + (a.status ? "status " + std::to_string(a.status) : a.failure));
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

// A waiting event taken for delivery (its entry stays in the waiting map until it is settled, for
// the order).
struct Taken {
  std::string key;
  EventKey event;
  Waiting waiting;
};

// The oldest waiting events, up to `most`, none two of the same subject.
std::vector<Taken> takeWaiting(Notifier& n, size_t most) {
  std::vector<Taken> taken;
  std::lock_guard lock(n.log_mutex);
  size_t bytes = 0;
  for (auto it = n.waiting.begin(); it != n.waiting.end() && taken.size() < most; ++it) {
    const Waiting& w = it->second;
    if (!taken.empty()) {
      const bool again = std::any_of(taken.begin(), taken.end(), [&w](const Taken& t) {
        return t.waiting.subject == w.subject;
      });
      if (w.subject.empty() || again || bytes + w.length > kPipelinedBytes) break;
    }
    taken.push_back({.key = it->first, .event = *parseKey(it->first), .waiting = w});
    bytes += w.length;
    if (w.subject.empty()) break;
  }
  return taken;
}

// Marks a taken event's record delivered (or given up) and lets its entry go.
void settle(Notifier& n, const Taken& t) {
  {
    std::lock_guard lock(n.log_mutex);
    if (auto it = n.waiting.find(t.key); it != n.waiting.end()) {
      if (it->second.body) n.bodies_held -= it->second.body->size();
      n.waiting.erase(it);
    }
  }
  finishRecord(n, t.waiting.log, t.waiting.at);
}

// Delivers the oldest waiting events: several posted together when the connection allows, the
// first that fails then retried alone before any later one is sent. False when none waits.
bool deliverWaiting(CURL* curl, KeptConnection* kept, Notifier& n) {
  std::vector<Taken> taken = takeWaiting(n, kept && kept->pipelines() ? kPipelined : 1);
  if (taken.empty()) return false;
  metrics::setOutboxAge(static_cast<double>(nowNs() - taken.front().event.made_ns) / 1e9);
  for (size_t i = 0; i < taken.size(); ++i) {
    Waiting& w = taken[i].waiting;
    if (w.body) continue;
    std::string text(w.length, '\0');
    const ssize_t got = ::pread(w.log->fd, text.data(), text.size(), static_cast<off_t>(w.at));
    auto read = got == static_cast<ssize_t>(text.size()) && text[0] == kWaitingMark
                    ? parseEventText(std::string_view(text).substr(1))
                    : std::nullopt;
    if (read && read->key == taken[i].key) {
      w.body = std::move(read->body);
      continue;
    }
    logLine("notify: event " + taken[i].event.id + " was lost from the outbox");
    settle(n, taken[i]);
    taken.resize(i);  // (those after it are sent next time)
    break;
  }
  if (taken.size() == 1) {
    deliver(curl, kept, n, taken[0].event, *taken[0].waiting.body);
    settle(n, taken[0]);
    return true;
  }
  if (taken.empty()) return true;
  std::vector<std::string> lines;
  std::vector<KeptConnection::Request> requests;
  lines.reserve(taken.size());
  for (const Taken& t : taken) {
    lines.push_back(DeliveryHeaders(n.settings.secret, t.event.id, *t.waiting.body).lines());
    requests.push_back({lines.back(), *t.waiting.body});
  }
  std::string failure;
  const auto answers = kept->postAll(requests, n.settings.timeout, failure);
  std::optional<size_t> failed;
  std::optional<Attempt> failed_attempt;
  for (size_t i = 0; i < answers.size(); ++i) {
    Attempt a{.status = answers[i].status, .answer = answers[i].text, .failure = {}};
    if (settles(a, taken[i].event)) {
      settle(n, taken[i]);
    } else if (!failed) {
      failed = i;
      failed_attempt = std::move(a);
    }
  }
  // (Those unanswered stay waiting for the next post; when none was, the first counts as failed.)
  if (!failed && answers.empty()) {
    failed = 0;
    failed_attempt = Attempt{.status = 0, .answer = {}, .failure = failure};
  }
  if (failed) {
    const Taken& t = taken[*failed];
    deliver(curl, kept, n, t.event, *t.waiting.body, std::move(failed_attempt));
    settle(n, t);
  }
  return true;
}

void sendForever(Notifier& n) {
  ::pthread_setname_np(::pthread_self(), "notifier");
  // Below the I/O threads' priority: deliveries (each about a tenth of the CPU of the store it
  // tells of) wait in the outbox while the server is busy rather than slow its requests. (The only
  // lock it shares with requests across a system call is the log file's, for a delivery's
  // one-byte mark.)
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  CURL* curl = curl_easy_init();
  const std::unique_ptr<KeptConnection> kept = KeptConnection::forUrl(n.settings.url);
  auto last_takeover = std::chrono::steady_clock::now();
  takeOverAbandoned(n);
  while (true) {
    if (deliverWaiting(curl, kept.get(), n)) continue;
    metrics::setOutboxAge(0);
    sleepFor(n, 1.0);
    // (A moment for more to come: events posted together cost this thread and the receiver less
    // than each on its own.)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  return "sha256=" + hmacSha256Hex(secret, std::to_string(timestamp) + "." + body);
}

bool checkBeforeOn() { return before_settings != nullptr; }

Result<void> checkBefore(const NotifyEvent& event) {
  const NotifySettings* s = before_settings;
  if (!s) return {};
  const std::string id = randomId();
  const std::string body = eventBody(event, id, static_cast<int64_t>(std::time(nullptr)));
  CURL* curl = curl_easy_init();
  const Attempt a = post(curl, nullptr, s->before_url, s->secret, s->before_timeout, id, body);
  curl_easy_cleanup(curl);
  const long status = a.status;
  const std::string& answer = a.answer;
  if (status >= 200 && status < 300) return {};
  if (status >= 400 && status < 500) {
    logLine("notify: the check before refused the store of " + logText(event.key) + " (" +
            std::to_string(status) + ")");
    return makeError(ErrorKind::kRefused, answer.empty() ? "refused by the application" : answer);
  }
  const std::string why = status ? "status " + std::to_string(status) : a.failure;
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
  std::string subject = !event.key.empty()         ? "key " + event.key
                        : !event.upload_id.empty() ? "upload " + event.upload_id
                                                   : std::string();
  return writeEvent(*n, key, eventBody(event, id, made / 1'000'000'000), store_syncs,
                    std::move(subject));
}

bool waitForDeliveries(double seconds) {
  Notifier* n = notifier;
  if (!n) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    {
      std::lock_guard lock(n->log_mutex);
      if (n->waiting.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ferrobin
