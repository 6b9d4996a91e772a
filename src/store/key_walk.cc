#include "store/key_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "store/chunk_area.h"
#include "store/fs_calls.h"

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

// A name's place in key order: its first 16 bytes read as two big-endian numbers (a name that
// ends sooner padded with zeros, below any byte a name may hold), and where it is in the text;
// only names alike in those 16 bytes are compared by the rest (a third of the time of comparing
// the names themselves).
struct Sorting {
  uint64_t high = 0, low = 0;
  uint32_t start = 0, end = 0;
};

// Whether a comes before b, both names in `names`.
auto keyOrder(std::string_view names) {
  return [names](const Sorting& a, const Sorting& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return names.substr(a.start, a.end - a.start) < names.substr(b.start, b.end - b.start);
  };
}

// A first listing puts this many names in order at least.
constexpr size_t kFirstInOrder = 4096;

// A directory's entries in key order: each name, a subdirectory's with "/" after it, in one block
// of text rather than a string each (a directory of 100,000 files is about 2 MB so). Put in order
// as far as the listings that use it have gone: a first page of a large directory needs its first
// names only (selected, then sorted: 2 ms of 100,000 names against 11 for all), and each time a
// listing goes past the names in order, twice as many again are. A directory read in shares comes
// with each share's first names selected already, on the share's thread: the first names of all
// are among the first `candidates`.
class SortedDirectory {
 public:
  SortedDirectory(const struct stat& st, std::string names, std::vector<Sorting> order,
                  size_t candidates)
      : device(st.st_dev),
        inode(st.st_ino),
        modified_ns(modificationNs(st)),
        names_(std::move(names)),
        order_(std::move(order)),
        candidates_(candidates) {}

  const dev_t device;
  const ino_t inode;
  const int64_t modified_ns;

  size_t size() const { return order_.size(); }
  size_t bytes() const { return names_.size() + sizeof(Sorting) * order_.size(); }
  // How many of the first entries are in their final order: each of them may be read.
  size_t inOrder() const { return in_order_.load(std::memory_order_acquire); }
  std::string_view name(size_t i) const {  // with its "/" for a directory
    return std::string_view(names_).substr(order_[i].start, order_[i].end - order_[i].start);
  }
  bool isDirectory(size_t i) const { return name(i).back() == '/'; }

  // Puts at least the first `count` entries (all when fewer) in order; how many are now.
  size_t order(size_t count) {
    if (count <= inOrder()) return inOrder();
    std::lock_guard lock(mutex_);
    size_t done = in_order_.load(std::memory_order_relaxed);
    if (count <= done) return done;
    const size_t end = std::min(size(), std::max({count, 2 * done, kFirstInOrder}));
    // (Entries before `done` are read by other listings meanwhile: only those after it move.)
    const auto from = order_.begin() + static_cast<ptrdiff_t>(done);
    const auto to = order_.begin() + static_cast<ptrdiff_t>(end);
    const auto among = done == 0 && end <= kFirstInOrder
                           ? order_.begin() + static_cast<ptrdiff_t>(candidates_)
                           : order_.end();
    auto before = keyOrder(names_);
    if (to < among) std::nth_element(from, to, among, before);
    std::sort(from, to, before);
    in_order_.store(end, std::memory_order_release);
    return end;
  }

 private:
  const std::string names_;     // the names one after another
  std::vector<Sorting> order_;  // in key order up to in_order_; after it, each name after those
  // Before any is in order: the first kFirstInOrder names of all are among this many first ones.
  const size_t candidates_;
  std::atomic<size_t> in_order_{0};
  std::mutex mutex_;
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

// A directory's names as read: one block of text, and each name's place in it, unordered.
struct ReadNames {
  std::string names;
  std::vector<Sorting> order;

  void add(std::string_view name, bool directory) {
    Sorting& o = order.emplace_back();
    o.start = static_cast<uint32_t>(names.size());
    names += name;
    if (directory) names += '/';
    o.end = static_cast<uint32_t>(names.size());
    unsigned char head[16] = {};
    std::memcpy(head, names.data() + o.start, std::min<size_t>(o.end - o.start, sizeof head));
    for (int b = 0; b < 8; ++b) {
      o.high = o.high << 8 | head[b];
      o.low = o.low << 8 | head[8 + b];
    }
  }

