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
#include <mutex>
#include <random>
#include <thread>

#include "admission/signature.h"
#include "base/json_writer.h"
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
                        const std::string& content_type) {
  JsonObject o{{"Key", key}};
  if (!upload_id.empty()) o.emplace_back("UploadId", upload_id);
  if (part != 0) o.emplace_back("PartNumber", part);
  if (!content_type.empty()) o.emplace_back("ContentType", content_type);
  return encodeJson(Json(std::move(o)));
}

int runSign(const Settings& s, const SignRequest& r) {
  std::string query =
      signedQuery(s.api_key, optionsText(r.key, r.upload_id, r.part, r.content_type));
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
  std::string url = trimSlash(s.url) + "/upload/delete?" + signedQuery(s.api_key, "{}");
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

int runPut(const Settings& s, const PutRequest& req) {
  int fd = ::open(req.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "error: cannot open %s: %s\n", req.file.c_str(), std::strerror(errno));
    return kUsage;
  }
  struct stat st;
  ::fstat(fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string base = trimSlash(s.url);
  const bool tty = ::isatty(2) && !req.quiet;

  auto summary = [&](double seconds, int parts) {
    if (req.quiet || tty) return;
    std::fprintf(stderr, "uploaded %s: %llu bytes in %.2f s (%s/s), %d part%s\n", req.key.c_str(),
                 static_cast<unsigned long long>(size), seconds,
                 humanBytes(seconds > 0 ? size / seconds : 0).c_str(), parts,
                 parts == 1 ? "" : "s");
  };

  if (size <= req.part_size) {
    Progress progress(size, 1, tty);
    HttpClient client;
    std::string url = base + "/upload?" + signedQuery(s.api_key, optionsText(req.key, "", 0, ""));
    HttpResult r = client.putFile(url, fd, 0, size, &progress.sent);
    progress.parts_done = 1;
    progress.stop();
    ::close(fd);
    if (r.status == 0) return networkFailure(base, r);
    if (r.status != 200) {
      std::fprintf(stderr, "error: %s\n", refusalText(r).c_str());
      return kRefused;
    }
    summary(progress.seconds(), 1);
    return kOk;
  }

  // Parted upload, resumable through the journal.
  const int64_t parts = static_cast<int64_t>((size + req.part_size - 1) / req.part_size);
  const int64_t mtime =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string jpath = journalPath(req.file);
  Journal journal;
  if (auto j = loadJournal(jpath, req.key, size, mtime, req.part_size)) {
    journal = *j;
  } else {
    journal = Journal{jpath, req.key, size, mtime, req.part_size, randomId(), {}};
    if (!writeJournal(journal)) {
      std::fprintf(stderr, "warning: cannot write the journal %s: the upload cannot resume\n",
                   jpath.c_str());
    }
  }

  Progress progress(size, static_cast<int>(parts), tty);
  for (int64_t n : journal.done) {
    if (n >= 1 && n <= parts) {
      progress.sent += std::min<uint64_t>(req.part_size, size - (n - 1) * req.part_size);
      progress.parts_done++;
    }
  }
  std::mutex mutex;
  int64_t next = 1;
  int failure = kOk;
  std::string failure_text;
  const int stop_after = exitAfterParts();
  std::atomic<int> acknowledged{0};
  auto worker = [&] {
    HttpClient client;
    while (true) {
      int64_t part;
      {
        std::lock_guard<std::mutex> lock(mutex);
        while (next <= parts && journal.done.count(next)) ++next;
        if (next > parts || failure != kOk) return;
        part = next++;
      }
      uint64_t offset = static_cast<uint64_t>(part - 1) * req.part_size;
      uint64_t length = std::min<uint64_t>(req.part_size, size - offset);
      std::string url = base + "/upload?" +
                        signedQuery(s.api_key, optionsText(req.key, journal.upload_id, part, ""));
      HttpResult r;
      for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(250 << (attempt - 1)));
        r = client.putFile(url, fd, static_cast<off_t>(offset), length, &progress.sent);
        if (r.status != 0 && r.status < 500) break;  // answered, and not a server failure
        if (r.status >= 500) progress.sent -= length;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (r.status == 200) {
        appendDone(jpath, part);
        progress.parts_done++;
        if (stop_after >= 0 && ++acknowledged >= stop_after) std::_Exit(130);
        continue;
      }
      if (failure == kOk) {
        failure = r.status == 0 ? kNetwork : kRefused;
        failure_text =
            r.status == 0 ? "cannot reach " + base + ": " + r.network_error : refusalText(r);
      }
      return;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < std::max(1, req.parallel); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  ::close(fd);
  if (failure != kOk) {
    progress.stop();
    std::fprintf(stderr, "error: %s\n", failure_text.c_str());
    if (failure == kNetwork) std::fprintf(stderr, "run the same command again to resume\n");
    return failure;
  }
  HttpClient client;
  std::string url = base + "/upload/complete?" +
                    signedQuery(s.api_key, optionsText(req.key, journal.upload_id, 0, ""));
  HttpResult r = client.post(url, "");
  progress.stop();
  if (r.status == 0) return networkFailure(base, r);
  if (r.status != 200) {
    std::fprintf(stderr, "error: %s\n", refusalText(r).c_str());
    return kRefused;
  }
  ::unlink(jpath.c_str());
  summary(progress.seconds(), static_cast<int>(parts));
  return kOk;
}

}  // namespace ferrobin::cli
