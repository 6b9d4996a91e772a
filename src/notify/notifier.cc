#include "notify/notifier.h"

#include <curl/curl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/json_writer.h"
#include "base/log_text.h"
#include "base/metrics.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {

namespace {

constexpr std::string_view kEventSuffix = ".json";
constexpr int64_t kLongestBackoff = 300;  // seconds between two attempts, at most

struct Notifier {
  NotifySettings settings;
  std::string area;
  std::string outbox;
  std::string temp_area;
  std::mutex mutex;
  std::condition_variable wake;
  bool queued = false;
  std::atomic<uint64_t> sequence{0};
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

// "<made, ns, 20 digits>-<sequence, 16 hex digits>-<id>.json": in the order the events were made.
struct EventFile {
  std::string name;
  int64_t made_ns = 0;
  std::string id;
};

std::optional<EventFile> parseEventFile(const std::string& name) {
  if (name.size() != 20 + 1 + 16 + 1 + 32 + kEventSuffix.size() || !name.ends_with(kEventSuffix)) {
    return std::nullopt;
  }
  EventFile file{.name = name, .made_ns = 0, .id = {}};
  file.made_ns = std::strtoll(name.substr(0, 20).c_str(), nullptr, 10);
  file.id = name.substr(38, 32);
  return file;
}

// The events waiting in the outbox, oldest first.
std::vector<EventFile> waitingEvents(const std::string& outbox) {
  std::vector<EventFile> events;
  auto entries = listDirectory(outbox);
  if (!entries) return events;
  for (const auto& e : *entries) {
    if (auto file = parseEventFile(e.name)) events.push_back(std::move(*file));
  }
  return events;  // listDirectory sorts by name: by time made
}

// Moves the events of this host's processes that are gone into this one's outbox. Another
// instance taking them at the same time gets each file or not: each is delivered by one of them,
// once more at most when its process died between a delivery and the file's removal.
void takeOverAbandoned(const Notifier& n) {
  auto entries = listDirectory(n.area);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_directory || !isAbandonedOutbox(e.name)) continue;
    const std::string old = n.area + "/" + e.name;
    for (const auto& file : waitingEvents(old)) {
      (void)::rename((old + "/" + file.name).c_str(), (n.outbox + "/" + file.name).c_str());
    }
    removeChunkDirectory(old);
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
  curl_easy_reset(curl);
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

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until woken or `seconds` passed.
void sleepFor(Notifier& n, double seconds) {
  std::unique_lock lock(n.mutex);
  n.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&n] { return n.queued; });
  n.queued = false;
}

// Delivers one event: until the receiver takes it, refuses it, or it is given up. Later events
// wait meanwhile, so each receiver sees the events in the order they were made.
void deliver(CURL* curl, Notifier& n, const EventFile& event) {
  const std::string path = n.outbox + "/" + event.name;
  const std::string body = readWhole(path);
  if (body.empty()) {  // taken by another instance meanwhile, or no event at all
    ::unlink(path.c_str());
    return;
  }
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0;; ++attempt) {
    std::string answer, failure;
    const long status = post(curl, n.settings.url, n.settings.secret, n.settings.timeout, event.id,
                             body, answer, failure);
    if (status >= 200 && status < 300) {
      metrics::countNotification(metrics::NotifyOutcome::kDelivered);
      break;
    }
    if (status >= 400 && status < 500) {
      // (The URL is not logged: it may carry a token.)
      logLine("notify: the receiver refused event " + event.id + " (" + std::to_string(status) +
              "): " + logText(answer));
      metrics::countNotification(metrics::NotifyOutcome::kRefused);
      break;
    }
    const double age = static_cast<double>(nowNs() - event.made_ns) / 1e9;
    if (age >= static_cast<double>(n.settings.retry_for)) {
      logLine("notify: gave up event " + event.id + " after " +
              std::to_string(static_cast<int64_t>(age)) +
              " s: " + (status ? "status " + std::to_string(status) : failure));
      metrics::countNotification(metrics::NotifyOutcome::kGivenUp);
      break;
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
  ::unlink(path.c_str());
}

void sendForever(Notifier& n) {
  CURL* curl = curl_easy_init();
  auto last_takeover = std::chrono::steady_clock::now();
  takeOverAbandoned(n);
  while (true) {
    auto events = waitingEvents(n.outbox);
    if (events.empty()) {
      metrics::setOutboxAge(0);
      sleepFor(n, 1.0);
      if (std::chrono::steady_clock::now() - last_takeover > std::chrono::minutes(1)) {
        takeOverAbandoned(n);
        last_takeover = std::chrono::steady_clock::now();
      }
      continue;
    }
    metrics::setOutboxAge(static_cast<double>(nowNs() - events.front().made_ns) / 1e9);
    for (const auto& event : events) deliver(curl, n, event);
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
  n->temp_area = temporaryArea(n->area);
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

Result<void> queueEvent(const NotifyEvent& event) {
  Notifier* n = notifier;
  if (!n) return {};
  const std::string id = randomId();
  const int64_t made = nowNs();
  char name[96];
  std::snprintf(name, sizeof name, "%020lld-%016llx-%s.json", static_cast<long long>(made),
                static_cast<unsigned long long>(n->sequence.fetch_add(1)), id.c_str());
  const std::string body = eventBody(event, id, made / 1'000'000'000);
  auto file = PendingFile::createWithDirectories(n->outbox + "/" + name, n->outbox, n->temp_area);
  if (!file) return file.error();
  if (n->settings.durable) file->makeDurable();
  if (auto w = file->write(body.data(), body.size()); !w) return w;
  if (auto c = file->commit(); !c) return c;
  metrics::countNotification(metrics::NotifyOutcome::kQueued);
  {
    std::lock_guard lock(n->mutex);
    n->queued = true;
  }
  n->wake.notify_one();
  return {};
}

bool waitForDeliveries(double seconds) {
  Notifier* n = notifier;
  if (!n) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (waitingEvents(n->outbox).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return waitingEvents(n->outbox).empty();
}

}  // namespace ferrobin
