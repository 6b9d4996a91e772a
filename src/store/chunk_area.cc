#include "store/chunk_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "base/blocking.h"
#include "base/path_syntax.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

constexpr const char* kPartPrefix = "part_";
constexpr const char* kRetiredPrefix = "..retired.";
constexpr const char* kTemporaryPrefix = ".ferrobin..";
constexpr const char* kTemporaryAreaName = "..temp";
constexpr const char* kClaimPrefix = "..claim.";
constexpr const char* kAssemblyPrefix = "..assembly.";
// Inside a claimed directory: the upload's chunk directory relative to the chunk area (its id,
// cleaned), for a start-up that finds the claim of a process that is gone.
constexpr const char* kClaimOrigin = "..origin";
constexpr const char* kOutboxPrefix = "..outbox.";
// A temporary file untouched this long belongs to nobody, whoever made it.
constexpr auto kTemporaryMaxAge = std::chrono::hours(24);

// The names below are never destroyed: pool threads may still use them while the process ends.
const std::string& hostName() {
  static const std::string& name = *new std::string([] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("host");
    std::string n(buf);
    for (char& c : n) {
      if (c == '/' || c == '.') c = '_';  // the name's fields are split at dots
    }
    return n;
  }());
  return name;
}

// Tells this process from an earlier one that had the same id (a container restarted).
uint64_t processToken() {
  static const uint64_t token = std::random_device{}() * 0x100000001ull ^ std::random_device{}();
  return token;
}

// When a process started, in clock ticks since the boot (field 22 of /proc/<pid>/stat): with the
// id, it tells a process from a later one that was given the same id. 0 when unknown.
unsigned long long processStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name, field 2, is in parentheses and may hold anything: count after its end.
  const char* rest = std::strrchr(buf, ')');
  if (!rest) return 0;
  unsigned long long start = 0;
  // Fields 3 to 21 skipped, then the start time.
  if (std::sscanf(rest + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                  "%*d %*d %llu",
                  &start) != 1) {
    return 0;
  }
  return start;
}

// Read again in a child made by fork(), which has an id and a start of its own.
unsigned long long ownStartTime() {
  static std::atomic<pid_t> known_pid{0};
  static std::atomic<unsigned long long> known_start{0};
  const pid_t pid = ::getpid();
  if (known_pid.load() != pid) {
    known_start.store(processStartTime(pid));
    known_pid.store(pid);
  }
  return known_start.load();
}

// The writer field of private names: "<pid>-<start time>".
std::string writerId() { return std::to_string(::getpid()) + "-" + std::to_string(ownStartTime()); }

// Whether a private name's writer, "<host>.<pid>-<start>.<token>.<counter>", is this host's and
// no longer running: no process has its id, or the one that has it started at another time (the
// id was given again after a crash). Names of earlier versions, "<host>.<pid>.<token>...", are
// judged by the id alone.
bool writerIsGone(std::string_view name) {
  size_t host_end = name.find('.');
  if (host_end == std::string_view::npos || name.substr(0, host_end) != hostName()) return false;
  unsigned long long pid = 0, start = 0, token = 0;
  std::string rest(name.substr(host_end + 1));
  if (std::sscanf(rest.c_str(), "%llu-%llu.%llx.", &pid, &start, &token) != 3) {
    start = 0;
    if (std::sscanf(rest.c_str(), "%llu.%llx.", &pid, &token) != 2) return false;
  }
  if (pid == 0) return false;
  if (static_cast<pid_t>(pid) == ::getpid()) return token != processToken();
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  if (start == 0) return false;
  unsigned long long now = processStartTime(static_cast<pid_t>(pid));
  return now != 0 && now != start;
}

// Whether a part file lies anywhere below `directory`; a tree too deep to judge is kept as if.
bool holdsPartFiles(const std::string& directory) {
  WalkEnd end = walkTree(directory, [](const WalkEntry& e) {
    return !S_ISDIR(e.st.st_mode) && isPartFileName(e.name) ? WalkStep::kStop : WalkStep::kGoOn;
  });
  return end.stopped || end.too_deep;
}

}  // namespace

std::string chunkAreaIn(std::string_view dir) { return HostPath::join({dir, kChunkAreaName}); }

std::string partFileName(int64_t number) { return kPartPrefix + std::to_string(number); }

bool isPartFileName(std::string_view name) { return name.rfind(kPartPrefix, 0) == 0; }

