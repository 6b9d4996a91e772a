#pragma once

// The end of a parted upload: its parts claimed and merged into the file its key names, or
// removed by an abort. The one place that tells "no such upload" for an upload id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/chunk_area.h"

namespace ferrobin {

inline constexpr const char* kNoPartsFound = "No parts found";
inline constexpr const char* kMergedTooLarge = "Merged file exceeds maximum size";

// The parts of the upload whose chunk directory is `chunk_dir`, for a listing. An error of kind
// kNoSuchUpload when there is none: no directory, or one without parts (where only nested uploads
// live).
[[nodiscard]] Result<std::vector<StoredPart>> partsOfUpload(const std::string& chunk_dir);

// An upload claimed for its merge, and its parts sorted by part number.
struct ClaimedParts {
  ClaimedUpload claim;
  std::vector<StoredPart> parts;
};

// Claims the upload in `chunk_dir` (in the chunk area `area`) and lists its parts. Errors of kind
// kNoSuchUpload when there is no such upload (or another completion claimed it first) or it holds
// no part ("No parts found"; the directory is removed then).
[[nodiscard]] Result<ClaimedParts> claimParts(const std::string& chunk_dir,
                                              const std::string& area);

// What a merge must hold to and how it stores.
struct MergeRules {
  int64_t max_size = 0;     // "Merged file exceeds maximum size" above it (any byte when negative)
  std::string sha256 = {};  // the whole file's lowercase hex SHA-256, when the client gave one
  std::optional<uint32_t> crc32c = {};  // the whole file's CRC-32C, when the client gave one
  std::string temp_area = {};           // where the file is written before it takes its name
  bool durable = false;                 // on stable storage before the merge returns
  std::string etag = {};                // kept with the file as its S3 ETag, when given
  std::string metadata = {};            // kept with the file as its metadata, when given
  // Asked once the file is whole and checked, before it takes its name (with its size); an error
  // stores nothing and is the merge's.
  std::function<Result<void>(uint64_t size)> before_commit = {};
};

// A merge done: the file's size, and how many of its parts the upload's assembly held already.
struct Merged {
  uint64_t size = 0;
  size_t assembled_parts = 0;
};

// Joins the claimed parts into the file `target` (its directories made as needed). An error of kind
// kTooLarge when the result would exceed the limit, of kind kChecksumMismatch when its SHA-256 or
// CRC-32C is not the one given; nothing is stored then. The CRC-32C is composed from the parts'
// (kept with them when they were stored) before a byte is copied. The claim is retired on success
// and given back otherwise, so that the client can complete again.
[[nodiscard]] Result<Merged> mergeClaimedParts(const ClaimedParts& claimed,
                                               const std::string& target, const MergeRules& rules);

// Removes the upload in `chunk_dir`, keeping uploads whose ids nest inside its id. Claimed first,
// as a completion claims it: an abort and a completion of one upload never both act on it. An
// error of kind kNoSuchUpload when there is no such upload: no part, and no record of an upload
// begun ahead of its parts.
[[nodiscard]] Result<void> abortUpload(const std::string& chunk_dir, const std::string& area);

}  // namespace ferrobin
