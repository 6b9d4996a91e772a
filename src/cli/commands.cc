#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "admission/signature.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "cli/answer.h"
#include "cli/http_client.h"
#include "cli/journal.h"

namespace ferrobin::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The envelope's message with the status, or the raw body when it is no envelope.
std::string refusalText(const HttpResult& r) {
  boost::json::value answer = parseAnswer(r.body);
  std::string message = memberOf(answer, "message") ? memberText(answer, "message") : r.body;
  return message + " (HTTP " + std::to_string(r.status) + ")";
}

int networkFailure(const std::string& url, const HttpResult& r) {
  std::fprintf(stderr, "error: cannot reach %s: %s\n", url.c_str(), r.network_error.c_str());
  return kNetwork;
}

std::string randomId() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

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

// Shows bytes done, rate, time left and parts done on a terminal, several times a second.
class Progress {
 public:
  Progress(uint64_t total, int parts, bool enabled)
      : total_(total), parts_(parts), enabled_(enabled), start_(Clock::now()) {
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
  std::atomic<uint64_t> sent{0};
  std::atomic<int> parts_done{0};
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped_; })) draw();
  }
  void draw() {
    uint64_t done = std::min<uint64_t>(sent.load(), total_);
    double s = std::max(seconds(), 1e-3);
    double rate = done / s;
    double fraction = total_ ? static_cast<double>(done) / total_ : 1.0;
    int width = 24, filled = static_cast<int>(fraction * width);
    std::string bar(filled, '#');
    bar.resize(width, ' ');
    std::string eta =
        rate > 0 ? std::to_string(static_cast<int>((total_ - done) / rate)) + "s" : "?";
    std::fprintf(stderr, "\r[%s] %3d%% %s / %s  %s/s  ETA %s  parts %d/%d   ", bar.c_str(),
                 static_cast<int>(fraction * 100), humanBytes(done).c_str(),
                 humanBytes(total_).c_str(), humanBytes(rate).c_str(), eta.c_str(),
                 parts_done.load(), parts_);
  }
  uint64_t total_;
  int parts_;
  bool enabled_;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// A test seam: exit abruptly after this many acknowledged parts, as if killed.
int exitAfterParts() {
  const char* v = std::getenv("FERROBIN_CLI_EXIT_AFTER_PARTS");
  return v ? std::atoi(v) : -1;
}

}  // namespace

std::string optionsText(const std::string& key, const std::string& upload_id, int64_t part,
                        const std::string& content_type, const Grant& grant) {
  JsonObject o;
  if (!key.empty()) o.emplace_back("Key", key);
  if (!upload_id.empty()) o.emplace_back("UploadId", upload_id);
  if (part != 0) o.emplace_back("PartNumber", part);
  if (!content_type.empty()) o.emplace_back("ContentType", content_type);
  if (grant.expires != 0) o.emplace_back("Expires", grant.expires);
  if (!grant.action.empty()) o.emplace_back("Action", grant.action);
  if (!grant.body_sha256.empty()) o.emplace_back("BodySha256", grant.body_sha256);
  return encodeJson(Json(std::move(o)));
}

Grant grantFor(std::string action, int64_t lifetime_seconds) {
  return Grant{static_cast<int64_t>(std::time(nullptr)) + lifetime_seconds, std::move(action), ""};
}

std::optional<int64_t> parseLifetime(std::string_view text) {
  static constexpr std::pair<char, int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  int64_t unit = 1;
  for (auto [suffix, seconds] : kUnits) {
    if (!text.empty() && text.back() == suffix) {
      unit = seconds;
      text.remove_suffix(1);
      break;
    }
  }
  auto n = parseInt64(text);
  if (!n || *n <= 0 || *n > INT64_MAX / unit / 2) return std::nullopt;
  return *n * unit;
}