int64_t partNumberOf(std::string_view name) {
  const size_t prefix = std::string_view(kPartPrefix).size();
  std::string_view rest = name.size() >= prefix ? name.substr(prefix) : std::string_view();
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return 0;
  unsigned __int128 value = 0;
  const unsigned __int128 max_positive = INT64_MAX;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (!negative && value > max_positive) return INT64_MAX;
    if (negative && value > max_positive + 1) return INT64_MIN;
  }
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value))
                  : static_cast<int64_t>(value);
}

StoredPart describePart(std::string name, const struct stat& st) {
  int64_t number = partNumberOf(name);
  return {std::move(name),
          number,
          static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          modificationNs(st)};
}

Result<std::vector<StoredPart>> listParts(const std::string& path) {
  auto entries = listDirectory(path);
  if (!entries) return entries.error();
  std::vector<StoredPart> parts;
  for (const auto& e : *entries) {
    if (e.is_directory || !isPartFileName(e.name)) continue;
    struct stat st;
    std::string file = path + "/" + e.name;
    if (::stat(file.c_str(), &st) != 0) continue;  // merged or removed meanwhile
    parts.push_back(describePart(e.name, st));
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const StoredPart& a, const StoredPart& b) { return a.number < b.number; });
  return parts;
}

std::string temporaryArea(const std::string& area) { return area + "/" + kTemporaryAreaName; }

bool isTemporaryArea(std::string_view name) { return name == kTemporaryAreaName; }

namespace {

// "/<prefix><host>.<pid>-<start>.<token>.<counter>": a name unique among all processes and hosts.
std::string privateName(const char* prefix) {
  static std::atomic<uint64_t> counter{0};
  char buf[160];
  std::snprintf(buf, sizeof buf, "/%s%s.%s.%016llx.%llx", prefix, hostName().c_str(),
                writerId().c_str(), static_cast<unsigned long long>(processToken()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

}  // namespace

std::string temporaryName(const std::string& directory) {
  return directory + privateName(kTemporaryPrefix);
}

std::string assemblyFileName() {
  static const std::string& name = *new std::string([] {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%s.%s.%016llx.", kAssemblyPrefix, hostName().c_str(),
                  writerId().c_str(), static_cast<unsigned long long>(processToken()));
    return std::string(buf);
  }());
  return name;
}

std::string ownOutbox(const std::string& area) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "/%s%s.%s.%016llx.", kOutboxPrefix, hostName().c_str(),
                writerId().c_str(), static_cast<unsigned long long>(processToken()));
  return area + buf;
}

bool isOutboxName(std::string_view name) { return name.rfind(kOutboxPrefix, 0) == 0; }

bool isAbandonedOutbox(std::string_view name) {
  return isOutboxName(name) && writerIsGone(name.substr(std::string_view(kOutboxPrefix).size()));
}

bool isAssemblyFileName(std::string_view name) { return name.rfind(kAssemblyPrefix, 0) == 0; }

void removeAbandonedAssemblies(const std::string& path) {
  auto entries = listDirectory(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (e.is_directory || !isAssemblyFileName(name)) continue;
    if (writerIsGone(name.substr(std::string_view(kAssemblyPrefix).size()))) {
      ::unlink((path + "/" + e.name).c_str());
    }
  }
}

Result<ClaimedUpload> claimUpload(const std::string& path, const std::string& area) {
  if (hasNul(path)) return fileError("rename", path, EINVAL);
  ClaimedUpload claim{area + privateName(kClaimPrefix), path};
  if (::rename(path.c_str(), claim.path.c_str()) != 0) return fileError("rename", path, errno);
  if (auto fd = ::open((claim.path + "/" + kClaimOrigin).c_str(),
                       O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      fd >= 0) {
    std::string_view id = std::string_view(path).substr(std::min(path.size(), area.size() + 1));
    (void)!::write(fd, id.data(), id.size());
    ::close(fd);
  }
  // Uploads nested inside this one stay under their ids.
  if (auto entries = listDirectory(claim.path)) {
    for (const auto& e : *entries) {
      std::string child = claim.path + "/" + e.name;
      if (!e.is_directory || !holdsPartFiles(child)) continue;
      if (makeDirectories(path)) (void)::rename(child.c_str(), (path + "/" + e.name).c_str());
    }
  }
  return claim;
}

void releaseClaim(const ClaimedUpload& claim) {
  ::unlink((claim.path + "/" + kClaimOrigin).c_str());
  if (::rename(claim.path.c_str(), claim.original.c_str()) == 0) return;
  if (!makeDirectories(claim.original)) return;
  if (auto entries = listDirectory(claim.path)) {
    for (const auto& e : *entries) {
      std::string to = claim.original + "/" + e.name;
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) continue;  // sent again since: the newer part stays
      (void)::rename((claim.path + "/" + e.name).c_str(), to.c_str());
    }
  }
  removeChunkDirectory(claim.path);
}

