#pragma once

// Thin wrappers of the file-system calls the store makes. Every call blocks and is made on the
// blocking pool. Errors read "<operation> <absolute path>: <system reason>" and carry the errno
// as their kind. A path holding a NUL byte is refused here with "invalid argument" and never
// reaches the system cut short: the name rules let such keys through, and this is where they stop.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrobin {

// EISDIR and ENOTDIR are of the conflict kind.
Error fileError(std::string_view operation, std::string_view path, int err);

// A file's modification time in nanoseconds since the epoch, as its status gives it.
inline int64_t modificationNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether a path holds a NUL byte (and so cannot be handed to the system).
bool hasNul(const std::string& path);

// The directory part of a path: "." when it has no slash, "/" for a file in the root.
std::string parentOf(const std::string& path);

// Creates a directory and every missing parent (0755); an existing directory is fine. `made`, when
// given, gets the directories this call created, outermost first.
[[nodiscard]] Result<void> makeDirectories(const std::string& path,
                                           std::vector<std::string>* made = nullptr);

// Waits until the directory's entries are on stable storage: a file linked or renamed into it
// then survives a power cut.
[[nodiscard]] Result<void> syncDirectory(const std::string& path);

enum class PathKind { kMissing, kFile, kDirectory };

// What is at `path`; "missing" covers ENOENT and ENOTDIR (a parent that is a file).
[[nodiscard]] Result<PathKind> statPath(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_directory = false;
};

// The entries of a directory in name order, "." and ".." left out.
[[nodiscard]] Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// One entry met by walkTree: its whole path, its name, what lstat(2) says of it, and its depth
// (1 for the root's own entries).
struct WalkEntry {
  const std::string& path;
  std::string_view name;
  const struct stat& st;
  int depth;
};
enum class WalkStep { kGoOn, kStop };
// How a walk ended: stopped by the visitor, and whether directories deeper than the limit were
// left unread.
struct WalkEnd {
  bool stopped = false;
  bool too_deep = false;
};

// Visits every entry below `root` (symbolic links not followed), each directory's entries before
// the entries below them, directories deeper than `max_depth` levels below `root` unread.
// Entries that vanish meanwhile and directories that cannot be read are passed over.
WalkEnd walkTree(const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                 int max_depth = 64);

// Reads the file at `path` from its start, at most `length` bytes or to its end, handing each
// piece read to `sink` in order, until `stop` turns true; the bytes read.
[[nodiscard]] Result<uint64_t> readFileThrough(
    const std::string& path, const std::function<void(const char* data, size_t size)>& sink,
    const std::atomic<bool>& stop, uint64_t length = UINT64_MAX);

// readFileThrough of the file open as `fd` (`path` names it in errors), whatever its position.
[[nodiscard]] Result<uint64_t> readOpenFileThrough(
    int fd, const std::string& path, const std::function<void(const char* data, size_t size)>& sink,
    const std::atomic<bool>& stop, uint64_t length = UINT64_MAX);

// Removes a file (never a directory).
[[nodiscard]] Result<void> removeFile(const std::string& path);

// Removes a directory tree (or a file); failures are ignored.
void removeTree(const std::string& path);

}  // namespace ferrobin
