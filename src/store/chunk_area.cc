#include "store/chunk_area.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <random>

#include "base/blocking.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

constexpr const char* kPartPrefix = "part_";
constexpr const char* kRetiredPrefix = "..retired.";
constexpr const char* kTemporaryPrefix = ".ferrobin..";

bool holdsPartFiles(const std::string& directory, int depth) {
  if (depth > 64) return true;  // too deep to judge: keep it
  DIR* d = ::opendir(directory.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = directory + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (holdsPartFiles(child, depth + 1)) found = true;
    } else if (isPartFileName(name)) {
      found = true;
    }
    if (found) break;
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string partFileName(int64_t number) { return kPartPrefix + std::to_string(number); }

bool isPartFileName(std::string_view name) { return name.rfind(kPartPrefix, 0) == 0; }

int64_t partNumberOf(std::string_view name) {
  std::string_view rest = name.size() >= 5 ? name.substr(5) : std::string_view();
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

std::string temporaryName(const std::string& directory) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, "/%s%016llx%llx", kTemporaryPrefix,
                static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return directory + buf;
}

void removeChunkDirectory(const std::string& path) {
  if (hasNul(path)) return;
  auto entries = listDirectory(path);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = path + "/" + e.name;
    if (e.is_directory && holdsPartFiles(child, 0)) continue;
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
      if (e.is_directory && holdsPartFiles(path + "/" + e.name, 0)) nested = true;
    }
  }
  if (nested || area.empty()) return removeChunkDirectory(path);
  static std::atomic<uint64_t> counter{0};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "/%s%d.%llu", kRetiredPrefix, static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  std::string retired = area + suffix;
  if (::rename(path.c_str(), retired.c_str()) != 0) return removeChunkDirectory(path);
  boost::asio::post(blockingPool(), [retired] { removeTree(retired); });
}

void sweepRetiredChunkDirectories(const std::string& dir) {
  std::string area = dir + "/" + kChunkAreaName;
  auto entries = listDirectory(area);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_directory && isRetiredChunkDirectory(e.name)) removeTree(area + "/" + e.name);
  }
}

}  // namespace ferrobin
