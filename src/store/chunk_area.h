#pragma once

// The chunk area's layout: the one owner of the names the store keeps below the upload
// directory for parted uploads (the area itself, part files, retired directories, temporary
// names), and of the chunk directories' life cycle (removal, retirement, the start-up sweep).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct stat;

namespace ferrobin {

// The chunk area's name below the upload directory.
inline constexpr const char* kChunkAreaName = ".chunks";

// The chunk area of the upload directory `dir`: `dir` joined with the area's name, cleaned.
std::string chunkAreaIn(std::string_view dir);

// The file name of part `number` in a chunk directory: "part_<number>".
std::string partFileName(int64_t number);

// Whether a chunk-directory entry is a part file (its name starts with "part_").
bool isPartFileName(std::string_view name);

// The number of a part file from the text after "part_": decimal digits with at most one leading
// sign; beyond the signed 64-bit range the nearest bound (reading stops at the digit that passes
// it); any other text, an empty rest or a lone sign included, 0.
int64_t partNumberOf(std::string_view file_name);

// A part file of an upload as it stands in its chunk directory.
struct StoredPart {
  std::string name;  // the file's name in the chunk directory
  int64_t number = 0;
  uint64_t size = 0;
  // Which file it is: a part sent again is another file under the same name.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
};

// The part file `name` as `st` (its stat) describes it.
StoredPart describePart(std::string name, const struct stat& st);

// The part files in the chunk directory `path`, sorted by part number. An error of kind ENOENT
// when there is no such directory (no such upload, or a completion claimed it).
[[nodiscard]] Result<std::vector<StoredPart>> listParts(const std::string& path);

// The private directory inside the chunk area `area` where files being written get their
// temporary names: on the upload directory's file system, so renaming one to its key stays
// atomic, and named so that no key or upload id can name it (both refuse "..").
std::string temporaryArea(const std::string& area);

// Whether a chunk-area entry is the temporary area (no upload's chunk directory).
bool isTemporaryArea(std::string_view name);

// A fresh name in `directory` for a file being written, that no key or upload id can name and
// that is no part file. It carries this host's name and this process's id and start token, so
// that a later start can tell files of a process that is gone from those still being written.
std::string temporaryName(const std::string& directory);

// Removes the temporary files in `area`'s temporary area that no live process can still be
// writing: those of this host whose process is gone (or is this process in an earlier life, by
// its token), and any untouched for a day. Called at start-up; safe while other instances run
// over the same upload directory.
void sweepTemporaryFiles(const std::string& area);

// The name of this process's assembly file in a chunk directory: the parts received so far,
// joined in order ahead of the completion. No key, upload id or part file can have that name.
std::string assemblyFileName();

// Whether a chunk-directory entry is an assembly file (of any process).
bool isAssemblyFileName(std::string_view name);

// Removes the assembly files in the chunk directory `path` left by processes of this host that
// are gone.
void removeAbandonedAssemblies(const std::string& path);

// Removes a chunk directory with its content, but keeps every subdirectory that holds part
// files somewhere inside: that is another upload, whose id nests inside this one's.
void removeChunkDirectory(const std::string& path);

// Makes a merged upload's chunk directory disappear at once: renamed to a name inside `area` that
// no upload id or key can name, then deleted on the background pool (deleting
// a large tree takes longer than the merge itself). A directory that holds a nested upload is
// cleaned in place instead, keeping the nested upload.
void retireChunkDirectory(const std::string& path, const std::string& area);

// An upload claimed by a completion: its chunk directory moved to a private name in the chunk
// area, so that no second completion can merge it and parts sent meanwhile land in a new chunk
// directory under the id instead of being deleted with this one.
struct ClaimedUpload {
  std::string path;      // where the claimed parts are now
  std::string original;  // the upload's chunk directory
};

// Claims the upload whose chunk directory is `path` in the chunk area `area`. Subdirectories
// holding other uploads (ids that nest inside this one) stay under the id. An error of kind
// ENOENT when there is no such directory, or another completion claimed it first.
[[nodiscard]] Result<ClaimedUpload> claimUpload(const std::string& path, const std::string& area);

// Gives a claim back after a failed merge, so that the client can complete again: the
// directory returns under its id when the id is free; otherwise its parts move into the id's
// new directory wherever that holds no part of the same name (parts sent later win).
void releaseClaim(const ClaimedUpload& claim);

// Removes a merged claim in the background.
void retireClaim(const ClaimedUpload& claim);

// Whether a chunk-area entry is a claimed upload.
bool isClaimedUpload(std::string_view name);

// Whether a chunk-area entry is a retired directory (left behind if the process ended before
// its deletion).
bool isRetiredChunkDirectory(std::string_view name);

// This process's outbox in the chunk area `area`: where the events it is to deliver wait (in the
// files of its log), under a name no upload id can have, tied to this process as temporary names
// are.
std::string ownOutbox(const std::string& area);

// Whether a chunk-area entry is an outbox (of any process), and whether its process is gone, so
// that another takes its events over.
bool isOutboxName(std::string_view name);
bool isAbandonedOutbox(std::string_view name);

// Deletes what an earlier run left in the chunk area of the upload directory `dir`: retired
// directories and temporary files whose writer is gone. Called at start-up.
void sweepChunkArea(const std::string& dir);

// What waits in the chunk area of the upload directory `dir`: the chunk directories holding part
// files (unfinished parted uploads, nested ones each on their own) and the bytes of those parts
// and of the assembly files beside them.
// Claimed, retired and temporary entries are not counted; an area that cannot be read counts as
// empty.
struct ChunkAreaUsage {
  uint64_t directories = 0;
  uint64_t bytes = 0;
};
ChunkAreaUsage chunkAreaUsage(const std::string& dir);

}  // namespace ferrobin
