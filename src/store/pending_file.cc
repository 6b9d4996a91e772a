#include "store/pending_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/blocking.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"

namespace ferrobin {

bool sharesBlocks(const std::string& directory) {
  // Never destroyed: pool threads may still ask while the process ends.
  static std::mutex& mutex = *new std::mutex;
  static auto& known = *new std::map<dev_t, bool>;
  struct stat st;
  if (hasNul(directory) || ::stat(directory.c_str(), &st) != 0) return false;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  }
  int source = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  int copy = source >= 0 ? ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  std::optional<bool> shares;
  if (source < 0 && errno == EOPNOTSUPP) shares = false;  // no unnamed files there: no trial
  if (copy >= 0) {
    static const char block[kDirectAlignment] = {};
    if (::write(source, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
      if (::ioctl(copy, FICLONE, source) == 0) {
        shares = true;
      } else if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) {
        shares = false;
      }
    }
  }
  if (copy >= 0) ::close(copy);
  if (source >= 0) ::close(source);
  if (!shares) return false;
  std::lock_guard lock(mutex);
  known.emplace(st.st_dev, *shares);
  return *shares;
}

namespace {

std::atomic<bool> unnamed_allowed{true};
std::atomic<void (*)()> before_rename_hook{nullptr};

// A replaced file is let go after the answer, on another thread: the last close of a deleted
// file frees its blocks and inode, which takes a good part of a second for a gigabyte (and, on a
// file system mounted with `discard` and without a journal, waits for the disk's discard of each
// freed extent), and inside the rename it would hold the directory's lock meanwhile, and the file
// system's rename lock: 4 KiB stores into one directory waited on each other's frees. The new
// file takes the target's place by swapping names with it, so that nothing is freed inside the
// swap, and the replaced file, now under the temporary name, is removed on another thread. Files
// at least this large always; smaller ones while fewer than kMostHeldReplaced wait, else at once,
// still outside the swap. Where names cannot be swapped, the replaced file is held by a
// descriptor across a plain rename and let go the same way.
constexpr off_t kLargeReplaced = 1 << 20;
constexpr int kMostHeldReplaced = 1024;
std::atomic<int> held_replaced{0};
std::atomic<bool> names_swap{true};  // the file system swaps names (RENAME_EXCHANGE)

// A replaced small file is kept, under its temporary name, for a later small store to write over
// (PendingFile::create with `reuse_replaced`): a store into a reused file frees no blocks and
// allocates none (no discard, no new inode, no name to link), and the file it replaces is kept in
// its turn. Only for keys: a part file's identity (inode, size, modification time) tells the
// upload's assembly that a part is unchanged, and a reused inode could pass for an older part.
constexpr off_t kMostReusedSize = 64 * 1024;
constexpr size_t kMostReusable = 256;
std::mutex& reusable_mutex = *new std::mutex;
// Names of reusable files by the temporary area they are in; never destroyed (stores may run
// while the process ends).
auto& reusable_names = *new std::map<std::string, std::vector<std::string>>;
size_t reusable_count = 0;

// The mode this process's new files get (0666 less the umask), when it can be told.
std::optional<mode_t> newFileMode() {
  static const std::optional<mode_t> mode = []() -> std::optional<mode_t> {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
      }
    }
    return std::nullopt;
  }();
  return mode;
}

// Whether the replaced file `st` can become another key's file as if made anew: small, one link
// (no other name sees its content change), this process's owner and a new file's mode.
bool reusable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= kMostReusedSize && st.st_nlink == 1 &&
         st.st_uid == ::geteuid() && st.st_gid == ::getegid() &&
         newFileMode() == (st.st_mode & 07777);
}

// Keeps `name`, a replaced file in the temporary area `area`, for reuse; false when there are
// enough.
bool keepForReuse(const std::string& area, const std::string& name) {
  std::lock_guard lock(reusable_mutex);
  if (reusable_count >= kMostReusable) return false;
  reusable_names[area].push_back(name);
  ++reusable_count;
  return true;
}