  // Room for the names of a directory whose own size is `bytes` (each entry takes more there;
  // a directory that once held many more names keeps its size: no more than 64 MiB is asked).
  void reserveFor(uint64_t bytes) {
    const auto room = static_cast<size_t>(std::min<uint64_t>(bytes, 64 << 20));
    names.reserve(room);
    order.reserve(room / 16);
  }

  // Moves the first `count` names in key order to the front, in no order among themselves.
  void selectFirst(size_t count) {
    if (order.size() > count) {
      std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(count), order.end(),
                       keyOrder(names));
    }
  }
};

// Reads the entries of the directory open as `fd` (at `path`) whose positions lie in [from, to)
// into `out`, a subdirectory's name with "/" after it; the chunk area and temporary names left out.
// False when the directory could not be read to the end of the share.
bool readShare(int fd, const std::string& path, bool top, uint64_t from, uint64_t to,
               ReadNames& out) {
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return false;
  struct Entry {  // as getdents64 lays them out
    uint64_t inode;
    int64_t next;  // the position of the entry after this one
    uint16_t length;
    uint8_t type;
    char name[1];
  };
  constexpr size_t kBuffer = 64 << 10;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);  // (8-byte aligned)
  // (Positions are looked at only for a share: elsewhere they are the file system's cookies.)
  const bool bounded = to != UINT64_MAX;
  uint64_t at = from;  // the next entry's position
  while (!bounded || at < to) {
    const long got = ::syscall(SYS_getdents64, fd, buffer.get(), kBuffer);
    if (got <= 0) return got == 0;
    for (long i = 0; i < got && (!bounded || at < to);) {
      const auto* e = reinterpret_cast<const Entry*>(buffer.get() + i);
      i += e->length;
      at = static_cast<uint64_t>(e->next);
      const std::string_view name = e->name;
      if (name == "." || name == ".." || startsWith(name, kTemporaryPrefix)) continue;
      if (top && name == kChunkAreaName) continue;
      bool directory = e->type == DT_DIR;
      if (e->type == DT_UNKNOWN) {
        struct stat child;
        const std::string full = path + "/" + std::string(name);
        directory = ::lstat(full.c_str(), &child) == 0 && S_ISDIR(child.st_mode);
      }
      out.add(name, directory);
    }
  }
  return true;
}

// How many readers share a directory's reading. On ext4, a directory indexed by the hashes of its
// names is read in hash order and any hash is a position to start from: a large one is read in
// shares, on threads of their own (100,000 names: 47 ms read whole, 23-31 ms in two shares, on
// two cores). Elsewhere positions are the file system's own: one reader.
unsigned readersFor(int fd, const struct stat& st) {
  constexpr off_t kSharedFrom = 1 << 20;  // the directory's own size: about 30,000 names
  const unsigned cores = std::thread::hardware_concurrency();
  if (st.st_size < kSharedFrom || cores < 2) return 1;
  struct statfs fs;
  int flags = 0;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC ||
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_INDEX_FL) == 0) {
    return 1;
  }
  return std::min(cores, 4u);
}

