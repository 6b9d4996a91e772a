#pragma once

// The file layer under the handlers. Every call blocks and is made on the blocking pool.
// Errors read "<operation> <absolute path>: <system reason>". A path holding a NUL byte is
// refused here with "invalid argument" and never reaches the system cut short: the name rules
// let such keys through, and this is where they stop.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrobin {

Error fileError(std::string_view operation, std::string_view path, int err);

// Creates a directory and every missing parent (0755); an existing directory is fine.
[[nodiscard]] Result<void> makeDirectories(const std::string& path);

enum class PathKind { kMissing, kFile, kDirectory };

// What is at `path`; "missing" covers ENOENT and ENOTDIR (a parent that is a file).
[[nodiscard]] Result<PathKind> statPath(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_directory = false;
};

// The entries of a directory in name order, "." and ".." left out.
[[nodiscard]] Result<std::vector<DirEntry>> listDirectory(const std::string& path);

// Removes a file (never a directory).
[[nodiscard]] Result<void> removeFile(const std::string& path);

// Removes a directory tree; failures are ignored.
void removeTree(const std::string& path);

// Removes a chunk directory with its content, but keeps every subdirectory that holds part
// files somewhere inside: that is another upload, whose id nests inside this one's.
void removeChunkDirectory(const std::string& path);

// Makes a merged upload's chunk directory disappear at once: renamed to a name inside `area` that
// no upload id or key can name, then deleted on the blocking pool in the background (deleting
// a large tree takes longer than the merge itself). A directory that holds a nested upload is
// cleaned in place instead, keeping the nested upload.
void retireChunkDirectory(const std::string& path, const std::string& area);

// Whether a chunk-area entry is a retired directory (left behind if the process ended before
// its deletion).
bool isRetiredChunkDirectory(std::string_view name);

// Deletes retired directories left in the chunk area of `dir`; called at start-up.
void sweepRetiredChunkDirectories(const std::string& dir);

// Whether files in `directory` can share blocks (reflink), as XFS and btrfs can: a merge then
// takes the parts' blocks instead of copying their bytes. Found out once per file system by
// trying it on two unnamed files there; anything that stops the trial counts as no, unremembered.
bool sharesBlocks(const std::string& directory);

// Direct writes (past the page cache) need buffers, lengths and file offsets on this boundary.
inline constexpr size_t kDirectAlignment = 4096;

struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<char[], AlignedFree>;
// A buffer of `size` bytes (a multiple of kDirectAlignment) aligned for direct writes.
AlignedBuffer allocateAligned(size_t size);

// A file being written for `target`: it lives under a private temporary name (or none at all)
// in the target's directory and takes the target's name only on commit, so a failed or refused
// store never touches what was stored under that name before, and readers never see half a file.
class PendingFile {
 public:
  // Fails like opening the target would: "open <target>: is a directory" and so on.
  [[nodiscard]] static Result<PendingFile> create(const std::string& target);

  // create(), making the target's directory (and its parents, 0755) first when it is missing.
  [[nodiscard]] static Result<PendingFile> createWithDirectories(const std::string& target,
                                                                 const std::string& directory);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Large content: write it past the page cache where the file system allows. Writes of aligned
  // buffers with aligned lengths then go straight to the disk; any other write (the tail) is
  // written normally. Saves copying every byte into the page cache and filling memory with
  // pages of a file nobody is reading.
  void preferDirectWrites() { prefer_direct_ = true; }

  [[nodiscard]] Result<void> write(const char* data, size_t size);
  // Appends the whole content of the file at `source`; returns the bytes copied.
  [[nodiscard]] Result<uint64_t> appendFileFrom(const std::string& source);
  // Gives the content the target's name, replacing what was there.
  [[nodiscard]] Result<void> commit();
  // Closes and removes the content; also done by the destructor unless committed.
  void discard();

 private:
  PendingFile(std::string target, std::string directory, int fd, std::string temp_name);
  static Result<PendingFile> open(const std::string& target, int& err);
  bool setDirect(bool on);
  Result<void> flushStage();
  Result<uint64_t> copyThroughStage(int in, const std::string& source);
  // Appends the whole file open at `in` by sharing its blocks; nothing when that cannot be done.
  std::optional<uint64_t> cloneFrom(int in);
  std::string target_;
  std::string directory_;
  int fd_ = -1;
  std::string temp_name_;        // empty for an unnamed (O_TMPFILE) file
  bool target_missing_ = false;  // nothing was at the target when the file was created
  bool replaces_large_ = false;  // a large file was at the target
  bool prefer_direct_ = false;
  bool direct_ = false;
  bool direct_refused_ = false;
  bool clone_refused_ = false;
  uint64_t offset_ = 0;  // bytes written so far
  AlignedBuffer stage_;  // appended bytes gathered into aligned direct writes
  size_t stage_len_ = 0;
};

}  // namespace ferrobin