std::optional<std::string> takeReusable(const std::string& area) {
  std::lock_guard lock(reusable_mutex);
  auto it = reusable_names.find(area);
  if (it == reusable_names.end() || it->second.empty()) return std::nullopt;
  std::string name = std::move(it->second.back());
  it->second.pop_back();
  --reusable_count;
  return name;
}

// Removes from the open file `fd` the attributes this service keeps with a file (its digests
// and metadata, which hold for the earlier content). False, for a file not to reuse, when it has
// others (an access list, a label) or they cannot all be listed or removed.
bool dropKeptAttributes(int fd) {
  char names[4096];
  ssize_t n = ::flistxattr(fd, names, sizeof names);
  if (n < 0) return errno == ENOTSUP;
  constexpr std::string_view kOurs = "user.ferrobin.";
  for (const char* name = names; name < names + n; name += std::strlen(name) + 1) {
    if (!std::string_view(name).starts_with(kOurs) || ::fremovexattr(fd, name) != 0) return false;
  }
  return true;
}

// Whether nothing but `fd` has the file open: a reader that opened the key before it was
// replaced (a download of it, a listing taking its digest) must go on reading what it opened.
// A write lease is granted only then; the file's name is private, so nothing can open it after.
bool openOnlyHere(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
}

// Opens a reusable file in `area` for writing over, with what it is named; nothing when there is
// none (a file that cannot be reused is removed).
std::optional<std::pair<int, std::string>> openReusable(const std::string& area) {
  while (auto name = takeReusable(area)) {
    int fd = ::open(name->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && openOnlyHere(fd) && dropKeptAttributes(fd)) {
      return std::make_pair(fd, std::move(*name));
    }
    if (fd >= 0) ::close(fd);
    ::unlink(name->c_str());
  }
  return std::nullopt;
}

// Runs `let_go` (the last close or the removal of a replaced file) after the answer: a large
// file's freeing, which takes long, on the background pool, which yields the CPU to the I/O
// threads; a small one's on the closing threads.
template <typename LetGo>
void letGoLater(bool large, LetGo let_go) {
  held_replaced.fetch_add(1);
  boost::asio::post(large ? backgroundPool() : closingPool(), [let_go = std::move(let_go)] {
    let_go();
    held_replaced.fetch_sub(1);
  });
}

// Removes `name` (a replaced file of `size` bytes) after the answer, or at once when too many
// wait already.
void removeReplaced(const std::string& name, off_t size) {
  if (size < kLargeReplaced && held_replaced.load() >= kMostHeldReplaced) {
    ::unlink(name.c_str());
    return;
  }
  letGoLater(size >= kLargeReplaced, [name] { ::unlink(name.c_str()); });
}
// Direct writes only pay off for large pieces.
constexpr size_t kDirectMinimum = 64 * 1024;
constexpr size_t kStageSize = 2 << 20;

bool directAligned(const char* data, size_t size, uint64_t offset) {
  return reinterpret_cast<uintptr_t>(data) % kDirectAlignment == 0 &&
         size % kDirectAlignment == 0 && offset % kDirectAlignment == 0;
}

// Gives the unnamed file open at `fd` the name `name`: 0 or the errno. Linking by descriptor
// needs a capability most services lack; the /proc path works without.
int linkUnnamed(int fd, const char* name) {
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
  }
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) return errno;
  by_descriptor.store(false, std::memory_order_relaxed);
  return 0;
}

}  // namespace

void AlignedFree::operator()(char* p) const { ::munmap(p, size); }

AlignedBuffer allocateAligned(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return AlignedBuffer(static_cast<char*>(p), AlignedFree{size});
}

