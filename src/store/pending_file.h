#pragma once

// Files being written for a key or a part, and what the file system under them can do. Every
// call blocks and is made on the blocking pool.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrobin {

// Whether files in `directory` can share blocks (reflink), as XFS and btrfs can: a merge then
// takes the parts' blocks instead of copying their bytes. Found out once per file system by
// trying it on two unnamed files there; anything that stops the trial counts as no, unremembered.
bool sharesBlocks(const std::string& directory);

// Direct writes (past the page cache) need buffers, lengths and file offsets on this boundary.
inline constexpr size_t kDirectAlignment = 4096;

struct AlignedFree {
  size_t size = 0;
  void operator()(char* p) const;
};
using AlignedBuffer = std::unique_ptr<char[], AlignedFree>;
// A buffer of `size` bytes (a multiple of kDirectAlignment) aligned for direct writes. A mapping of
// its own, given back to the system when freed: taken from the allocator, such buffers stay in its
// per-thread arenas after a burst of concurrent uploads, tens of MiB never given back.
AlignedBuffer allocateAligned(size_t size);

// A file being written for `target`: it lives under a private temporary name in the temporary
// area (or under none at all) and takes the target's name only on commit, so a failed or refused
// store never touches what was stored under that name before, and readers never see half a file.
class PendingFile {
 public:
  // What was at the target when the file was made: a replaced file is let go after the commit.
  enum class Replaced { kNothing, kSmallFile, kLargeFile };

  // Fails like opening the target would: "open <target>: is a directory" and so on.
  // `temp_area` is the directory of temporary names, on the target's file system (made when
  // missing); empty: the target's own directory. With `reuse_replaced`, a file that replaces
  // another may be written over a small file an earlier commit replaced (never for a part file:
  // see the definition).
  [[nodiscard]] static Result<PendingFile> create(const std::string& target,
                                                  const std::string& temp_area = "",
                                                  bool reuse_replaced = false);

  // create(), making the target's directory (and its parents, 0755) first when it is missing.
  [[nodiscard]] static Result<PendingFile> createWithDirectories(const std::string& target,
                                                                 const std::string& directory,
                                                                 const std::string& temp_area = "",
                                                                 bool reuse_replaced = false);

  // Reopens the file at `path`, left by suspend(), as pending for `target`, cut to its first
  // `length` bytes; appends continue there and commit renames it onto the target. It must lie on
  // the target's file system. Fails like opening `path` or the target would.
  [[nodiscard]] static Result<PendingFile> resume(const std::string& target,
                                                  const std::string& path, uint64_t length);

  // Gives up what was written so far and goes on from the first `length` bytes of the file at
  // `path` instead (left by suspend(), on the target's file system), which commit renames onto
  // the target. On failure the file is as it was.
  [[nodiscard]] Result<void> continueFrom(const std::string& path, uint64_t length);

  // Whether new pending files may be unnamed (O_TMPFILE) where the file system has them; on by
  // default. Off, every pending file is named from the start, as on file systems without
  // unnamed files: tests use it to see every name a store could leave behind.
  static void allowUnnamedFiles(bool allow);

  // Called between giving the content its temporary name and the rename onto the target, where
  // a crash leaves the temporary name behind; tests use it to stop there.
  static void setBeforeRenameHook(void (*hook)());

  // Waits until the files replaced by commits are all removed (that happens on other threads,
  // after the commit), and removes those kept for reuse; tests use it.
  static void letGoOfReplacedFiles();

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Large content: write it past the page cache where the file system allows. Writes of aligned
  // buffers with aligned lengths then go straight to the disk; any other write (the tail) is
  // written normally. Saves copying every byte into the page cache and filling memory with
  // pages of a file nobody is reading.
  void preferDirectWrites() { prefer_direct_ = true; }

  // Large content written through the page cache as a stream: the writing out of each window of
  // kStreamWindow bytes starts as soon as it is written, and the window before it, once on the
  // disk, leaves the cache. The writer runs at the speed of memory while the disk keeps up, never
  // waits for a write that is not the one before last, and no upload leaves more than two windows
  // dirty or cached behind it.
  void streamWrites() { stream_ = true; }
  static constexpr uint64_t kStreamWindow = 8 << 20;

