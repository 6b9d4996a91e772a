#include "store/assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/blocking.h"
#include "base/sha256.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

// Whether two listings of a part name the very same file.
bool sameFile(const StoredPart& a, const StoredPart& b) {
  return a.name == b.name && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns;
}

// One upload's assembly: what this process appended to it, and the state of its background work.
struct Assembly {
  std::mutex work;  // held while a part is appended and by a takeover; guards the three below
  std::vector<StoredPart> appended;  // the parts in the assembly, in order
  uint64_t length = 0;               // the assembly's length
  // The SHA-256 of the assembly's `length` bytes, fed as it grows when the parts come with
  // digests (their completion will most likely ask for the whole file's); empty otherwise.
  std::optional<Sha256> digest;

  std::mutex state;                  // guards the flags below; never held for long
  bool running = false;              // a task on the pool extends the assembly
  bool again = false;                // a part came while it ran: look once more
  bool closed = false;               // taken over, forgotten or failed: append nothing more
  bool digest_wanted = false;        // a part came with a digest
  int64_t restart_from = INT64_MAX;  // parts from this number on may have been sent again
};

// Never destroyed: a task on the pool may still run while the process ends.
std::mutex& assemblies_mutex = *new std::mutex;
auto& assemblies = *new std::map<std::string, std::shared_ptr<Assembly>>;  // by chunk directory
int tasks = 0;                                                             // extending now
std::condition_variable& tasks_done = *new std::condition_variable;

// Drops the parts from `number` on from the assembly.
void dropFrom(Assembly& up, int64_t number) {
  while (!up.appended.empty() && up.appended.back().number >= number) {
    up.length -= up.appended.back().size;
    up.appended.pop_back();
    up.digest.reset();  // taken again from the start when wanted
  }
}

// Drops, among the parts from `number` on, the first that is no longer the very file appended
// and those after it. A part's notice often comes after the background work found and appended
// the part already; only a part sent again is another file.
void dropChangedFrom(const std::string& dir, Assembly& up, int64_t number) {
  for (const StoredPart& part : up.appended) {
    if (part.number < number) continue;
    struct stat st;
    if (::stat((dir + "/" + part.name).c_str(), &st) != 0 ||
        !sameFile(describePart(part.name, st), part)) {
      dropFrom(up, part.number);
      return;
    }
  }
}

// Feeds the part just appended (open as `in`, `size` bytes) into the assembly's digest. Without
// a digest yet (none was wanted before, or parts were dropped), the digest is taken from the
// whole assembly, that part included. It is dropped when a file cannot be read.
void feedDigest(const std::string& assembly, int in, const std::string& part, uint64_t size,
                Assembly& up) {
  static const std::atomic<bool> never_stop{false};
  const bool whole = !up.digest;
  if (whole) up.digest.emplace();
  Sha256& digest = *up.digest;
  auto sink = [&digest](const char* data, size_t n) { digest.update(data, n); };
  auto read = whole ? readFileThrough(assembly, sink, never_stop, up.length)
                    : readOpenFileThrough(in, part, sink, never_stop, size);
  if (!read || *read != (whole ? up.length : size)) up.digest.reset();
}

enum class Step { kAppended, kNothingYet, kFailed };

