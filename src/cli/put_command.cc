// ferrobin-cli put: a file within one part as a single upload, a larger one as parts sent in
// parallel and then completed. Every part carries its SHA-256 and the completion the whole
// file's, taken while the parts are sent. An interrupted put goes on where it stopped: the
// service lists the parts it holds.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "admission/signature.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "cli/commands.h"
#include "cli/http_client.h"
#include "cli/journal.h"
#include "cli/requests.h"

namespace ferrobin::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
  return buf;
}

// The width of the terminal on standard error; 80 when it cannot be told.
int terminalColumns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Shows bytes done, rate, time left and parts done on a terminal, several times a second, cut to
// the terminal's width (read at each drawing: a resized terminal gets a fitting line within a
// fifth of a second). Parts stored before this run count as done, but not in the rate.
class Progress {
 public:
  Progress(uint64_t total, int parts, bool enabled, uint64_t already = 0, int already_parts = 0)
      : total_(total), parts_(parts), enabled_(enabled), already_(already), start_(Clock::now()) {
    parts_done = already_parts;
    if (enabled_) thread_ = std::thread([this] { loop(); });
  }
  ~Progress() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (enabled_) {
      draw();
      std::fputc('\n', stderr);
    }
  }
  std::atomic<uint64_t> sent{0};  // bytes sent in this run
  std::atomic<int> parts_done{0};
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped_; })) draw();
  }
  void draw() {
    const uint64_t sent_now = sent.load();
    const uint64_t done = std::min<uint64_t>(already_ + sent_now, total_);
    const double rate = sent_now / std::max(seconds(), 1e-3);
    const double fraction = total_ ? static_cast<double>(done) / total_ : 1.0;
    char percent[8], sizes[64], speed[32], eta[32], parts[32];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    std::snprintf(sizes, sizeof sizes, "%s / %s", humanBytes(done).c_str(),
                  humanBytes(total_).c_str());
    std::snprintf(speed, sizeof speed, "%s/s", humanBytes(rate).c_str());
    if (rate > 0) {
      std::snprintf(eta, sizeof eta, "ETA %ds", static_cast<int>((total_ - done) / rate));
    } else {
      std::snprintf(eta, sizeof eta, "ETA ?");
    }
    std::snprintf(parts, sizeof parts, "parts %d/%d", parts_done.load(), parts_);
    // One column short of the width: a line that fills the last column wraps on some terminals.
    // Narrower terminals get a shorter bar, then lose the part count, a shorter bar again, the
    // sizes and the bar, in that order; the percentage, speed and ETA stay whole.
    const size_t room = static_cast<size_t>(std::max(1, terminalColumns() - 1));
    auto compose = [&](int bar_width, bool with_parts, bool with_sizes) {
      std::string line;
      if (bar_width > 0) {
        const int filled = static_cast<int>(fraction * bar_width);
        line = "[" + std::string(filled, '#') + std::string(bar_width - filled, ' ') + "] ";
      }
      line += percent;
      if (with_sizes) line += std::string(" ") + sizes;
      line += std::string("  ") + speed + "  " + eta;
      if (with_parts) line += std::string("  ") + parts;
      return line;
    };
    std::string shown;
    for (const auto& [bar_width, with_parts, with_sizes] :
         {std::tuple{24, true, true}, std::tuple{12, true, true}, std::tuple{12, false, true},
          std::tuple{6, false, true}, std::tuple{6, false, false}, std::tuple{0, false, false}}) {
      shown = compose(bar_width, with_parts, with_sizes);
      if (shown.size() <= room) break;
    }
    if (shown.size() > room) shown.resize(room);
    std::fprintf(stderr, "\r%s\x1b[K", shown.c_str());
  }
  uint64_t total_;
  int parts_;
  bool enabled_;
  uint64_t already_;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Set by a first Ctrl-C on a stream's put: transfers under way stop and nothing is tried again.
std::atomic<bool> stopping{false};
// Requests being made now: the stream's remover waits for them to end.
std::atomic<int> requests_in_flight{0};
// The id of the stream's parted upload, once it has one.
std::atomic<const std::string*> stream_upload_id{nullptr};

namespace interruption {
// Sets what Ctrl-C writes when it ends the put at once (see below).
void setText(const std::string& message);
}  // namespace interruption

