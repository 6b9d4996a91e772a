/*
 * Turns POSIX file calls into Result values or callbacks for the rest of the store. The functions
 * that hand a path to the system and return a Result refuse a NUL byte first, then pass any
 * failing errno through fileError, which builds the message and the error kind. Reading by path
 * opens the file and leaves the loop to the variant that takes a descriptor; the tree walk
 * recurses through a helper that records how it ended. No state is kept between calls, so what
 * another process changes between two system calls has to be tolerated here, as in directory
 * creation.
 */
#include "store/fs_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/sha256.h"
#include "base/utf8.h"

namespace ferrobin {

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "/a/b/" gives "/a/b", since a
// trailing slash counts as the last separator.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error fileError(std::string_view operation, std::string_view path, int err) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  Error error = makeError(std::move(text), err);
  // A directory where a file must be, or a file where a directory must be: names the clients
  // chose meet each other, the client's conflict rather than the server's failure.
  if (err == EISDIR || err == ENOTDIR) error.kind = ErrorKind::kConflict;
  return error;
}

Result<void> makeDirectories(const std::string& path, std::vector<std::string>* made) {
  if (hasNul(path)) return fileError("mkdir", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, ENOTDIR);
  }
  // Create from the deepest existing ancestor down.
  std::vector<std::string> missing;
  std::string p = path;
  // Climbing ends at "/" or "." because parentOf settles there. With only "/a" present, "/a/b/c"
  // leaves missing as "/a/b/c", "/a/b", which the loop below takes in reverse.
  while (!p.empty() && p != "/" && p != ".") {
    // Any stat failure counts as missing here; if the cause is something else, such as
    // permissions, the mkdir below reports it.
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fileError("mkdir", p, ENOTDIR);
      break;
    }
    missing.push_back(p);
    p = parentOf(p);
  }
  for (size_t i = missing.size(); i-- > 0;) {  // outermost first
    const std::string& dir = missing[i];
    if (::mkdir(dir.c_str(), 0755) == 0) {
      if (made) made->push_back(dir);
      continue;
    }
    // Another thread or process may have created the directory since the stat, which is fine. A
    // path with a trailing slash also comes here: "/a/b/" is listed after "/a/b" has been made.
    if (errno != EEXIST) return fileError("mkdir", dir, errno);
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return fileError("mkdir", dir, ENOTDIR);
  }
  return {};
}

Result<void> syncDirectory(const std::string& path) {
  if (hasNul(path)) return fileError("sync", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("sync", path, errno);
  int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (synced != 0) return fileError("sync", path, err);
  return {};
}

// Follows symbolic links, so a link to a directory is kDirectory and a dangling link is kMissing.
// kFile means whatever is not a directory, devices and FIFOs included.
Result<PathKind> statPath(const std::string& path) {
  if (hasNul(path)) return fileError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    return fileError("stat", path, errno);
  }
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

Result<uint64_t> readFileThrough(const std::string& path,
                                 const std::function<void(const char*, size_t)>& sink,
                                 const std::atomic<bool>& stop, uint64_t length) {
  if (hasNul(path)) return fileError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto read = readOpenFileThrough(fd, path, sink, stop, length);
  ::close(fd);
  return read;
}

// The caller keeps ownership of the descriptor. pread takes explicit offsets, so the descriptor's
// own position is neither used nor moved.
Result<uint64_t> readOpenFileThrough(int fd, const std::string& path,
                                     const std::function<void(const char*, size_t)>& sink,
                                     const std::atomic<bool>& stop, uint64_t length) {
  // What is read through is mostly hashed. (No larger than what is to be read: a small file's
  // digest would otherwise map, fault in and unmap a whole piece, the most of its cost.)
  const size_t piece = static_cast<size_t>(std::clamp<uint64_t>(length, 1, kHashReadPiece));
  auto buffer = std::make_unique_for_overwrite<char[]>(piece);
  uint64_t total = 0;
  // The flag is looked at between pieces, so a stopped read returns a short total as a success,
  // not an error; a caller that cares must compare the total or check the flag.
  while (total < length && !stop.load(std::memory_order_relaxed)) {
    ssize_t n =
        ::pread(fd, buffer.get(), static_cast<size_t>(std::min<uint64_t>(piece, length - total)),
                static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", path, errno);
    // The file ended before `length`: also a success with a short total.
    if (n == 0) break;
    sink(buffer.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  return total;
}

Result<std::vector<DirEntry>> listDirectory(const std::string& path) {
  if (hasNul(path)) return fileError("open", path, EINVAL);
  DIR* d = ::opendir(path.c_str());
  if (!d) return fileError("open", path, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirEntry entry{e->d_name, false};
    // A symbolic link has its own type, so a link to a directory is not marked as one; the lstat
    // below gives the same answer where the file system reports no type.
    if (e->d_type == DT_DIR) {
      entry.is_directory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string child = path + "/" + entry.name;
      entry.is_directory = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  int err = errno;
  ::closedir(d);
  if (err) return fileError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

// walkTree below `dir`, `depth` levels below the root; false once the visitor stopped the walk.
bool walkBelow(const std::string& dir, int depth, int max_depth,
               const std::function<WalkStep(const WalkEntry&)>& visit, WalkEnd& end) {
  // With max_depth 1, the root (depth 0) and its subdirectories (depth 1) are read, so entries of
  // depth 1 and 2 are visited, but directories at depth 2 stay unread. Returning true lets the
  // walk go on with their siblings.
  if (depth > max_depth) {
    end.too_deep = true;
    return true;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  // Descending waits until this directory is closed, so a deep tree does not hold one open stream
  // per level, and this directory's entries are visited before those below them.
  std::vector<std::string> subdirectories;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string child = dir + "/" + e->d_name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;
    // The entry refers to `child`, `st` and the readdir buffer, so a visitor must copy what it
    // wants to keep beyond the call. `child` is moved from only after the visit.
    if (visit(WalkEntry{child, e->d_name, st, depth + 1}) == WalkStep::kStop) {
      ::closedir(d);
      end.stopped = true;
      return false;
    }
    if (S_ISDIR(st.st_mode)) subdirectories.push_back(std::move(child));
  }
  ::closedir(d);
  for (const auto& s : subdirectories) {
    if (!walkBelow(s, depth + 1, max_depth, visit, end)) return false;
  }
  return true;
}

}  // namespace

WalkEnd walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                 int max_depth) {
  WalkEnd end;
  // The returned flag merely unwinds the recursion; `end.stopped` already tells the caller the
  // same.
  walkBelow(root, 0, max_depth, visit, end);
  return end;
}

Result<void> removeFile(const std::string& path) {
  if (hasNul(path)) return fileError("remove", path, EINVAL);
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

void removeTree(const std::string& path) {
  if (hasNul(path)) return;
  std::error_code ignored;  // links are removed, never followed
  std::filesystem::remove_all(path, ignored);
}

}  // namespace ferrobin