  // Commit waits until the content and its name are on stable storage (the data, then every
  // directory whose entries the store changed), so that what a 200 acknowledged survives a power
  // cut. Off by default: the kernel writes the file out in its own time.
  void makeDurable() { durable_ = true; }
  // When durable, starts writing out what was written so far: the disk then writes it while the
  // caller does more before the commit (a notification's record, written and waited for then),
  // and the commit's sync waits for less.
  void startWritingOut();

  [[nodiscard]] Result<void> write(const char* data, size_t size);
  // Sets the extended attribute `name` of the content; nothing where the file system has none.
  void setAttribute(const char* name, const std::string& value);
  // The content's modification time in nanoseconds since the epoch; none when it cannot be told.
  std::optional<int64_t> modifiedNs() const;
  // The content's status (device, inode, size, times) with every staged byte written out; none
  // when it cannot be told.
  std::optional<struct stat> status();
  // Writes out what the aligned stage still holds, so that no write follows (commit would do it
  // otherwise): what the modification time is taken after must be the last change.
  Result<void> flushStaged();
  // Appends the whole content of the file at `source`; returns the bytes copied.
  [[nodiscard]] Result<uint64_t> appendFileFrom(const std::string& source);
  // Writes the whole content of the file at `source` at `at`, over what is there (the content
  // grows when it reaches past its end); returns the bytes copied.
  [[nodiscard]] Result<uint64_t> writeFileAt(const std::string& source, uint64_t at);
  // Appends the whole file just opened at `in` (named `source` in errors), the cheapest way the
  // file systems allow: by sharing its blocks, through the aligned stage past the page cache
  // (when preferred), by the kernel's copy, by reads and writes.
  [[nodiscard]] Result<uint64_t> appendFrom(int in, const std::string& source);
  // Gives the content the target's name, replacing what was there.
  [[nodiscard]] Result<void> commit();
  // Closes and removes the content; also done by the destructor unless committed.
  void discard();
  // Closes a file opened by resume() but keeps its content under its name, for the next resume();
  // the bytes written. An unnamed file cannot be kept (EINVAL).
  [[nodiscard]] Result<uint64_t> suspend();

 private:
  PendingFile(std::string target, std::string temp_area, int fd, std::string temp_name);
  Result<std::string> linkUnderTemporaryName();
  bool setDirect(bool on);
  void streamWritten();
  Result<void> flushStage();
  Result<uint64_t> copyThroughStage(int in, const std::string& source);
  Result<std::optional<uint64_t>> copyInKernel(int in);
  Result<uint64_t> copyByReads(int in, const std::string& source);
  Result<void> syncNames();
  // Swaps names with the target, whose file is then removed; false where that could not be done,
  // with nothing changed.
  bool swapWithTarget(const std::string& temp);
  // Renames `temp` over the target, holding the file replaced to let it go after the answer.
  Result<void> renameOverTarget(const std::string& temp);
  std::optional<uint64_t> cloneFrom(int in);
  std::string target_;
  std::string temp_area_;  // where temporary names live
  int fd_ = -1;
  std::string temp_name_;                   // empty for an unnamed (O_TMPFILE) file
  bool target_missing_ = false;             // nothing was at the target when the file was created
  Replaced replaces_ = Replaced::kNothing;  // what was at the target
  bool reused_ = false;                     // a replaced file written over (see create)
  bool prefer_direct_ = false;
  bool stream_ = false;
  uint64_t streamed_ = 0;  // bytes whose writing out has been started
  bool durable_ = false;
  std::vector<std::string> made_directories_;  // made for this file, outermost first
  bool direct_ = false;
  bool direct_refused_ = false;
  bool clone_refused_ = false;
  uint64_t offset_ = 0;  // bytes written so far
  AlignedBuffer stage_;  // appended bytes gathered into aligned direct writes
  size_t stage_len_ = 0;
};

}  // namespace ferrobin