int runSign(const Settings& s, const SignRequest& r) {
  auto lifetime = parseLifetime(r.expires);
  if (!lifetime) {
    std::fprintf(stderr, "error: --expires takes a lifetime such as 900, 10m, 2h or 7d\n");
    return kUsage;
  }
  std::string action = r.action;
  if (action.empty()) action = r.url_for == "put" || r.url_for.empty() ? "upload" : r.url_for;
  Grant grant = grantFor(action, *lifetime);
  if (!r.body_file.empty()) {
    std::ifstream in(r.body_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "error: cannot read %s\n", r.body_file.c_str());
      return kUsage;
    }
    std::stringstream body;
    body << in.rdbuf();
    grant.body_sha256 = sha256Hex(body.str());
  }
  std::string query =
      signedQuery(s.api_key, optionsText(r.key, r.upload_id, r.part, r.content_type, grant));
  if (r.url_for.empty()) {
    std::printf("%s\n", query.c_str());
    return kOk;
  }
  std::string path = r.url_for == "put"        ? "/upload"
                     : r.url_for == "complete" ? "/upload/complete"
                                               : "/upload/delete";
  std::printf("%s%s?%s\n", trimSlash(s.url).c_str(), path.c_str(), query.c_str());
  return kOk;
}

int runHealth(const Settings& s) {
  HttpClient client;
  std::string url = trimSlash(s.url) + "/health";
  HttpResult r = client.get(url);
  if (r.status == 0) return networkFailure(url, r);
  std::printf("%s\n", r.body.c_str());
  return r.status == 200 ? kOk : kRefused;
}

int runRemove(const Settings& s, const std::vector<std::string>& keys) {
  JsonArray list;
  for (const auto& k : keys) list.emplace_back(k);
  std::string body = encodeJson(Json(JsonObject{{"keys", std::move(list)}}));
  Grant grant = grantFor("delete");
  grant.body_sha256 = sha256Hex(body);
  std::string url = trimSlash(s.url) + "/upload/delete?" +
                    signedQuery(s.api_key, optionsText("", "", 0, "", grant));
  HttpClient client;
  HttpResult r = client.post(url, body);
  if (r.status == 0) return networkFailure(trimSlash(s.url), r);
  if (r.status != 200) {
    std::fprintf(stderr, "error: %s\n", refusalText(r).c_str());
    return kRefused;
  }
  boost::json::value answer = parseAnswer(r.body);
  const boost::json::value* data = memberOf(answer, "data");
  if (!data) {
    std::fprintf(stderr, "error: unexpected answer: %s\n", r.body.c_str());
    return kRefused;
  }
  bool all = true;
  if (const auto* deleted = memberOf(*data, "deleted"); deleted && deleted->is_array()) {
    for (const auto& k : deleted->as_array()) {
      if (k.is_string()) std::printf("deleted: %s\n", k.as_string().c_str());
    }
  }
  if (const auto* failed = memberOf(*data, "failed"); failed && failed->is_array()) {
    for (const auto& f : failed->as_array()) {
      all = false;
      std::string key = memberText(f, "key"), reason = memberText(f, "reason");
      std::printf("failed: %s: %s\n", key.empty() ? "?" : key.c_str(),
                  reason.empty() ? "?" : reason.c_str());
    }
  }
  return all ? kOk : kRefused;
}

namespace {

// The file being put, open for reading.
struct PutSource {
  int fd = -1;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

int answerRefused(const HttpResult& r) {
  std::fprintf(stderr, "error: %s\n", refusalText(r).c_str());
  return kRefused;
}

void printSummary(const PutRequest& req, uint64_t size, double seconds, int parts) {
  std::fprintf(stderr, "uploaded %s: %llu bytes in %.2f s (%s/s), %d part%s\n", req.key.c_str(),
               static_cast<unsigned long long>(size), seconds,
               humanBytes(seconds > 0 ? size / seconds : 0).c_str(), parts, parts == 1 ? "" : "s");
}

// A file within one part: one single upload.
int putWhole(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  Progress progress(src.size, 1, tty);
  HttpClient client;
  std::string url = trimSlash(s.url) + "/upload?" +
                    signedQuery(s.api_key, optionsText(req.key, "", 0, "", grantFor("upload")));
  HttpResult r = client.putFile(url, src.fd, 0, src.size, &progress.sent);
  progress.parts_done = 1;
  progress.stop();
  if (r.status == 0) return networkFailure(trimSlash(s.url), r);
  if (r.status != 200) return answerRefused(r);
  if (!req.quiet && !tty) printSummary(req, src.size, progress.seconds(), 1);
  return kOk;
}

// The journal of this file's upload: the one left by an interrupted run of the same put, or a
// new one with a fresh upload id.
Journal openJournal(const PutRequest& req, const PutSource& src) {
  std::string path = journalPath(req.file);
  if (auto j = loadJournal(path, req.key, src.size, src.mtime_ns, req.part_size)) return *j;
  Journal journal{path, req.key, src.size, src.mtime_ns, req.part_size, randomId(), {}};
  if (!writeJournal(journal)) {
    std::fprintf(stderr, "warning: cannot write the journal %s: the upload cannot resume\n",
                 path.c_str());
  }
  return journal;
}

// Sends the parts the journal does not hold yet, from several threads; each acknowledged part
// goes into the journal at once.
class PartSender {
 public:
  PartSender(const Settings& s, const PutRequest& req, const PutSource& src, const Journal& journal,
             Progress& progress)
      : settings_(s),
        req_(req),
        src_(src),
        journal_(journal),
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

