#pragma once

// The chunk area's layout: the one owner of the names the store keeps below the upload
// directory for parted uploads (the area itself, part files, retired directories, temporary
// names), and of the chunk directories' life cycle (removal, retirement, the start-up sweep).

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrobin {

// The chunk area's name below the upload directory.
inline constexpr const char* kChunkAreaName = ".chunks";

// The file name of part `number` in a chunk directory: "part_<number>".
std::string partFileName(int64_t number);

// Whether a chunk-directory entry is a part file (its name starts with "part_").
bool isPartFileName(std::string_view name);

// The number of a part file from the text after "part_": decimal digits with at most one leading
// sign; beyond the signed 64-bit range the nearest bound (reading stops at the digit that passes
// it); any other text, an empty rest or a lone sign included, 0.
int64_t partNumberOf(std::string_view file_name);

// A fresh name in `directory` that no key or upload id can ever name (both refuse "..") and
// that is no part file, for a file being written.
std::string temporaryName(const std::string& directory);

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

}  // namespace ferrobin