// Once Ctrl-C stops a stream's put, the remover ends the process: the put's own thread waits
// for it rather than report the transfers it cut as failures.
void holdWhileStopping() {
  while (stopping.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A test seam: exit abruptly after this many acknowledged parts, as if killed.
int exitAfterParts() {
  const char* v = std::getenv("FERROBIN_CLI_EXIT_AFTER_PARTS");
  return v ? std::atoi(v) : -1;
}

// A grant for one attempt of a put's request: 15 minutes, or the seconds a test sets.
Grant attemptGrant(Action route) {
  static const int64_t seconds = [] {
    const char* v = std::getenv("FERROBIN_CLI_GRANT_SECONDS");
    return v ? std::atoll(v) : int64_t{900};
  }();
  return grantFor(route, seconds);
}

// A benchmark seam: no digests taken or sent, to measure what they cost.
bool digestsOff() {
  static const bool off = std::getenv("FERROBIN_CLI_NO_DIGESTS") != nullptr;
  return off;
}

// The file being put, open for reading.
struct PutSource {
  int fd = -1;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// The SHA-256 of `length` bytes of the file from `offset`; empty when they cannot be read.
std::string rangeDigest(const PutSource& src, uint64_t offset, uint64_t length) {
  auto buffer = std::make_unique<char[]>(kHashReadPiece);
  Sha256 digest;
  for (uint64_t at = offset, end = offset + length; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
    ssize_t n = ::pread(src.fd, buffer.get(), want, static_cast<off_t>(at));
    if (n <= 0) return {};
    digest.update(buffer.get(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return digest.finishHex();
}

// The whole file's digest of a parted upload, taken by a thread of its own while the parts are
// sent (each sender takes its part's digest itself, so that those run side by side). It reads
// at most `ahead` parts past the part the senders take next: the parts it reads are still in
// the page cache when they are sent, and the file is read from the disk once.
class WholeDigest {
 public:
  WholeDigest(const PutSource& src, uint64_t part_size, int64_t parts, int64_t ahead)
      : src_(src), part_size_(part_size), parts_(parts), ahead_(ahead) {
    if (!digestsOff()) thread_ = std::thread([this] { run(); });
  }
  ~WholeDigest() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The digest, once the whole file is read; empty when it could not be read.
  std::string get() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ || !thread_.joinable(); });
    return digest_;
  }
  // The senders take part `n` next.
  void sendingFrom(int64_t n) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::max(next_, n);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    auto buffer = std::make_unique<char[]>(kHashReadPiece);
    Sha256 whole;
    std::string result;
    for (int64_t n = 1; n <= parts_; ++n) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || n <= next_ + ahead_; });
        if (stopping_) return;
      }
      const uint64_t end = std::min(src_.size, static_cast<uint64_t>(n) * part_size_);
      for (uint64_t at = static_cast<uint64_t>(n - 1) * part_size_; at < end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
        ssize_t got = ::pread(src_.fd, buffer.get(), want, static_cast<off_t>(at));
        if (got <= 0) return finish("");
        whole.update(buffer.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
      }
    }
    finish(whole.finishHex());
  }
  void finish(std::string digest) {
    std::lock_guard lock(mutex_);
    digest_ = std::move(digest);
    done_ = true;
    cv_.notify_all();
  }

  const PutSource& src_;
  const uint64_t part_size_;
  const int64_t parts_;
  const int64_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string digest_;
  bool done_ = false;
  int64_t next_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes a line on standard error, over the progress bar's line when there is one.
void note(const std::string& line) {
  std::fprintf(stderr, "%s%s\n", ::isatty(2) ? "\r\x1b[K" : "", line.c_str());
}

// Why a request failed, in a few words.
std::string failureReason(const HttpResult& r, const PutRequest& req) {
  if (r.status != 0) return refusalText(r);
  if (r.refused) return "connection refused";
  if (r.stalled) return "stalled for " + std::to_string(req.stall_timeout) + " s";
  return r.network_error;
}

// A client for the requests of a put: a transfer in which nothing moves for --stall-timeout
// seconds fails, to be tried again.
struct PutClient : HttpClient {
  explicit PutClient(const PutRequest& req) {
    setStallTimeout(static_cast<long>(req.stall_timeout));
    setCancel(&stopping);
  }
};