 private:
  // One sending thread: takes the next missing part until none is left or a part failed.
  void work() {
    HttpClient client;
    while (auto part = nextPart()) {
      if (!record(*part, send(client, *part))) return;
    }
  }

  std::optional<int64_t> nextPart() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (next_ <= parts_ && journal_.done.count(next_)) ++next_;
    if (next_ > parts_ || failure_ != kOk) return std::nullopt;
    return next_++;
  }

  // Sends one part, trying again a few times on network and server failures.
  HttpResult send(HttpClient& client, int64_t part) {
    uint64_t offset = static_cast<uint64_t>(part - 1) * req_.part_size;
    uint64_t length = std::min<uint64_t>(req_.part_size, src_.size - offset);
    std::string url = trimSlash(settings_.url) + "/upload?" +
                      signedQuery(settings_.api_key, optionsText(req_.key, journal_.upload_id, part,
                                                                 "", grantFor("upload")));
    HttpResult r;
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(250 << (attempt - 1)));
      r = client.putFile(url, src_.fd, static_cast<off_t>(offset), length, &progress_.sent);
      if (r.status != 0 && r.status < 500) break;  // answered, and not a server failure
      if (r.status >= 500) progress_.sent -= length;
    }
    return r;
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
      failure_ = r.status == 0 ? kNetwork : kRefused;
      failure_text_ = r.status == 0
                          ? "cannot reach " + trimSlash(settings_.url) + ": " + r.network_error
                          : refusalText(r);
    }
    return false;
  }

  const Settings& settings_;
  const PutRequest& req_;
  const PutSource& src_;
  const Journal& journal_;
  Progress& progress_;
  const int64_t parts_;
  const int stop_after_;
  std::mutex mutex_;
  int64_t next_ = 1;
  int acknowledged_ = 0;
  int failure_ = kOk;
  std::string failure_text_;
};

// A parted upload: the missing parts, then the completion; resumable through the journal.
int putParts(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  Journal journal = openJournal(req, src);
  const int64_t parts = static_cast<int64_t>((src.size + req.part_size - 1) / req.part_size);
  Progress progress(src.size, static_cast<int>(parts), tty);
  for (int64_t n : journal.done) {
    if (n >= 1 && n <= parts) {
      progress.sent += std::min<uint64_t>(req.part_size, src.size - (n - 1) * req.part_size);
      progress.parts_done++;
    }
  }
  PartSender sender(s, req, src, journal, progress);
  if (int failure = sender.run(); failure != kOk) {
    progress.stop();
    std::fprintf(stderr, "error: %s\n", sender.failureText().c_str());
    if (failure == kNetwork) std::fprintf(stderr, "run the same command again to resume\n");
    return failure;
  }
  HttpClient client;
  std::string url =
      trimSlash(s.url) + "/upload/complete?" +
      signedQuery(s.api_key, optionsText(req.key, journal.upload_id, 0, "", grantFor("complete")));
  HttpResult r = client.post(url, "");
  progress.stop();
  if (r.status == 0) return networkFailure(trimSlash(s.url), r);
  if (r.status != 200) return answerRefused(r);
  ::unlink(journal.path.c_str());
  if (!req.quiet && !tty) printSummary(req, src.size, progress.seconds(), static_cast<int>(parts));
  return kOk;
}

}  // namespace

int runPut(const Settings& s, const PutRequest& req) {
  int fd = ::open(req.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "error: cannot open %s: %s\n", req.file.c_str(), std::strerror(errno));
    return kUsage;
  }
  struct stat st;
  ::fstat(fd, &st);
  PutSource src{fd, static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  const bool tty = ::isatty(2) && !req.quiet;
  int status = src.size <= req.part_size ? putWhole(s, req, src, tty) : putParts(s, req, src, tty);
  ::close(fd);
  return status;
}

}  // namespace ferrobin::cli