PendingFile::PendingFile(std::string target, std::string temp_area, int fd, std::string temp_name)
    : target_(std::move(target)),
      temp_area_(std::move(temp_area)),
      fd_(fd),
      temp_name_(std::move(temp_name)) {}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : target_(std::move(o.target_)),
      temp_area_(std::move(o.temp_area_)),
      fd_(o.fd_),
      temp_name_(std::move(o.temp_name_)),
      target_missing_(o.target_missing_),
      replaces_(o.replaces_),
      reused_(o.reused_),
      prefer_direct_(o.prefer_direct_),
      stream_(o.stream_),
      streamed_(o.streamed_),
      durable_(o.durable_),
      made_directories_(std::move(o.made_directories_)),
      direct_(o.direct_),
      direct_refused_(o.direct_refused_),
      clone_refused_(o.clone_refused_),
      offset_(o.offset_),
      stage_(std::move(o.stage_)),
      stage_len_(o.stage_len_) {
  o.fd_ = -1;
  o.temp_name_.clear();
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::allowUnnamedFiles(bool allow) { unnamed_allowed.store(allow); }

void PendingFile::setBeforeRenameHook(void (*hook)()) { before_rename_hook.store(hook); }

void PendingFile::letGoOfReplacedFiles() {
  while (held_replaced.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(reusable_mutex);
  for (auto& [area, names] : reusable_names) {
    for (const auto& name : names) ::unlink(name.c_str());
  }
  reusable_names.clear();
  reusable_count = 0;
}

namespace {

struct TargetState {
  bool missing = false;  // nothing is there
  PendingFile::Replaced replaced = PendingFile::Replaced::kNothing;
};

// What is at a pending file's target; an error when it is a directory.
Result<TargetState> targetState(const std::string& target) {
  struct stat st;
  TargetState state;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fileError("open", target, EISDIR);
    if (S_ISREG(st.st_mode)) {
      state.replaced = st.st_size >= kLargeReplaced ? PendingFile::Replaced::kLargeFile
                                                    : PendingFile::Replaced::kSmallFile;
    }
  } else {
    state.missing = errno == ENOENT;
  }
  return state;
}

}  // namespace

Result<PendingFile> PendingFile::create(const std::string& target, const std::string& temp_area,
                                        bool reuse_replaced) {
  if (hasNul(target) || hasNul(temp_area)) return fileError("open", target, EINVAL);
  auto state = targetState(target);
  if (!state) return state.error();
  const bool missing = state->missing;
  const Replaced replaced = state->replaced;
  struct stat st;
  std::string directory = parentOf(target);
  std::string area = temp_area.empty() ? directory : temp_area;
  auto made = [&](int fd, std::string temp) {
    PendingFile file(target, area, fd, std::move(temp));
    file.target_missing_ = missing;
    file.replaces_ = replaced;
    return file;
  };
  // A file that replaces another needs a name anyway: a reused one has it.
  if (reuse_replaced && replaced != Replaced::kNothing) {
    if (auto reused = openReusable(area)) {
      PendingFile file = made(reused->first, std::move(reused->second));
      file.reused_ = true;
      return file;
    }
  }
  if (unnamed_allowed.load(std::memory_order_relaxed)) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return made(fd, "");
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fileError("open", target, errno);
    }
  } else if (::stat(directory.c_str(), &st) != 0) {
    return fileError("open", target, errno);  // as opening an unnamed file there would fail
  }
  // The file system has no unnamed files: a uniquely named one in the temporary area instead.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temporaryName(area);
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return made(fd, std::move(temp));
    if (errno == ENOENT && !temp_area.empty() && attempt == 0) {
      if (auto r = makeDirectories(area); !r) return r.error();
      continue;
    }
    if (errno != EEXIST) return fileError("open", target, errno);
  }
  return fileError("open", target, EEXIST);
}

Result<PendingFile> PendingFile::createWithDirectories(const std::string& target,
                                                       const std::string& directory,
                                                       const std::string& temp_area,
                                                       bool reuse_replaced) {
  // The directory usually exists: try first, make it only when it is missing.
  auto file = create(target, temp_area, reuse_replaced);
  if (file || (file.error().code != ENOENT && file.error().code != ENOTDIR)) return file;
  std::vector<std::string> made;
  if (auto r = makeDirectories(directory, &made); !r) return r.error();
  auto made_file = create(target, temp_area);
  if (made_file) made_file->made_directories_ = std::move(made);
  return made_file;
}

Result<PendingFile> PendingFile::resume(const std::string& target, const std::string& path,
                                        uint64_t length) {
  if (hasNul(target)) return fileError("open", target, EINVAL);
  auto state = targetState(target);
  if (!state) return state.error();
  PendingFile file(target, parentOf(path), -1, "");
  file.target_missing_ = state->missing;
  file.replaces_ = state->replaced;
  if (auto r = file.continueFrom(path, length); !r) return r.error();
  return file;
}

