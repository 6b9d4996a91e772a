#include "store/key_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "store/chunk_area.h"

namespace ferrobin {

namespace {

constexpr std::string_view kTemporaryPrefix = ".ferrobin..";
// Directories with at least this many entries keep their sorted names between pages, while they
// are unchanged; at most this many bytes of names are kept in all.
constexpr size_t kCachedFrom = 4096;
constexpr size_t kCacheBytes = 16 << 20;

bool startsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

// A directory's entries in key order: each name, a subdirectory's with "/" after it, in one block
// of text rather than a string each (a directory of 100,000 files is about 2 MB so).
struct SortedDirectory {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_ns = 0;
  std::string names;              // the names one after another
  std::vector<uint32_t> offsets;  // where each starts, in key order; a name ends where the next
  std::vector<uint32_t> ends;     // where each ends
  size_t size() const { return offsets.size(); }
  std::string_view name(size_t i) const {  // with its "/" for a directory
    return std::string_view(names).substr(offsets[i], ends[i] - offsets[i]);
  }
  bool isDirectory(size_t i) const { return name(i).back() == '/'; }
};

// Whether the directory at `path` holds anything.
bool hasEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

int64_t modifiedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::shared_ptr<const SortedDirectory> readSorted(const std::string& path, const struct stat& st,
                                                  bool top) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return nullptr;
  auto sorted = std::make_shared<SortedDirectory>();
  sorted->device = st.st_dev;
  sorted->inode = st.st_ino;
  sorted->modified_ns = modifiedNs(st);
  std::vector<uint32_t> starts, ends;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || startsWith(name, kTemporaryPrefix)) continue;
    if (top && name == kChunkAreaName) continue;
    bool directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat child;
      const std::string full = path + "/" + e->d_name;
      directory = ::lstat(full.c_str(), &child) == 0 && S_ISDIR(child.st_mode);
    }
    starts.push_back(static_cast<uint32_t>(sorted->names.size()));
    sorted->names += name;
    if (directory) sorted->names += '/';
    ends.push_back(static_cast<uint32_t>(sorted->names.size()));
  }
  ::closedir(d);
  std::vector<uint32_t> order(starts.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::string_view names = sorted->names;
  auto name_of = [&](uint32_t i) { return names.substr(starts[i], ends[i] - starts[i]); };
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); });
  sorted->offsets.reserve(order.size());
  sorted->ends.reserve(order.size());
  for (uint32_t i : order) {
    sorted->offsets.push_back(starts[i]);
    sorted->ends.push_back(ends[i]);
  }
  return sorted;
}

// The sorted entries of large directories, for the next page of their listing.
class SortedCache {
 public:
  std::shared_ptr<const SortedDirectory> get(const std::string& path, bool top) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [cached_path, dir] : kept_) {
        if (cached_path == path && dir->device == st.st_dev && dir->inode == st.st_ino &&
            dir->modified_ns == modifiedNs(st)) {
          return dir;
        }
      }
    }
    auto sorted = readSorted(path, st, top);
    if (!sorted || sorted->size() < kCachedFrom) return sorted;
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&path](const auto& entry) { return entry.first == path; });
    kept_.emplace_back(path, sorted);
    size_t bytes = 0;
    for (const auto& [cached_path, dir] : kept_) bytes += dir->names.size() + 8 * dir->size();
    while (bytes > kCacheBytes && kept_.size() > 1) {  // the oldest go first
      bytes -= kept_.front().second->names.size() + 8 * kept_.front().second->size();
      kept_.erase(kept_.begin());
    }
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const SortedDirectory>>> kept_;
};

SortedCache& sortedCache() {
  static SortedCache& cache = *new SortedCache;
  return cache;
}

class Walker {
 public:
  Walker(const KeyWalk& walk, const std::function<bool(const WalkedKey&)>& visit)
      : walk_(walk), visit_(visit) {}

  // Walks `path`, whose keys start with `base`; false once the visitor stopped.
  bool walk(const std::string& path, const std::string& base) {
    auto sorted = sortedCache().get(path, base.empty());
    if (!sorted) return true;  // gone meanwhile, or unreadable: nothing to list there
    // Everything up to the marker is behind: start at the first entry that may hold a later key.
    size_t low = 0, high = sorted->size();
    while (low < high) {
      const size_t mid = (low + high) / 2;
      const std::string key = base + std::string(sorted->name(mid));
      if (key < walk_.after && !startsWith(walk_.after, key)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    std::string key;
    for (size_t i = low; i < sorted->size(); ++i) {
      key.assign(base);
      key += sorted->name(i);
      // Keys outside the prefix: before it, skipped; after it, the end.
      if (!startsWith(key, walk_.prefix) && !startsWith(walk_.prefix, key)) {
        if (key > walk_.prefix) return false;
        continue;
      }
      std::string_view name = sorted->name(i);
      const bool directory = sorted->isDirectory(i);
      if (directory) name.remove_suffix(1);
      const std::string child = path + "/" + std::string(name);
      if (directory) {
        if (walk_.after_is_folded && startsWith(key, walk_.after)) continue;
        const bool foldable = walk_.fold_directories && key.size() > walk_.prefix.size() &&
                              startsWith(key, walk_.prefix);
        if (foldable) {
          if (key <= walk_.after || !hasEntries(child)) continue;
          if (!visit_(WalkedKey{.key = key, .folded = true, .path = child})) return false;
          continue;
        }
        if (!walk(child, key)) return false;
        continue;
      }
      // A file whose key is only the start of the prefix is outside it.
      if (key <= walk_.after || !startsWith(key, walk_.prefix)) continue;
      if (walk_.after_is_folded && startsWith(key, walk_.after)) continue;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const WalkedKey found{.key = key,
                            .size = static_cast<uint64_t>(st.st_size),
                            .modified_ns = modifiedNs(st),
                            .path = child};
      if (!visit_(found)) return false;
    }
    return true;
  }

 private:
  const KeyWalk& walk_;
  const std::function<bool(const WalkedKey&)>& visit_;
};

}  // namespace

void walkKeys(const std::string& dir, const KeyWalk& walk,
              const std::function<bool(const WalkedKey&)>& visit) {
  Walker walker(walk, visit);
  walker.walk(dir, "");
}

}  // namespace ferrobin