// Runs `attempt` (one request, signed by itself, so that no retry meets an expired signature)
// until it is answered with anything but a server failure, or
// --retry-for seconds are over: network failures, stalls and 5xx answers are tried again after
// about 1, 2, 4, then every 8 s (each a random 50-100 % of that, so that parallel senders do not
// come back at the same moment; a service back from a restart is found within seconds), and each
// retry is noted as "<what>: <why>; retrying in N s".
template <typename Attempt>
HttpResult withRetries(const PutRequest& req, const std::string& what, Attempt attempt,
                       bool (*retryable)(const HttpResult&) = nullptr) {
  thread_local std::mt19937 rng(std::random_device{}());
  const auto start = Clock::now();
  for (int i = 0;; ++i) {
    requests_in_flight.fetch_add(1);
    HttpResult r = attempt();
    requests_in_flight.fetch_sub(1);
    if (stopping.load()) return r;
    if (retryable ? !retryable(r) : r.status != 0 && r.status < 500) return r;
    double delay = std::min(8.0, static_cast<double>(1 << std::min(i, 3)));
    delay *= std::uniform_real_distribution<double>(0.5, 1.0)(rng);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed + delay > static_cast<double>(req.retry_for)) return r;
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.0f", std::max(1.0, delay));
    note(what + ": " + failureReason(r, req) + "; retrying in " + wait + " s");
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

// A completion is tried again only when it never reached the service: one that did may have
// merged the upload, and a second would find no upload left.
bool neverArrived(const HttpResult& r) { return r.status == 0 && r.refused; }

// Completes the upload; `sha256` is the whole file's digest.
HttpResult completeUpload(const Settings& s, const PutRequest& req, const std::string& upload_id,
                          const std::string& sha256) {
  PutClient client(req);
  RequestOptions options{.key = req.key, .upload_id = upload_id, .sha256 = sha256};
  return withRetries(
      req, "completion",
      [&] { return client.post(signedUrl(s, options, attemptGrant(Action::kComplete)), ""); },
      neverArrived);
}

int unreadable(const PutRequest& req) {
  reportError("cannot read " + req.file);
  return kUsage;
}

// What a put stored.
struct Stored {
  uint64_t size = 0;
  int64_t parts = 1;
  std::string upload_id = {};  // a parted upload's
  std::string sha256 = {};     // the whole file's, as the service checked it
};

// Tells what a put stored: with --json one object on standard output; else, unless quiet, a
// closing line on standard error (after the progress bar, on a terminal), "stored KEY (SIZE,
// CHECKSUM) in T", whose rate counts only the bytes sent in this run.
void reportStored(const Settings& s, const PutRequest& req, const Stored& stored, uint64_t sent,
                  double seconds) {
  if (s.json) {
    JsonObject o{{"ok", true},
                 {"key", req.key},
                 {"size", static_cast<int64_t>(stored.size)},
                 {"parts", stored.parts}};
    if (!stored.upload_id.empty()) o.emplace_back("uploadId", stored.upload_id);
    if (!stored.sha256.empty()) o.emplace_back("sha256", stored.sha256);
    printJson(std::move(o));
    return;
  }
  if (req.quiet) return;
  const std::string checksum = stored.sha256.empty() ? "" : ", sha256 " + stored.sha256;
  std::fprintf(stderr, "stored %s (%llu bytes%s) in %.2f s (%s/s, %lld part%s)\n", req.key.c_str(),
               static_cast<unsigned long long>(stored.size), checksum.c_str(), seconds,
               humanBytes(seconds > 0 ? sent / seconds : 0).c_str(),
               static_cast<long long>(stored.parts), stored.parts == 1 ? "" : "s");
}

// A file within one part: one single upload.
int putWhole(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  std::string digest = digestsOff() ? "" : rangeDigest(src, 0, src.size);
  if (digest.empty() && !digestsOff()) return unreadable(req);
  Progress progress(src.size, 1, tty);
  PutClient client(req);
  RequestOptions options{.key = req.key, .sha256 = digest};
  HttpResult r = withRetries(req, "upload", [&] {
    progress.sent = 0;
    std::string url = signedUrl(s, options, attemptGrant(Action::kUpload));
    return client.putFile(url, src.fd, 0, src.size, &progress.sent);
  });
  progress.parts_done = 1;
  progress.stop();
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  reportStored(s, req, Stored{.size = src.size, .parts = 1, .sha256 = digest}, src.size,
               progress.seconds());
  return kOk;
}

// The upload id of a parted put: the same for the same key, file (size and modification time)
// and part size, so that a put interrupted anywhere goes on under the same id without its
// journal. Should another file's parts be stored under it, the whole file's digest refuses the
// completion.
std::string derivedUploadId(const PutRequest& req, const PutSource& src) {
  std::string identity = "ferrobin-cli put\n" + req.key + "\n" + std::to_string(src.size) + "\n" +
                         std::to_string(src.mtime_ns) + "\n" + std::to_string(req.part_size);
  return sha256Hex(identity).substr(0, 32);
}

// The journal of this file's upload: the one left by an interrupted run of the same put, or a
// new one. The upload of a journal left by a put of this file under this key that nobody can go
// on with any more (the file or the part size changed since) is aborted.
Journal openJournal(const Settings& s, const PutRequest& req, const PutSource& src) {
  std::string path = journalPath(req.file, req.key);
  auto earlier = readJournal(path);
  const bool same =
      earlier && journalDescribes(*earlier, req.key, src.size, src.mtime_ns, req.part_size);
  if (same && (req.upload_id.empty() || req.upload_id == earlier->upload_id)) return *earlier;
  std::string id = req.upload_id.empty() ? derivedUploadId(req, src) : req.upload_id;
  if (earlier && !same && earlier->key == req.key && earlier->upload_id != id) {
    HttpClient client;
    HttpResult r = abortUpload(client, s, earlier->key, earlier->upload_id);
    if (r.status == 200) {
      std::fprintf(stderr,
                   "aborted the earlier upload %s of %s: the file or the part size changed\n",
                   earlier->upload_id.c_str(), req.file.c_str());
    }
  }
  Journal journal{path, req.key, src.size, src.mtime_ns, req.part_size, id, {}};
  if (!writeJournal(journal)) {
    std::fprintf(stderr, "warning: cannot write the journal %s\n", path.c_str());
  }
  return journal;
}

// Sends the parts not stored yet, from several threads, each with its digest; each
// acknowledged part goes into the journal at once.
class PartSender {
 public:
  PartSender(const Settings& s, const PutRequest& req, const PutSource& src, const Journal& journal,
             const std::set<int64_t>& stored, WholeDigest& whole, Progress& progress)
      : settings_(s),
        req_(req),
        src_(src),
        journal_(journal),
        stored_(stored),
        whole_(whole),
        progress_(progress),
        parts_(static_cast<int64_t>((src.size + req.part_size - 1) / req.part_size)),
        stop_after_(exitAfterParts()) {}

  // Sends every missing part; kOk, or the first failure's status.
  int run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, req_.parallel); ++i) threads.emplace_back([this] { work(); });
    for (auto& t : threads) t.join();
    return failure_;
  }
  const std::string& failureText() const { return failure_text_; }
  // The HTTP status of the refusal that stopped the sending, if one did.
  int refusalStatus() const { return refusal_status_; }

 private:
  // One sending thread: takes the next missing part until none is left or a part failed.
  void work() {
    PutClient client(req_);
    while (auto part = nextPart()) {
      if (!record(*part, send(client, *part))) return;
    }
  }

  std::optional<int64_t> nextPart() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (next_ <= parts_ && stored_.count(next_)) ++next_;
    whole_.sendingFrom(next_);
    if (next_ > parts_ || failure_ != kOk) return std::nullopt;
    return next_++;
  }

  // Sends one part, trying again a few times on network and server failures.
  HttpResult send(HttpClient& client, int64_t part) {
    uint64_t offset = static_cast<uint64_t>(part - 1) * req_.part_size;
    uint64_t length = std::min<uint64_t>(req_.part_size, src_.size - offset);
    RequestOptions options{.key = req_.key,
                           .upload_id = journal_.upload_id,
                           .part = part,
                           .sha256 = digestsOff() ? "" : rangeDigest(src_, offset, length),
                           .size = static_cast<int64_t>(src_.size)};
    if (options.sha256.empty() && !digestsOff()) {
      HttpResult unread;
      unread.status = -1;  // the file could not be read
      return unread;
    }
    return withRetries(req_, "part " + std::to_string(part), [&] {
      std::string url = signedUrl(settings_, options, attemptGrant(Action::kUpload));
      HttpResult r =
          client.putFile(url, src_.fd, static_cast<off_t>(offset), length, &progress_.sent);
      if (r.status >= 500) progress_.sent -= length;
      return r;
    });
  }

  // Records a part's answer; false when sending should stop.
  bool record(int64_t part, const HttpResult& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.status == 200) {
      appendDone(journal_.path, part);
      progress_.parts_done++;
      if (stop_after_ >= 0 && ++acknowledged_ >= stop_after_) std::_Exit(130);
      return true;
    }
    if (failure_ == kOk) {
      failure_ = r.status == 0 ? kNetwork : r.status < 0 ? kUsage : kRefused;
      refusal_status_ = r.status;
      failure_text_ = r.status == 0
                          ? "cannot reach " + serviceRoot(settings_) + ": " + r.network_error
                      : r.status < 0 ? "cannot read " + req_.file
                                     : refusalReport(settings_, r);
    }
    return false;
  }

  const Settings& settings_;
  const PutRequest& req_;
  const PutSource& src_;
  const Journal& journal_;
  const std::set<int64_t>& stored_;
  WholeDigest& whole_;
  Progress& progress_;
  const int64_t parts_;
  const int stop_after_;
  std::mutex mutex_;
  int64_t next_ = 1;
  int acknowledged_ = 0;
  int failure_ = kOk;
  int refusal_status_ = 0;
  std::string failure_text_;
};