Result<void> PendingFile::continueFrom(const std::string& path, uint64_t length) {
  if (hasNul(path)) return fileError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      ::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return fileError("write", path, err);
  }
  discard();
  fd_ = fd;
  temp_name_ = path;
  temp_area_ = parentOf(path);
  offset_ = length;
  direct_ = direct_refused_ = clone_refused_ = false;
  return {};
}

Result<uint64_t> PendingFile::suspend() {
  if (stage_len_ > 0) {
    if (auto r = flushStage(); !r) return r.error();
  }
  stage_.reset();
  if (temp_name_.empty()) return fileError("close", target_, EINVAL);  // nothing would keep it
  ::close(fd_);
  fd_ = -1;
  temp_name_.clear();
  return offset_;
}

bool PendingFile::setDirect(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    if (on) direct_refused_ = true;
    return false;
  }
  direct_ = on;
  return true;
}

Result<void> PendingFile::write(const char* data, size_t size) {
  if (stage_len_ > 0) {
    if (auto r = flushStage(); !r) return r;
  }
  if (direct_ && !directAligned(data, size, offset_)) {
    if (!setDirect(false)) return fileError("write", target_, errno);
  } else if (prefer_direct_ && !direct_ && !direct_refused_ && size >= kDirectMinimum &&
             directAligned(data, size, offset_)) {
    setDirect(true);
  }
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct_) {
        // The file system takes the flag but not these writes: write normally from here on.
        int err = errno;
        if (!setDirect(false)) return fileError("write", target_, err);
        direct_refused_ = true;
        continue;
      }
      return fileError("write", target_, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
    if (direct_ && size > 0 && !directAligned(data, size, offset_) && !setDirect(false)) {
      return fileError("write", target_, errno);
    }
  }
  if (stream_) streamWritten();
  return {};
}

void PendingFile::streamWritten() {
  while (offset_ - streamed_ >= kStreamWindow) {
    (void)::sync_file_range(fd_, static_cast<off64_t>(streamed_), kStreamWindow,
                            SYNC_FILE_RANGE_WRITE);
    if (streamed_ >= kStreamWindow) {
      const auto before = static_cast<off64_t>(streamed_ - kStreamWindow);
      (void)::sync_file_range(
          fd_, before, kStreamWindow,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      (void)::posix_fadvise(fd_, before, kStreamWindow, POSIX_FADV_DONTNEED);
    }
    streamed_ += kStreamWindow;
  }
}

Result<void> PendingFile::flushStage() {
  size_t n = stage_len_;
  stage_len_ = 0;
  return write(stage_.get(), n);
}

Result<uint64_t> PendingFile::copyThroughStage(int in, const std::string& source) {
  if (!stage_) stage_ = allocateAligned(kStageSize);
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(in, stage_.get() + stage_len_, kStageSize - stage_len_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", source, errno);
    if (n == 0) break;
    stage_len_ += static_cast<size_t>(n);
    copied += static_cast<uint64_t>(n);
    if (stage_len_ == kStageSize) {
      if (auto r = flushStage(); !r) return r.error();
    }
  }
  return copied;
}

std::optional<uint64_t> PendingFile::cloneFrom(int in) {
  // Bytes still gathered for a direct write come first: this source is then copied after them.
  if (clone_refused_ || stage_len_ > 0) return std::nullopt;
  struct stat st;
  if (offset_ % kDirectAlignment != 0 || ::fstat(in, &st) != 0) return std::nullopt;
  file_clone_range range{};
  range.src_fd = in;
  range.src_length = 0;  // to the source's end, whose last block may be partial
  range.dest_offset = offset_;
  if (::ioctl(fd_, FICLONERANGE, &range) != 0) {
    // EINVAL is about this piece's alignment; anything else means the file system (or this pair
    // of files) cannot share blocks at all.
    if (errno != EINVAL) clone_refused_ = true;
    return std::nullopt;
  }
  // Sharing blocks leaves the file position alone: later writes go after the shared part. Should
  // that fail, the copy that follows writes the same bytes over the shared ones.
  const uint64_t end = offset_ + static_cast<uint64_t>(st.st_size);
  if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) {
    clone_refused_ = true;
    return std::nullopt;
  }
  offset_ = end;
  return static_cast<uint64_t>(st.st_size);
}

