#include "store/key_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "store/chunk_area.h"
#include "store/fs_calls.h"

namespace ferrobin {

namespace {

constexpr std::string_view kTemporaryPrefix = ".ferrobin..";

struct Entry {
  std::string key;  // the whole key; a directory's ends with "/"
  std::string name;
  bool is_directory = false;
};

bool startsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

bool hasEntries(const std::string& path) {
  auto entries = listDirectory(path);
  return entries && !entries->empty();
}

class Walker {
 public:
  Walker(const KeyWalk& walk, const std::function<bool(const WalkedKey&)>& visit)
      : walk_(walk), visit_(visit) {}

  // Walks `path`, whose keys start with `base`; false once the visitor stopped.
  bool walk(const std::string& path, const std::string& base) {
    auto listed = listDirectory(path);
    if (!listed) return true;  // gone meanwhile, or unreadable: nothing to list there
    std::vector<Entry> entries;
    entries.reserve(listed->size());
    for (auto& e : *listed) {
      if (startsWith(e.name, kTemporaryPrefix)) continue;
      if (base.empty() && e.name == kChunkAreaName) continue;
      std::string key = base + e.name;
      if (e.is_directory) key += '/';
      entries.push_back({std::move(key), std::move(e.name), e.is_directory});
    }
    listed->clear();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Everything up to the marker is behind: start at the first entry that may hold a later key.
    auto first = std::lower_bound(entries.begin(), entries.end(), walk_.after,
                                  [](const Entry& e, const std::string& after) {
                                    return e.key < after && !startsWith(after, e.key);
                                  });
    for (auto it = first; it != entries.end(); ++it) {
      const Entry& e = *it;
      // Keys outside the prefix: before it, skipped; after it, the end.
      if (!startsWith(e.key, walk_.prefix) && !startsWith(walk_.prefix, e.key)) {
        if (e.key > walk_.prefix) return false;
        continue;
      }
      const std::string child = path + "/" + e.name;
      if (e.is_directory) {
        if (walk_.after_is_folded && startsWith(e.key, walk_.after)) continue;
        const bool foldable = walk_.fold_directories && e.key.size() > walk_.prefix.size() &&
                              startsWith(e.key, walk_.prefix);
        if (foldable) {
          if (e.key <= walk_.after || !hasEntries(child)) continue;
          if (!visit_(WalkedKey{.key = e.key, .folded = true, .path = child})) return false;
          continue;
        }
        if (!walk(child, e.key)) return false;
        continue;
      }
      if (e.key <= walk_.after) continue;
      if (walk_.after_is_folded && startsWith(e.key, walk_.after)) continue;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const WalkedKey key{.key = e.key,
                          .size = static_cast<uint64_t>(st.st_size),
                          .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                         st.st_mtim.tv_nsec,
                          .path = child};
      if (!visit_(key)) return false;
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