// A 413 is final: the service takes no file this large, however often it is sent. Removes what
// was sent of the upload (and the journal that would resume it) and says so; when the removal
// fails, prints the command that does it.
void abortTooLarge(const Settings& s, const std::string& key, const std::string& upload_id,
                   const std::string& journal_path = "") {
  HttpClient client;
  HttpResult r = abortUpload(client, s, key, upload_id);
  if (r.status == 200 || r.status == 404) {
    if (!journal_path.empty()) ::unlink(journal_path.c_str());
    std::fprintf(stderr,
                 "the service takes no file this large: what was sent of upload %s is removed\n",
                 upload_id.c_str());
    return;
  }
  std::fprintf(stderr,
               "the service takes no file this large; remove what was sent of upload %s with\n"
               "  ferrobin-cli abort %s --upload-id %s\n",
               upload_id.c_str(), key.c_str(), upload_id.c_str());
}

// The parts of this put the service holds already, whole: asked of the service, which also knows
// of parts this machine never sent and forgets parts its cleaner removed; from the journal only
// when the service cannot list them. Nothing when the service cannot be reached or refuses the
// signature (`failure` is its answer): every part would meet the same.
std::optional<std::set<int64_t>> storedParts(const Settings& s, const PutRequest& req,
                                             const PutSource& src, const Journal& journal,
                                             int64_t parts, HttpResult& failure) {
  PutClient client(req);
  StoredParts listed;
  withRetries(req, "listing the stored parts", [&] {
    listed = listStoredParts(client, s, req.key, journal.upload_id);
    return listed.answer;
  });
  if (listed.answer.status == 0 || listed.answer.status == 403) {
    failure = listed.answer;
    return std::nullopt;
  }
  if (!listed.known) return journal.done;
  std::set<int64_t> stored;
  for (auto [n, size] : listed.sizes) {
    if (n < 1 || n > parts) continue;
    uint64_t expected = std::min<uint64_t>(req.part_size, src.size - (n - 1) * req.part_size);
    if (size == expected) stored.insert(n);
  }
  return stored;
}