Result<uint64_t> PendingFile::appendFileFrom(const std::string& source) {
  if (hasNul(source)) return fileError("open", source, EINVAL);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError("open", source, errno);
  Result<uint64_t> appended = appendFrom(in, source);
  ::close(in);
  return appended;
}

Result<uint64_t> PendingFile::writeFileAt(const std::string& source, uint64_t at) {
  if (hasNul(source)) return fileError("open", source, EINVAL);
  if (auto r = flushStaged(); !r) return r.error();
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError("open", source, errno);
  // Copied as appends are, from `at` on; appends then go on from the end.
  const uint64_t end = offset_;
  auto copy = [&]() -> Result<uint64_t> {
    if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0)
      return fileError("write", target_, errno);
    offset_ = at;
    auto by_kernel = copyInKernel(in);
    if (!by_kernel) return by_kernel.error();
    if (*by_kernel) return **by_kernel;
    return copyByReads(in, source);
  };
  Result<uint64_t> copied = copy();
  ::close(in);
  offset_ = std::max(end, offset_);
  if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
    return fileError("write", target_, errno);
  }
  return copied;
}

Result<uint64_t> PendingFile::appendFrom(int in, const std::string& source) {
  // Where the file system shares blocks between files, the source's blocks become ours without
  // a byte copied.
  if (auto cloned = cloneFrom(in)) return *cloned;
  if (prefer_direct_ && !direct_refused_) return copyThroughStage(in, source);
  auto copied = copyInKernel(in);
  if (!copied) return copied.error();
  if (*copied) return **copied;
  return copyByReads(in, source);
}

Result<std::optional<uint64_t>> PendingFile::copyInKernel(int in) {
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::copy_file_range(in, nullptr, fd_, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
         errno == EBADF)) {
      return std::optional<uint64_t>();  // the kernel refuses this pair of files
    }
    if (n < 0) return fileError("write", target_, errno);
    if (n == 0) return std::optional<uint64_t>(copied);
    copied += static_cast<uint64_t>(n);
    offset_ += static_cast<uint64_t>(n);
  }
}

Result<uint64_t> PendingFile::copyByReads(int in, const std::string& source) {
  constexpr size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(in, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", source, errno);
    if (n == 0) return copied;
    if (auto r = write(buffer.get(), static_cast<size_t>(n)); !r) return r.error();
    copied += static_cast<uint64_t>(n);
  }
}

Result<std::string> PendingFile::linkUnderTemporaryName() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temporaryName(temp_area_);
    int err = linkUnnamed(fd_, temp.c_str());
    if (err == 0) return temp;
    if (err == ENOENT && attempt == 0) {
      if (auto r = makeDirectories(temp_area_); !r) return r.error();
      continue;
    }
    if (err != EEXIST) return fileError("link", target_, err);
  }
  return fileError("link", target_, EEXIST);
}

void PendingFile::setAttribute(const char* name, const std::string& value) {
  if (fd_ >= 0) (void)::fsetxattr(fd_, name, value.data(), value.size(), 0);
}

std::optional<int64_t> PendingFile::modifiedNs() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return modificationNs(st);
}

std::optional<struct stat> PendingFile::status() {
  struct stat st;
  if (fd_ < 0 || !flushStaged() || ::fstat(fd_, &st) != 0) return std::nullopt;
  return st;
}

Result<void> PendingFile::flushStaged() {
  if (stage_len_ > 0) return flushStage();
  return {};
}