std::shared_ptr<SortedDirectory> readSorted(const std::string& path, const struct stat& st,
                                            bool top) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ReadNames read;
  size_t candidates = SIZE_MAX;
  if (const unsigned readers = readersFor(fd, st); readers > 1) {
    // A position is (the name's 32-bit hash >> 1) << 32 | its minor hash: the shares split the
    // hashes evenly, each reading from its own open file. Each share's first names are selected
    // where it was read.
    std::vector<ReadNames> shares(readers);
    shares[0].reserveFor(static_cast<uint64_t>(st.st_size));  // (it takes the others' in the end)
    for (unsigned i = 1; i < readers; ++i) {
      shares[i].reserveFor(static_cast<uint64_t>(st.st_size) / readers);
    }
    std::vector<std::thread> threads;
    auto bound = [readers](unsigned i) {
      return i == readers ? UINT64_MAX : (((uint64_t{1} << 31) * i / readers) << 32);
    };
    auto read_one = [&](int share_fd, unsigned i) {
      if (!readShare(share_fd, path, top, bound(i), bound(i + 1), shares[i])) return false;
      shares[i].selectFirst(kFirstInOrder);
      return true;
    };
    // (A share whose thread or open file could not be had is read here afterwards.)
    std::vector<char> read_apart(readers, 0);
    for (unsigned i = 1; i < readers; ++i) {
      try {
        threads.emplace_back([&, i] {
          const int own = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (own < 0) return;
          read_apart[i] = read_one(own, i) ? 1 : 2;
          ::close(own);
        });
      } catch (const std::system_error&) {
      }
    }
    bool whole = read_one(fd, 0);
    for (auto& t : threads) t.join();
    for (unsigned i = 1; i < readers && whole; ++i) {
      if (read_apart[i] == 2) whole = false;
      if (!read_apart[i]) whole = read_one(fd, i);
    }
    if (whole) {
      // The first share takes the others' names after its own, and their first names after its
      // own first ones.
      ReadNames& into = shares[0];
      size_t firsts = std::min(into.order.size(), kFirstInOrder);
      for (unsigned i = 1; i < readers; ++i) {
        const auto shift = static_cast<uint32_t>(into.names.size());
        into.names += shares[i].names;
        const auto at = static_cast<ptrdiff_t>(into.order.size());
        for (Sorting o : shares[i].order) {
          o.start += shift;
          o.end += shift;
          into.order.push_back(o);
        }
        const auto selected =
            static_cast<ptrdiff_t>(std::min(shares[i].order.size(), kFirstInOrder));
        const auto begin = into.order.begin();
        std::rotate(begin + static_cast<ptrdiff_t>(firsts), begin + at, begin + at + selected);
        firsts += static_cast<size_t>(selected);
      }
      read = std::move(into);
      candidates = firsts;
    } else {  // a share's reading failed midway: the directory is read by one reader instead
      (void)readShare(fd, path, top, 0, UINT64_MAX, read);
    }
  } else {
    (void)readShare(fd, path, top, 0, UINT64_MAX, read);
  }
  ::close(fd);
  candidates = std::min(candidates, read.order.size());
  return std::make_shared<SortedDirectory>(st, std::move(read.names), std::move(read.order),
                                           candidates);
}

// The sorted entries of large directories, for the next page of their listing.
class SortedCache {
 public:
  std::shared_ptr<SortedDirectory> get(const std::string& path, bool top) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [cached_path, dir] : kept_) {
        if (cached_path == path && dir->device == st.st_dev && dir->inode == st.st_ino &&
            dir->modified_ns == modificationNs(st)) {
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
    for (const auto& [cached_path, dir] : kept_) bytes += dir->bytes();
    while (bytes > kCacheBytes && kept_.size() > 1) {  // the oldest go first
      bytes -= kept_.front().second->bytes();
      kept_.erase(kept_.begin());
    }
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<SortedDirectory>>> kept_;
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
    // Everything up to the marker is behind: start at the first entry that may hold a later key,
    // looked for among the entries in order (more put in order while all of those are behind).
    auto behind = [&](size_t i) {
      const std::string key = base + std::string(sorted->name(i));
      return key < walk_.after && !startsWith(walk_.after, key);
    };
    size_t low = 0, in_order = sorted->order(1);
    while (true) {
      size_t high = in_order;
      while (low < high) {
        const size_t mid = (low + high) / 2;
        if (behind(mid)) {
          low = mid + 1;
        } else {
          high = mid;
        }
      }
      if (low < in_order || in_order == sorted->size()) break;
      in_order = sorted->order(in_order + 1);
    }
    std::string key;
    for (size_t i = low; i < sorted->size(); ++i) {
      if (i == in_order) in_order = sorted->order(i + 1);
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
      struct stat st {};
      if (!walk_.files_unlooked && (::lstat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        continue;
      }
      const WalkedKey found{.key = key,
                            .size = static_cast<uint64_t>(st.st_size),
                            .modified_ns = modificationNs(st),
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
