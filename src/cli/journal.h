#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace ferrobin::cli {

// What an interrupted parted upload leaves behind so that the same `put` can go on: which file
// (by size and modification time), which key, the upload id and part size, and the parts the
// server acknowledged. Acknowledgements are appended line by line as they arrive.
struct Journal {
  std::string path;
  std::string key;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t part_size = 0;
  std::string upload_id;
  std::set<int64_t> done;
};

// One journal per file and key, ".<file name>.<key's digest>.ferrobin-journal": next to the
// file when that directory is writable, else under $XDG_STATE_HOME/ferrobin
// (~/.local/state/ferrobin).
std::string journalPath(const std::string& file, const std::string& key);

// The journal at `path`, whatever upload it describes; nothing when there is none.
std::optional<Journal> readJournal(const std::string& path);

// Whether `journal` describes an upload of this very file (size and modification time) under
// `key` with this part size.
bool journalDescribes(const Journal& journal, const std::string& key, uint64_t size,
                      int64_t mtime_ns, uint64_t part_size);

bool writeJournal(const Journal& journal);
void appendDone(const std::string& path, int64_t part);

}  // namespace ferrobin::cli