void retireClaim(const ClaimedUpload& claim) {
  boost::asio::post(backgroundPool(), [path = claim.path] { removeTree(path); });
}

bool isClaimedUpload(std::string_view name) { return name.rfind(kClaimPrefix, 0) == 0; }

void sweepTemporaryFiles(const std::string& area) {
  std::string temp_area = temporaryArea(area);
  auto entries = listDirectory(temp_area);
  if (!entries) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : *entries) {
    std::string path = temp_area + "/" + e.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto age = now - std::chrono::system_clock::from_time_t(st.st_mtime);
    std::string_view name = e.name;
    bool ours = name.rfind(kTemporaryPrefix, 0) == 0;
    if (age > kTemporaryMaxAge ||
        (ours && writerIsGone(name.substr(std::string_view(kTemporaryPrefix).size())))) {
      removeTree(path);
    }
  }
}

void removeChunkDirectory(const std::string& path) {
  if (hasNul(path)) return;
  auto entries = listDirectory(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = path + "/" + e.name;
    if (e.is_directory && holdsPartFiles(child)) continue;
    removeTree(child);
  }
  ::rmdir(path.c_str());  // fails, and is meant to, while a nested upload stays inside
}

bool isRetiredChunkDirectory(std::string_view name) { return name.rfind(kRetiredPrefix, 0) == 0; }

void retireChunkDirectory(const std::string& path, const std::string& area) {
  if (hasNul(path)) return;
  bool nested = false;
  if (auto entries = listDirectory(path)) {
    for (const auto& e : *entries) {
      if (e.is_directory && holdsPartFiles(path + "/" + e.name)) nested = true;
    }
  }
  if (nested || area.empty()) return removeChunkDirectory(path);
  std::string retired = area + privateName(kRetiredPrefix);
  if (::rename(path.c_str(), retired.c_str()) != 0) return removeChunkDirectory(path);
  boost::asio::post(backgroundPool(), [retired] { removeTree(retired); });
}

namespace {

// A claim left by a process that stopped mid-merge goes back under its id, as after a failed
// merge; without its origin it is removed.
void releaseOrphanedClaim(const std::string& path) {
  std::string origin;
  if (int fd = ::open((path + "/" + kClaimOrigin).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) origin.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  // The id came from a validated upload id; a damaged file names nothing outside the area.
  bool inside = !origin.empty() && origin.front() != '/' &&
                origin.find("..") == std::string::npos && origin.find('\0') == std::string::npos;
  if (!inside) return removeTree(path);
  releaseClaim(ClaimedUpload{path, parentOf(path) + "/" + origin});
}

}  // namespace

void sweepChunkArea(const std::string& dir) {
  std::string area = chunkAreaIn(dir);
  auto entries = listDirectory(area);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = area + "/" + e.name;
    if (e.is_directory && isRetiredChunkDirectory(e.name)) removeTree(path);
    if (e.is_directory && isClaimedUpload(e.name) &&
        writerIsGone(std::string_view(e.name).substr(std::string_view(kClaimPrefix).size()))) {
      releaseOrphanedClaim(path);
    }
  }
  sweepTemporaryFiles(area);
}

namespace {

// Adds what the chunk directory `path` and the ones below it hold: the directories with part
// files of their own, the bytes of parts and assemblies.
void addUsage(const std::string& path, ChunkAreaUsage& usage) {
  std::set<std::string> with_parts;
  walkTree(path, [&](const WalkEntry& e) {
    if (S_ISDIR(e.st.st_mode)) return WalkStep::kGoOn;
    const bool part = isPartFileName(e.name);
    if (part || isAssemblyFileName(e.name)) usage.bytes += static_cast<uint64_t>(e.st.st_size);
    if (part) with_parts.insert(e.path.substr(0, e.path.size() - e.name.size() - 1));
    return WalkStep::kGoOn;
  });
  usage.directories += with_parts.size();
}

}  // namespace

ChunkAreaUsage chunkAreaUsage(const std::string& dir) {
  ChunkAreaUsage usage;
  std::string area = chunkAreaIn(dir);
  auto entries = listDirectory(area);
  if (!entries) return usage;
  for (const auto& e : *entries) {
    if (!e.is_directory || isTemporaryArea(e.name) || isClaimedUpload(e.name) ||
        isRetiredChunkDirectory(e.name)) {
      continue;
    }
    addUsage(area + "/" + e.name, usage);
  }
  return usage;
}

}  // namespace ferrobin