void tellHowToAbort(const PutRequest& req, const Journal& journal) {
  std::fprintf(stderr,
               "the parts stay on the service: send the file again with the same command, or "
               "remove them with\n  ferrobin-cli put %s %s --abort\n",
               req.file.c_str(), req.key.c_str());
  std::fprintf(stderr, "or, from anywhere: ferrobin-cli abort %s --upload-id %s\n", req.key.c_str(),
               journal.upload_id.c_str());
}

// A parted upload: the missing parts, then the completion; resumable.
int putParts(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  Journal journal = openJournal(s, req, src);
  interruption::setText("interrupted: upload " + journal.upload_id +
                        " stays on the service: run the same command again to resume\n");
  const int64_t parts = static_cast<int64_t>((src.size + req.part_size - 1) / req.part_size);
  HttpResult failure;
  auto stored = storedParts(s, req, src, journal, parts, failure);
  if (!stored)
    return failure.status == 0 ? reportNetworkFailure(s, failure) : reportRefusal(s, failure);
  uint64_t already = 0;
  for (int64_t n : *stored) {
    already += std::min<uint64_t>(req.part_size, src.size - (n - 1) * req.part_size);
  }
  if (!stored->empty() && !req.quiet) {
    std::fprintf(stderr, "resuming upload %s: %zu of %lld parts already stored (%s)\n",
                 journal.upload_id.c_str(), stored->size(), static_cast<long long>(parts),
                 humanBytes(static_cast<double>(already)).c_str());
  }
  Progress progress(src.size, static_cast<int>(parts), tty, already,
                    static_cast<int>(stored->size()));
  WholeDigest digest(src, req.part_size, parts, std::max(2, req.parallel) + 1);
  PartSender sender(s, req, src, journal, *stored, digest, progress);
  if (int failure = sender.run(); failure != kOk) {
    progress.stop();
    reportError(sender.failureText());
    if (failure == kNetwork) {
      std::fprintf(stderr, "upload %s stays on the service: run the same command again to resume\n",
                   journal.upload_id.c_str());
    }
    if (sender.refusalStatus() == 413) abortTooLarge(s, req.key, journal.upload_id, journal.path);
    return failure;
  }
  std::string whole = digest.get();
  if (whole.empty() && !digestsOff()) {
    progress.stop();
    return unreadable(req);
  }
  HttpResult r = completeUpload(s, req, journal.upload_id, whole);
  progress.stop();
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) {
    reportRefusal(s, r);
    if (r.status == 413) {
      abortTooLarge(s, req.key, journal.upload_id, journal.path);
    } else if (r.status == 400) {
      tellHowToAbort(req, journal);
    }
    return kRefused;
  }
  ::unlink(journal.path.c_str());
  reportStored(
      s, req,
      Stored{.size = src.size, .parts = parts, .upload_id = journal.upload_id, .sha256 = whole},
      progress.sent, progress.seconds());
  return kOk;
}

