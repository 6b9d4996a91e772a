#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path_syntax.h"

namespace ferrobin {

inline constexpr const char* kKeyEmpty = "key is empty";
inline constexpr const char* kAbsolutePath = "absolute path not allowed";
inline constexpr const char* kKeyEscapes = "key escapes upload directory";
inline constexpr const char* kInvalidUploadId = "invalid UploadId";

inline constexpr const char* kKeyNamesChunkArea = "key names the chunk area";

// Keys: not empty, not absolute, and no ".." anywhere in the cleaned key; the key cleaned.
template <PathFlavour F>
[[nodiscard]] Result<std::string> validateKey(std::string_view key);

// Upload ids: empty passes (callers that need one test for it); no backslash, no "..".
[[nodiscard]] Result<void> validateUploadId(std::string_view upload_id);

// The path of a key below an already absolute, cleaned upload directory.
template <PathFlavour F>
[[nodiscard]] Result<std::string> safePathIn(std::string_view absolute_dir, std::string_view key);

// The chunk directory of an upload id below an already absolute, cleaned upload directory;
// always strictly below its chunk area.
template <PathFlavour F>
[[nodiscard]] Result<std::string> safeChunkPathIn(std::string_view absolute_dir,
                                                  std::string_view upload_id);

// The absolute path of the file a key names, strictly below the upload directory `dir` (as
// configured, made absolute against the working directory).
[[nodiscard]] Result<std::string> safePath(std::string_view dir, std::string_view key);

// The absolute path of an upload id's chunk directory, strictly below `dir`/.chunks.
[[nodiscard]] Result<std::string> safeChunkPath(std::string_view dir, std::string_view upload_id);

// The absolute path of the chunk area of `dir`.
[[nodiscard]] Result<std::string> chunkAreaPath(std::string_view dir);

// The absolute path of the temporary area (in the chunk area) of `dir`, or empty when `dir`
// cannot be made absolute.
std::string temporaryAreaPath(std::string_view dir);

// `text` with every path in the upload directory `dir` written as the configuration names the
// directory (cleaned: "./uploads/photos" as "uploads/photos") rather than as the absolute path the
// service works with: for texts that clients see, which must not tell the server's layout.
std::string pathsAsConfigured(std::string_view text, std::string_view dir);

// With the chunk area private, a key whose first element is the chunk area is refused ("key names
// the chunk area"); otherwise every key passes.
[[nodiscard]] Result<void> checkChunkAreaKey(std::string_view key, bool private_chunk_area);

// The key's extension (after the last dot, scanning back to a dot, slash or backslash),
// lower-cased, must equal a lower-cased entry of `allowed`; an empty list allows all.
[[nodiscard]] Result<void> validateFormat(std::string_view key,
                                          const std::vector<std::string>& allowed);

// Unicode simple lower-case mapping of a text; each byte that starts no well-formed UTF-8
// character becomes U+FFFD.
std::string lowerCase(std::string_view text);

}  // namespace ferrobin