// Appends the next part when it is there, and feeds the digest when one is wanted. Called with
// `up.work` held.
Step appendNext(const std::string& dir, Assembly& up, bool digest_wanted) {
  const int64_t next = up.appended.empty() ? 1 : up.appended.back().number + 1;
  const std::string name = partFileName(next);
  const std::string part = dir + "/" + name;
  const std::string assembly = dir + "/" + assemblyFileName();
  int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? Step::kNothingYet : Step::kFailed;
  struct stat st;
  Step step = Step::kFailed;
  if (::fstat(in, &st) == 0) {
    if (up.appended.empty()) {
      removeAbandonedAssemblies(dir);
      // The mode a stored file gets (0666 less the umask): a completion renames the assembly
      // onto the key, and the parts it holds were stored with that mode already.
      int out =
          ::open(assembly.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (out >= 0) ::close(out);
      up.length = 0;
    }
    auto file = PendingFile::resume(assembly, assembly, up.length);
    auto copied = file ? file->appendFrom(in, part) : Result<uint64_t>(file.error());
    if (copied && *copied == static_cast<uint64_t>(st.st_size)) {
      if (auto length = file->suspend()) {
        up.length = *length;
        up.appended.push_back(describePart(name, st));
        if (digest_wanted) feedDigest(assembly, in, part, static_cast<uint64_t>(st.st_size), up);
        step = Step::kAppended;
      }
    }
  }
  ::close(in);
  return step;
}

// Extends the assembly of the upload in `dir` while its next part is there.
void extend(const std::string& dir, Assembly& up) {
  while (true) {
    int64_t restart_from;
    bool digest_wanted;
    {
      std::lock_guard lock(up.state);
      up.again = false;
      digest_wanted = up.digest_wanted;
      restart_from = std::exchange(up.restart_from, INT64_MAX);
      if (up.closed) {
        up.running = false;
        return;
      }
    }
    Step step;
    {
      std::lock_guard lock(up.work);
      dropChangedFrom(dir, up, restart_from);
      step = appendNext(dir, up, digest_wanted);
    }
    std::lock_guard lock(up.state);
    if (step == Step::kFailed) up.closed = true;  // the completion merges it all
    if (step != Step::kAppended && !up.again) {
      up.running = false;
      return;
    }
  }
}

}  // namespace

void assembleInBackground(const std::string& chunk_dir, int64_t number, bool with_digest) {
  std::shared_ptr<Assembly> up;
  {
    std::lock_guard lock(assemblies_mutex);
    auto& slot = assemblies[chunk_dir];
    if (!slot) slot = std::make_shared<Assembly>();
    up = slot;
  }
  {
    std::lock_guard lock(up->state);
    if (up->closed) return;
    up->restart_from = std::min(up->restart_from, number);
    up->digest_wanted = up->digest_wanted || with_digest;
    up->again = true;
    if (up->running) return;
    up->running = true;
  }
  {
    std::lock_guard lock(assemblies_mutex);
    ++tasks;
  }
  boost::asio::post(backgroundPool(), [chunk_dir, up] {
    extend(chunk_dir, *up);
    std::lock_guard lock(assemblies_mutex);
    if (--tasks == 0) tasks_done.notify_all();
  });
}

std::optional<TakenAssembly> takeAssembly(const std::string& chunk_dir, const std::string& claimed,
                                          const std::vector<StoredPart>& parts) {
  std::shared_ptr<Assembly> up;
  {
    std::lock_guard lock(assemblies_mutex);
    auto it = assemblies.find(chunk_dir);
    if (it == assemblies.end()) return std::nullopt;
    up = std::move(it->second);
    assemblies.erase(it);
  }
  {
    std::lock_guard lock(up->state);
    up->closed = true;
  }
  std::lock_guard lock(up->work);  // waits for a part being appended
  size_t count = 0;
  uint64_t bytes = 0;
  for (; count < up->appended.size() && count < parts.size(); ++count) {
    if (!sameFile(parts[count], up->appended[count])) break;
    bytes += parts[count].size;
  }
  if (count == 0) return std::nullopt;
  const std::string assembly = claimed + "/" + assemblyFileName();
  struct stat st;
  if (::lstat(assembly.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < bytes) {
    return std::nullopt;
  }
  TakenAssembly taken{assembly, count, bytes, std::nullopt};
  if (count == up->appended.size()) taken.digest = std::move(up->digest);
  return taken;
}

void forgetAssemblies(const std::string& chunk_dir) {
  std::vector<std::shared_ptr<Assembly>> forgotten;
  {
    std::lock_guard lock(assemblies_mutex);
    for (auto it = assemblies.lower_bound(chunk_dir); it != assemblies.end();) {
      const std::string& dir = it->first;
      bool inside = dir == chunk_dir || (dir.size() > chunk_dir.size() &&
                                         dir.compare(0, chunk_dir.size(), chunk_dir) == 0 &&
                                         dir[chunk_dir.size()] == '/');
      if (!inside && dir.compare(0, chunk_dir.size(), chunk_dir) != 0) break;
      if (inside) {
        forgotten.push_back(std::move(it->second));
        it = assemblies.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& up : forgotten) {
    std::lock_guard lock(up->state);
    up->closed = true;
  }
}

void waitForAssemblies() {
  std::unique_lock lock(assemblies_mutex);
  tasks_done.wait(lock, [] { return tasks == 0; });
}

}  // namespace ferrobin
