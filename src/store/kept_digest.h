#pragma once

// Digests kept with the files they were taken over, as extended attributes: a part's CRC-32C for
// the merge, an object's ETag for the S3 front. Each value carries the file's size and
// modification time when it was taken, so that a file changed in place afterwards shows as one
// without it. Where the file system has no extended attributes nothing is kept, and the file is
// read when the digest is needed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/pending_file.h"

namespace ferrobin {

// A file's S3 ETag, without its quotes: the MD5 of its bytes, or for a file merged from parts
// the MD5 of the parts' MD5s followed by "-" and their count. Parts keep theirs too.
inline constexpr const char* kEtagAttribute = "user.ferrobin.etag";

// Metadata a client gave for an object (S3's x-amz-meta-* headers, "name:value\n" each), kept
// with the file as it was given.
inline constexpr const char* kMetadataAttribute = "user.ferrobin.meta";

// The metadata kept with the file at `path`; empty when there is none.
std::string keptMetadata(const std::string& path);

// Keeps `value`, a digest of the `size` bytes written to `file`, once they are all written.
void keepDigest(PendingFile& file, const char* attribute, std::string_view value, uint64_t size);

// The digest kept as `attribute` with the file at `path`, when there is one and the file still
// has the size and modification time it was kept for.
std::optional<std::string> keptDigest(const std::string& path, const char* attribute, uint64_t size,
                                      int64_t modified_ns);

// A file's ETag with the size and modification time it stands for.
struct FileEtag {
  std::string etag;
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

// The ETag of the regular file at `path`: the one kept with it, or else its MD5, read once and kept
// from then on (a file stored through the native routes has none). Errors of code ENOENT when
// there is no such file and EISDIR for a directory.
[[nodiscard]] Result<FileEtag> fileEtag(const std::string& path);

}  // namespace ferrobin
