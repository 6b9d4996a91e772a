#pragma once

// The files of the upload directory by key, in the order S3 lists objects: by the bytes of the
// whole key. A directory's entries are taken in the order of their names, a subdirectory's name
// read with its "/" after it (so "a-b" < "a/x" < "a0"): walked depth first, that is the order of
// the whole keys. Each listing starts again from where the last one ended, holding one directory's
// names per level at a time, so a large tree is listed in pages without being held whole. The
// chunk area and the store's temporary names are never listed; only regular files are objects.

#include <cstdint>
#include <functional>
#include <string>

namespace ferrobin {

struct KeyWalk {
  std::string prefix = {};  // only keys that start with it
  std::string after = {};   // only keys after it (in byte order)
  // `after` was a folded directory ("photos/"): no key below it is listed again.
  bool after_is_folded = false;
  // Each directory below the prefix is reported once, as its key with "/" (a common prefix for
  // the delimiter "/"), instead of being entered. An empty directory is not reported.
  bool fold_directories = false;
  // Files are reported as their names say, without a look at each (its size and time, and
  // whether it is still a regular file): for a caller that looks at many at once itself.
  bool files_unlooked = false;
};

struct WalkedKey {
  const std::string& key;  // a file's key, or a folded directory's with its "/"
  bool folded = false;
  uint64_t size = 0;  // a file's, unless `files_unlooked`
  int64_t modified_ns = 0;
  const std::string& path;  // where it is
};

// Calls `visit` with each key in order until it returns false.
void walkKeys(const std::string& dir, const KeyWalk& walk,
              const std::function<bool(const WalkedKey&)>& visit);

}  // namespace ferrobin
