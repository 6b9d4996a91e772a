#include "maintenance/chunk_cleaner.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log_text.h"
#include "base/metrics.h"
#include "base/path_syntax.h"
#include "base/process_log.h"
#include "notify/request_events.h"
#include "store/assembly.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {
namespace {

std::mutex cleaning;  // held while one directory is judged and removed
std::atomic<bool> cleaner_stopped{false};

int64_t toNanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The newest modification time in a directory tree, the directory's own (`own`) included.
int64_t newestTime(const std::string& path, int64_t own) {
  int64_t newest = own;
  walkTree(path, [&](const WalkEntry& e) {
    newest = std::max(newest, toNanoseconds(e.st.st_mtim));
    return WalkStep::kGoOn;
  });
  return newest;
}

// Tells the application that the upload in `path` expired: its id and the size of its parts.
void queueExpired(const std::string& path, const std::string& upload_id) {
  uint64_t parts = 0;
  walkTree(path, [&parts](const WalkEntry& e) {
    if (S_ISREG(e.st.st_mode) && isPartFileName(e.name))
      parts += static_cast<uint64_t>(e.st.st_size);
    return WalkStep::kGoOn;
  });
  queueEventOrLog(NotifyEvent{.type = "expired", .size = parts, .upload_id = upload_id});
}

// One pass; see cleanStaleChunksOnce.
int cleanPass(const std::string& dir, int64_t ttl_seconds, const WallClock& now) {
  std::string area = chunkAreaIn(dir);
  auto entries = listDirectory(area);
  if (!entries) return 0;
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  if (ttl_seconds > kMaxSeconds) return 0;  // never stale
  int64_t ttl_ns = ttl_seconds * 1'000'000'000;
  if (ttl_ns > 0 && now_ns < INT64_MIN + ttl_ns) return 0;
  const int64_t cutoff = now_ns - ttl_ns;
  int removed = 0;
  for (const auto& entry : *entries) {
    // A stop waits for the directory being removed, and no other is begun after it.
    std::lock_guard lock(cleaning);
    if (cleaner_stopped.load()) break;
    if (!entry.is_directory || isTemporaryArea(entry.name) || isClaimedUpload(entry.name) ||
        isOutboxName(entry.name)) {
      continue;  // files being written, uploads being merged, events waiting to be delivered
    }
    std::string path = HostPath::join({area, entry.name});
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (newestTime(path, toNanoseconds(st.st_mtim)) >= cutoff) continue;
    logLine("cleaning stale chunks: " + logText(path));
    if (notifierOn()) queueExpired(path, entry.name);
    removeTree(path);
    forgetAssemblies(path);
    ++removed;
  }
  sweepTemporaryFiles(area);
  return removed;
}

}  // namespace

int cleanStaleChunksOnce(const std::string& dir, int64_t ttl_seconds, const WallClock& now) {
  int removed = cleanPass(dir, ttl_seconds, now);
  metrics::countCleanerPass(static_cast<uint64_t>(removed));
  return removed;
}

void stopChunkCleaner() {
  cleaner_stopped = true;
  std::lock_guard lock(cleaning);
}

void startChunkCleaner(std::string dir, int64_t ttl_seconds, std::chrono::seconds period) {
  std::thread([dir = std::move(dir), ttl_seconds, period] {
    using namespace std::chrono;
    const auto every = std::max(period, seconds(1));
    auto next = steady_clock::now() + every;
    while (true) {
      std::this_thread::sleep_until(next);
      cleanStaleChunksOnce(dir, ttl_seconds, [] { return system_clock::now(); });
      next += every;
      // Ticks missed while a pass ran are dropped, not made up.
      auto now = steady_clock::now();
      while (next <= now) next += every;
    }
  }).detach();
}

}  // namespace ferrobin