// put --abort: removes what an interrupted put of this file left on the service.
int abortPut(const Settings& s, const PutRequest& req, const PutSource& src) {
  std::string path = journalPath(req.file, req.key);
  auto journal = readJournal(path);
  if (journal && journal->key != req.key) journal.reset();  // another key's upload
  std::string id = !req.upload_id.empty() ? req.upload_id
                   : journal              ? journal->upload_id
                                          : derivedUploadId(req, src);
  int status = runAbort(s, req.key, id);
  if (status == kOk) ::unlink(path.c_str());
  return status;
}

// Reads up to `size` bytes of the stream `fd`; fewer only where it ends. -1 on a read error.
int64_t readFull(int fd, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(filled);
}

std::string randomUploadId() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

// A part of a stream, read and waiting to be sent.
struct StreamPart {
  int64_t number = 0;
  std::unique_ptr<char[]> data;
  uint64_t size = 0;
  std::string sha256;
};

// Sends the parts of a stream as the reader hands them over, from several threads. At most
// `slots` parts are held at once: the reader waits for a sent part's buffer before reading on.
class StreamSender {
 public:
  StreamSender(const Settings& s, const PutRequest& req, std::string upload_id)
      : settings_(s), req_(req), upload_id_(std::move(upload_id)) {
    for (int i = 0; i < std::max(1, req.parallel); ++i) threads_.emplace_back([this] { work(); });
  }
  ~StreamSender() { finish(); }

  // A buffer for the next part; waits while every slot is taken. Null when sending failed.
  std::unique_ptr<char[]> buffer() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty() || allocated_ < slots() || failed(); });
    if (failed()) return nullptr;
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    ++allocated_;
    return std::make_unique<char[]>(req_.part_size);
  }
  void send(StreamPart part) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(part));
    }
    cv_.notify_all();
  }
  // Waits until every part handed over is sent or sending failed; kOk or the failure's status.
  int finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return failure_;
  }
  const std::string& failureText() const { return failure_text_; }
  uint64_t sent() const { return sent_.load(); }

 private:
  size_t slots() const { return static_cast<size_t>(std::max(2, req_.parallel)); }
  bool failed() const { return failure_ != kOk; }

  void work() {
    PutClient client(req_);
    while (true) {
      StreamPart part;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || ended_ || failed(); });
        if (queue_.empty() || failed()) return;
        part = std::move(queue_.front());
        queue_.pop_front();
      }
      RequestOptions options{
          .key = req_.key, .upload_id = upload_id_, .part = part.number, .sha256 = part.sha256};
      HttpResult r = withRetries(req_, "part " + std::to_string(part.number), [&] {
        std::string url = signedUrl(settings_, options, attemptGrant(Action::kUpload));
        return client.putData(url, part.data.get(), part.size, nullptr);
      });
      std::lock_guard lock(mutex_);
      if (r.status == 200) {
        sent_ += part.size;
        free_.push_back(std::move(part.data));
      } else if (!failed()) {
        failure_ = r.status == 0 ? kNetwork : kRefused;
        failure_text_ = r.status == 0
                            ? "cannot reach " + serviceRoot(settings_) + ": " + r.network_error
                            : refusalReport(settings_, r);
      }
      cv_.notify_all();
    }
  }

  const Settings& settings_;
  const PutRequest& req_;
  const std::string upload_id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StreamPart> queue_;
  std::vector<std::unique_ptr<char[]>> free_;
  size_t allocated_ = 0;
  bool ended_ = false;
  int failure_ = kOk;
  std::string failure_text_;
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// A stream within one part: one single upload from memory.
int putStreamWhole(const Settings& s, const PutRequest& req, const char* data, uint64_t size) {
  const std::string digest = digestsOff() ? "" : sha256Hex({data, size});
  RequestOptions options{.key = req.key, .sha256 = digest};
  PutClient client(req);
  auto start = Clock::now();
  HttpResult r = withRetries(req, "upload", [&] {
    return client.putData(signedUrl(s, options, attemptGrant(Action::kUpload)), data, size,
                          nullptr);
  });
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  reportStored(s, req, Stored{.size = size, .parts = 1, .sha256 = digest}, size,
               std::chrono::duration<double>(Clock::now() - start).count());
  return kOk;
}