void PendingFile::startWritingOut() {
  if (durable_ && fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> PendingFile::commit() {
  if (stage_len_ > 0) {
    if (auto r = flushStage(); !r) return r;
  }
  stage_.reset();
  // A reused file may still hold earlier bytes past the new content.
  if (reused_ && ::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
    return fileError("write", target_, errno);
  }
  // The data first: a name must never reach the disk before the content it names.
  if (durable_ && ::fdatasync(fd_) != 0) return fileError("sync", target_, errno);
  std::string temp = temp_name_;
  if (temp.empty()) {
    // A new key takes the unnamed file's link at once: linking never replaces a file, so what
    // appears is whole. Otherwise the file gets a private name and is renamed over the target.
    if (target_missing_) {
      int err = linkUnnamed(fd_, target_.c_str());
      // The target's directory went away meanwhile (a completion claimed the upload whose part
      // this is): the store goes into the directory made anew, as if it had come a moment later.
      if (err == ENOENT && makeDirectories(parentOf(target_), &made_directories_)) {
        err = linkUnnamed(fd_, target_.c_str());
      }
      if (err == 0) {
        ::close(fd_);
        fd_ = -1;
        return syncNames();
      }
      if (err != EEXIST) return fileError("link", target_, err);
    }
    auto linked = linkUnderTemporaryName();
    if (!linked) return linked.error();
    temp = std::move(*linked);
    temp_name_ = temp;
  }
  if (auto hook = before_rename_hook.load()) hook();
  // ext4 starts writing out a file renamed over another one inside the rename, while it holds the
  // directory's lock, so every other store into that directory waits for the disk queue. Started
  // here, that writing happens outside the lock and the rename finds nothing left to start. (A
  // swap of names starts nothing, but the content should still be on its way before the name.)
  if (reused_ && !durable_) {
    // Written over blocks that held another file, the new bytes are on the disk before the name
    // changes: a file system orders only newly allocated blocks before the names that lead to
    // them, and after a power cut this key must not show the earlier file's bytes.
    (void)::sync_file_range(
        fd_, 0, 0,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  } else if (!durable_) {
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  if (replaces_ == Replaced::kNothing || !swapWithTarget(temp)) {
    if (auto r = renameOverTarget(temp); !r) return r;
  }
  temp_name_.clear();
  ::close(fd_);
  fd_ = -1;
  return syncNames();
}

Result<void> PendingFile::renameOverTarget(const std::string& temp) {
  // Hold on to the file being replaced, to let it go after the answer (see kLargeReplaced).
  const bool hold = replaces_ == Replaced::kLargeFile ||
                    (replaces_ == Replaced::kSmallFile && held_replaced.load() < kMostHeldReplaced);
  int replaced = hold ? ::open(target_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  int renamed = ::rename(temp.c_str(), target_.c_str());
  if (renamed != 0 && errno == ENOENT && makeDirectories(parentOf(target_), &made_directories_)) {
    renamed = ::rename(temp.c_str(), target_.c_str());  // the directory went away, as above
  }
  if (renamed != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    temp_name_.clear();
    if (replaced >= 0) ::close(replaced);
    return fileError("rename", target_, err);
  }
  if (replaced >= 0) {
    letGoLater(replaces_ == Replaced::kLargeFile, [replaced] { ::close(replaced); });
  }
  return {};
}

bool PendingFile::swapWithTarget(const std::string& temp) {
  if (!names_swap.load(std::memory_order_relaxed)) return false;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) names_swap.store(false);
    return false;  // (nothing at the target any more, for one: the rename decides)
  }
  struct stat st;
  if (::lstat(temp.c_str(), &st) != 0) return true;  // someone removed it already
  if (S_ISDIR(st.st_mode)) {
    // A directory took the key's place since this file was begun: it goes back, and the rename
    // refuses, as over any directory.
    (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE);
    return false;
  }
  if (!reusable(st) || !keepForReuse(temp_area_, temp)) {
    removeReplaced(temp, st.st_size);
  }
  return true;
}

Result<void> PendingFile::syncNames() {
  if (!durable_) return {};
  std::vector<std::string> changed{parentOf(target_)};
  for (const auto& made : made_directories_) changed.push_back(parentOf(made));
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& directory : changed) {
    if (auto r = syncDirectory(directory); !r) return r;
  }
  return {};
}

void PendingFile::discard() {
  stage_.reset();
  stage_len_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_name_.empty()) {
    ::unlink(temp_name_.c_str());
    temp_name_.clear();
  }
}

}  // namespace ferrobin
