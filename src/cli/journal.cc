/*
 * Keeps a parted upload's progress as text, one word and its value per line under a fixed first
 * line. writeJournal lays down the header and the parts known so far, appendDone adds a line per
 * part, and readJournal folds both back into one Journal. Reading proves nothing about the file at
 * hand: journalDescribes makes that comparison.
 */
#include "cli/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "admission/signature.h"

namespace ferrobin::cli {

std::string journalPath(const std::string& file, const std::string& key) {
  namespace fs = std::filesystem;
  fs::path p = fs::absolute(file);
  std::string name(1, '.');  // (prepending a literal trips a false -Wrestrict)
  name += p.filename().string();
  // The key goes in as 12 hex digits of its digest, so slashes in a key cannot break the file name
  // and two keys for one file get separate journals.
  name += "." + sha256Hex(key).substr(0, 12) + ".ferrobin-journal";
  if (::access(p.parent_path().c_str(), W_OK) == 0) return (p.parent_path() / name).string();
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  fs::path dir = state && *state ? fs::path(state) / "ferrobin"
                                 : fs::path(home ? home : "/tmp") / ".local/state/ferrobin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Files of the same name from different directories share this directory; the hash of the full
  // path tells their journals apart.
  std::hash<std::string> hash;
  return (dir / (std::to_string(hash(p.string())) + name)).string();
}

std::optional<Journal> readJournal(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Journal j;
  j.path = path;
  std::string line, magic;
  if (!std::getline(in, magic) || magic != "ferrobin-journal 1") return std::nullopt;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word;
    f >> word;
    if (word == "key") {
      // The rest of the line is taken whole, so a key with spaces survives.
      std::getline(f >> std::ws, j.key);
    } else if (word == "size") {
      f >> j.size;
    } else if (word == "mtime") {
      f >> j.mtime_ns;
    } else if (word == "part_size") {
      f >> j.part_size;
    } else if (word == "upload_id") {
      f >> j.upload_id;
    } else if (word == "done") {
      int64_t n;
      if (f >> n) j.done.insert(n);
    }
  }
  if (j.upload_id.empty()) return std::nullopt;
  return j;
}

bool journalDescribes(const Journal& j, const std::string& key, uint64_t size, int64_t mtime_ns,
                      uint64_t part_size) {
  // Part size counts too, since part numbers stand for offsets: part 3 starts at 16 MiB with 8 MiB
  // parts, but at 32 MiB with 16 MiB parts.
  return j.key == key && j.size == size && j.mtime_ns == mtime_ns && j.part_size == part_size;
}

bool writeJournal(const Journal& j) {
  std::ofstream out(j.path, std::ios::trunc);
  out << "ferrobin-journal 1\nkey " << j.key << "\nsize " << j.size << "\nmtime " << j.mtime_ns
      << "\npart_size " << j.part_size << "\nupload_id " << j.upload_id << "\n";
  for (int64_t n : j.done) out << "done " << n << "\n";
  return static_cast<bool>(out.flush());
}

void appendDone(const std::string& path, int64_t part) {
  // One write per line with O_APPEND: lines of parallel workers never mix.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  std::string line = "done " + std::to_string(part) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace ferrobin::cli