// A stream (standard input, a pipe, a character device) is read once: it cannot resume, and what
// was sent of it is aborted when the put fails. Within one part it goes as a single upload;
// longer, as parts of --part-size sent as they fill, at most --parallel (at least two) of them in
// memory at once.
int putStream(const Settings& s, const PutRequest& req, int fd) {
  auto first = std::make_unique<char[]>(req.part_size);
  int64_t first_size = readFull(fd, first.get(), req.part_size);
  if (first_size < 0) return unreadable(req);
  if (static_cast<uint64_t>(first_size) < req.part_size) {
    return putStreamWhole(s, req, first.get(), static_cast<uint64_t>(first_size));
  }
  auto second = std::make_unique<char[]>(req.part_size);
  int64_t second_size = readFull(fd, second.get(), req.part_size);
  if (second_size < 0) return unreadable(req);
  if (second_size == 0) return putStreamWhole(s, req, first.get(), req.part_size);

  const std::string upload_id = randomUploadId();
  static std::string announced;
  announced = upload_id;
  stream_upload_id.store(&announced);
  std::string whole_digest;
  auto start = Clock::now();
  Sha256 whole;
  auto hand_over = [&](StreamSender& sender, int64_t n, std::unique_ptr<char[]> data,
                       uint64_t size) {
    StreamPart part{n, std::move(data), size, ""};
    if (!digestsOff()) {
      whole.update(part.data.get(), size);
      part.sha256 = sha256Hex({part.data.get(), size});
    }
    sender.send(std::move(part));
  };
  int status = kOk;
  int64_t parts = 2;
  uint64_t total = req.part_size + static_cast<uint64_t>(second_size);
  bool unread = false;
  {
    StreamSender sender(s, req, upload_id);
    hand_over(sender, 1, std::move(first), req.part_size);
    bool more = static_cast<uint64_t>(second_size) == req.part_size;
    hand_over(sender, 2, std::move(second), static_cast<uint64_t>(second_size));
    while (more) {
      auto buffer = sender.buffer();
      if (!buffer) break;
      int64_t n = readFull(fd, buffer.get(), req.part_size);
      if (n < 0) {
        unread = true;
        break;
      }
      if (n == 0) break;
      more = static_cast<uint64_t>(n) == req.part_size;
      total += static_cast<uint64_t>(n);
      hand_over(sender, ++parts, std::move(buffer), static_cast<uint64_t>(n));
    }
    status = sender.finish();
    holdWhileStopping();
    if (status != kOk) reportError(sender.failureText());
  }
  if (status == kOk && unread) status = unreadable(req);
  if (status == kOk) {
    whole_digest = digestsOff() ? "" : whole.finishHex();
    HttpResult r = completeUpload(s, req, upload_id, whole_digest);
    if (r.status == 0) {
      status = reportNetworkFailure(s, r);
    } else if (r.status == 413) {
      reportRefusal(s, r);
      abortTooLarge(s, req.key, upload_id);
      return kRefused;
    } else if (r.status != 200) {
      status = reportRefusal(s, r);
    }
  }
  if (status != kOk) {
    holdWhileStopping();
    HttpClient client;
    abortUpload(client, s, req.key, upload_id);
    std::fprintf(stderr,
                 "a stream cannot be read again, so this upload cannot resume: what was "
                 "sent of upload %s is removed\n",
                 upload_id.c_str());
    return status;
  }
  reportStored(
      s, req, Stored{.size = total, .parts = parts, .upload_id = upload_id, .sha256 = whole_digest},
      total, std::chrono::duration<double>(Clock::now() - start).count());
  return kOk;
}
// Ctrl-C. A file's put ends at once: running it again goes on where it stopped. A stream cannot
// be sent again, so its upload is removed first, by a thread of its own: the transfers under way
// are stopped (so that no part lands after the removal), then the upload is aborted. A second
// Ctrl-C ends the put at once.
namespace interruption {

// What Ctrl-C writes before the put ends with status 130: replaced whole (the old text is never
// freed, the handler may be reading it) once the upload's id is known.
std::atomic<const std::string*> text{nullptr};
std::atomic<int> presses{0};
int wake[2] = {-1, -1};  // the handler wakes the stream's remover through it
const Settings* settings = nullptr;
std::string key;

void setText(const std::string& message) {
  static std::deque<std::string> texts;  // each stays where it is: the handler may be reading it
  texts.push_back((::isatty(2) ? "\r\x1b[K" : "") + message);
  text.store(&texts.back());
}

extern "C" void onInterrupt(int) {
  if (presses.fetch_add(1) == 0 && wake[1] >= 0) {
    stopping.store(true);
    (void)!::write(wake[1], "x", 1);
    return;
  }
  const std::string* t = text.load();
  if (t) (void)!::write(2, t->data(), t->size());
  ::_exit(130);
}

// The stream's remover: waits for Ctrl-C, stops the transfers, aborts the upload, ends the put.
void removeStreamOnInterrupt() {
  char c;
  while (::read(wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  const std::string* id = stream_upload_id.load();
  if (!id) {  // nothing stored in parts yet; a single upload under way stores nothing when cut
    const std::string* t = text.load();
    if (t) (void)!::write(2, t->data(), t->size());
    ::_exit(130);
  }
  std::fprintf(stderr,
               "%sinterrupted: removing what was sent of upload %s (Ctrl-C again to leave it)\n",
               ::isatty(2) ? "\r\x1b[K" : "", id->c_str());
  for (int i = 0; i < 500 && requests_in_flight.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HttpClient client;
  HttpResult r = abortUpload(client, *settings, key, *id);
  if (r.status == 200 || r.status == 404) {
    std::fprintf(stderr, "interrupted: what was sent of upload %s is removed\n", id->c_str());
  } else {
    std::fprintf(stderr,
                 "interrupted: upload %s could not be removed; remove it with\n"
                 "  ferrobin-cli abort %s --upload-id %s\n",
                 id->c_str(), key.c_str(), id->c_str());
  }
  std::fflush(stderr);
  ::_exit(130);
}

}  // namespace interruption

// Catches Ctrl-C for a put of a file, or of a stream (`stream`).
void catchInterrupt(const Settings& s, const PutRequest& req, bool stream) {
  interruption::setText(stream ? "interrupted: a stream cannot be read again, so this upload "
                                 "cannot resume\n"
                               : "interrupted: run the same command again to resume\n");
  if (stream && ::pipe2(interruption::wake, O_CLOEXEC) == 0) {
    interruption::settings = &s;
    interruption::key = req.key;
    std::thread(interruption::removeStreamOnInterrupt).detach();
  }
  struct sigaction action {};
  action.sa_handler = interruption::onInterrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

namespace {

// put, its result told by the caller when it failed.
int putFrom(const Settings& s, const PutRequest& req) {
  // "-" is standard input.
  int fd = req.file == "-" ? 0 : ::open(req.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportError("cannot open " + req.file + ": " + std::strerror(errno));
    return kUsage;
  }
  struct stat st;
  ::fstat(fd, &st);
  if (!S_ISREG(st.st_mode)) {
    int status = kUsage;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      if (!req.abort) catchInterrupt(s, req, true);
      status = req.abort ? kUsage : putStream(s, req, fd);
      if (req.abort) reportError("--abort needs a regular file");
    } else {
      reportError(req.file + " is neither a regular file nor a stream");
    }
    if (fd != 0) ::close(fd);
    return status;
  }
  PutSource src{fd, static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  const bool tty = ::isatty(2) && !req.quiet;
  if (!req.abort) catchInterrupt(s, req, false);
  int status = req.abort                   ? abortPut(s, req, src)
               : src.size <= req.part_size ? putWhole(s, req, src, tty)
                                           : putParts(s, req, src, tty);
  ::close(fd);
  return status;
}

}  // namespace

int runPut(const Settings& s, const PutRequest& request) {
  PutRequest req = request;
  if (s.json) req.quiet = true;  // standard error keeps only what went wrong
  int status = putFrom(s, req);
  if (status != kOk && s.json && !req.abort) {
    JsonObject failed{{"ok", false}, {"key", req.key}, {"exit", status}};
    if (!lastError().empty()) failed.emplace_back("error", lastError());
    printJson(std::move(failed));
  }
  return status;
}

}  // namespace ferrobin::cli
