#include "store/assembly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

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

// A part's bytes written into the assembly at `offset`.
struct Placement {
  int64_t number = 0;
  uint64_t offset = 0, length = 0;
  StoredPart part = {};  // the file it was stored as
  // Being written: another placement over the same bytes began meanwhile (it stops writing).
  std::atomic<bool> spoiled{false};
  bool overlaps(uint64_t from, uint64_t size) const {
    return offset < from + size && from < offset + length;
  }
};

// One upload's assembly: what this process appended to it, and the state of its background work.
struct Assembly {
  std::mutex work;  // held while a part is appended and by a takeover; guards the members below
  std::vector<StoredPart> appended;  // the parts in the assembly, in order
  uint64_t length = 0;               // the assembly's length
  // The SHA-256 of the assembly's `length` bytes, fed as it grows when the parts come with
  // digests (their completion will most likely ask for the whole file's); empty otherwise.
  std::optional<Sha256> digest;
  // Parts are placed rather than appended (appended parts became placements): written where
  // they belong, their ranges and files in `placed` (by offset; none overlaps another) and
  // `placed_at` (each one's offset by part number), those being written in `placing`.
  std::atomic<bool> placed_mode{false};
  std::map<uint64_t, std::shared_ptr<Placement>> placed;
  std::map<int64_t, uint64_t> placed_at;
  std::vector<std::shared_ptr<Placement>> placing;
  uint64_t stride = 0;        // the parts' common length, as far as their placements tell
  bool stride_known = false;  // part 1 told it (a part 1 shorter than the file is of that length)
  bool made = false;          // the assembly file was made for placements

  // Held shared by each placement's write; taken whole by a placement that begins (those it
  // spoils write nothing after it) and by a takeover, which first seals the assembly: no
  // placement writes to a file that is about to become a stored key. Taken before `work`.
  std::shared_mutex writes;
  std::atomic<bool> sealed{false};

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
    Step step = Step::kNothingYet;
    {
      std::lock_guard lock(up.work);
      if (!up.placed_mode) {
        dropChangedFrom(dir, up, restart_from);
        step = appendNext(dir, up, digest_wanted);
      }
    }
    std::lock_guard lock(up.state);
    if (step == Step::kFailed) up.closed = true;  // the completion merges it all
    if (step != Step::kAppended && !up.again) {
      up.running = false;
      return;
    }
  }
}

std::shared_ptr<Assembly> assemblyOf(const std::string& chunk_dir) {
  std::lock_guard lock(assemblies_mutex);
  auto& slot = assemblies[chunk_dir];
  if (!slot) slot = std::make_shared<Assembly>();
  return slot;
}

// Where part `number` of `length` bytes lies in a file of `whole` bytes, as the parts seen so far
// tell: after number - 1 parts of its length when they fit before the end (no part seen was
// longer), else as the last, shorter part after number - 1 parts of the length seen. Part 1 lies
// at the start and tells the length of every part but the last. Before any other part was seen, a
// length that is no whole number of 4 KiB blocks is taken for the last part's when number - 1
// parts of one length (no shorter) fill the rest: clients cut files in round lengths, and the
// last part is what remains. Called with `up.work` held.
std::optional<uint64_t> placeOf(Assembly& up, int64_t number, uint64_t length, uint64_t whole) {
  if (number < 1 || length == 0 || length > whole) return std::nullopt;
  const auto before = static_cast<uint64_t>(number - 1);
  const uint64_t rest = whole - length;
  uint64_t at = 0;
  if (number == 1) {
    if (length < whole) {
      up.stride = length;
      up.stride_known = true;
    }
    return 0;
  }
  if (up.stride_known) {
    if (length == up.stride && !__builtin_mul_overflow(before, length, &at) && at <= rest) {
      return at;
    }
    if (length < up.stride && !__builtin_mul_overflow(before, up.stride, &at) && at == rest) {
      return at;
    }
    return std::nullopt;
  }
  if (up.stride == 0 && before > 0 && length % 4096 != 0 && rest % before == 0 &&
      rest / before >= length) {
    up.stride = rest / before;
    return rest;
  }
  if (length >= up.stride && !__builtin_mul_overflow(before, length, &at) && at <= whole - length) {
    up.stride = length;
    return at;
  }
  if (up.stride > 0 && !__builtin_mul_overflow(before, up.stride, &at) && at == whole - length) {
    return at;
  }
  return std::nullopt;
}

// Drops the placements of part `number` and over the bytes [from, from + size). Called with
// `up.work` held.
void dropPlacements(Assembly& up, int64_t number, uint64_t from, uint64_t size) {
  auto drop = [&up](std::map<uint64_t, std::shared_ptr<Placement>>::iterator it) {
    up.placed_at.erase(it->second->number);
    return up.placed.erase(it);
  };
  if (auto at = up.placed_at.find(number); at != up.placed_at.end()) {
    drop(up.placed.find(at->second));
  }
  auto it = up.placed.lower_bound(from);
  if (it != up.placed.begin() && std::prev(it)->second->overlaps(from, size)) drop(std::prev(it));
  while (it != up.placed.end() && it->first < from + size) it = drop(it);
}

// Keeps `p` as placed. Called with `up.work` held.
void keepPlacement(Assembly& up, std::shared_ptr<Placement> p) {
  dropPlacements(up, p->number, p->offset, p->length);
  up.placed_at[p->number] = p->offset;
  up.placed[p->offset] = std::move(p);
}

// Writes a part's bytes into its place as the store writes them to its part file.
class PartPlacement : public BodyCopy {
 public:
  PartPlacement(std::string chunk_dir, int64_t number, uint64_t length, uint64_t whole)
      : dir_(std::move(chunk_dir)), number_(number), length_(length), whole_(whole) {}
  ~PartPlacement() override {
    if (placement_) {
      std::lock_guard lock(up_->work);
      std::erase(up_->placing, placement_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const char* data, size_t size) override {
    if (failed_ || size == 0) return;
    if (!placement_ && !begin()) {
      failed_ = true;
      return;
    }
    std::shared_lock lock(up_->writes);
    if (up_->sealed || placement_->spoiled || size > length_ - written_) {
      failed_ = true;
      return;
    }
    for (size_t done = 0; done < size;) {
      ssize_t n = ::pwrite(fd_, data + done, size - done,
                           static_cast<off_t>(placement_->offset + written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      done += static_cast<size_t>(n);
    }
    written_ += size;
    if (written_ - started_ >= kWritingOutWindow || written_ == length_) startWritingOut();
  }

  void stored(PendingFile& file) override {
    if (!placement_) return;
    auto st = failed_ || written_ != length_ ? std::nullopt : file.status();
    std::lock_guard lock(up_->work);
    std::erase(up_->placing, placement_);
    if (st && static_cast<uint64_t>(st->st_size) == length_ && !placement_->spoiled &&
        !up_->sealed) {
      placement_->part = describePart(partFileName(number_), *st);
      keepPlacement(*up_, std::move(placement_));
    }
    placement_.reset();
  }

 private:
  // Finds the part's place and claims its bytes there: a placement over any of them is dropped,
  // or spoiled when it is still being written (it writes no more: no write runs meanwhile).
  bool begin() {
    // Where files share blocks, the merge takes the parts' blocks without copying a byte: writing
    // them a second time would only cost.
    if (sharesBlocks(dir_)) return false;
    up_ = assemblyOf(dir_);
    std::unique_lock writes(up_->writes);
    std::lock_guard lock(up_->work);
    if (up_->sealed) return false;
    auto at = placeOf(*up_, number_, length_, whole_);
    if (!at) return false;
    if (!up_->placed_mode) {  // the parts appended so far are placed where they are
      uint64_t offset = 0;
      for (const StoredPart& part : up_->appended) {
        auto p = std::make_shared<Placement>();
        p->number = part.number;
        p->offset = offset;
        p->length = part.size;
        p->part = part;
        offset += part.size;
        if (part.size > 0) keepPlacement(*up_, std::move(p));
      }
      up_->appended.clear();
      up_->digest.reset();
      up_->placed_mode = true;
    }
    // Each placement opens the file for itself: nothing stays open once the parts are stored
    // (another instance may complete the upload and remove the file).
    const bool fresh = !up_->made && up_->placed.empty();  // (else it holds appended parts)
    if (fresh) removeAbandonedAssemblies(dir_);
    const std::string assembly = dir_ + "/" + assemblyFileName();
    // The mode a stored file gets, as for appended parts.
    fd_ = ::open(assembly.c_str(),
                 O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0666);
    if (fd_ < 0) return false;
    up_->made = true;
    auto placement = std::make_shared<Placement>();
    placement->number = number_;
    placement->offset = *at;
    placement->length = length_;
    dropPlacements(*up_, number_, *at, length_);
    for (const auto& other : up_->placing) {
      if (other->number == number_ || other->overlaps(*at, length_)) other->spoiled = true;
    }
    up_->placing.push_back(placement);
    placement_ = std::move(placement);
    return true;
  }

  const std::string dir_;
  const int64_t number_;
  const uint64_t length_, whole_;
  std::shared_ptr<Assembly> up_;
  std::shared_ptr<Placement> placement_;  // while it is being written
  int fd_ = -1;                           // the assembly
  // The writing out of the bytes placed is started as they come, a window at a time: a
  // completion renames the assembly onto its key only once its content is on its way to the disk,
  // and would otherwise start it all at once.
  static constexpr uint64_t kWritingOutWindow = 8 << 20;
  void startWritingOut() {
    (void)::sync_file_range(fd_, static_cast<off64_t>(placement_->offset + started_),
                            static_cast<off64_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  uint64_t written_ = 0;
  uint64_t started_ = 0;  // bytes whose writing out was started
  bool failed_ = false;
};

// Which of the claim's `parts` the assembly holds in their places; called with `up.work` held.
std::vector<bool> placedParts(const Assembly& up, const std::vector<StoredPart>& parts) {
  std::vector<bool> holds(parts.size(), false);
  uint64_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const StoredPart& part = parts[i];
    const auto it = up.placed.find(offset);
    holds[i] =
        part.size == 0 || (it != up.placed.end() && it->second->number == part.number &&
                           it->second->length == part.size && sameFile(it->second->part, part));
    offset += part.size;
  }
  return holds;
}

}  // namespace

std::unique_ptr<BodyCopy> placePart(const std::string& chunk_dir, int64_t number, uint64_t length,
                                    uint64_t whole) {
  return std::make_unique<PartPlacement>(chunk_dir, number, length, whole);
}

void assembleInBackground(const std::string& chunk_dir, int64_t number, bool with_digest) {
  std::shared_ptr<Assembly> up = assemblyOf(chunk_dir);
  if (up->placed_mode) return;  // parts are written into their places as they are stored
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
  up->sealed = true;
  std::unique_lock writes(up->writes);  // waits for placements being written
  std::lock_guard lock(up->work);       // waits for a part being appended
  std::vector<bool> holds(parts.size(), false);
  if (up->placed_mode) {
    holds = placedParts(*up, parts);
  } else {
    for (size_t i = 0; i < up->appended.size() && i < parts.size(); ++i) {
      if (!sameFile(parts[i], up->appended[i])) break;
      holds[i] = true;
    }
  }
  size_t count = 0;
  uint64_t bytes = 0;
  for (; count < parts.size() && holds[count]; ++count) bytes += parts[count].size;
  if (std::find(holds.begin(), holds.end(), true) == holds.end()) return std::nullopt;
  const std::string assembly = claimed + "/" + assemblyFileName();
  struct stat st;
  if (::lstat(assembly.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < bytes) {
    return std::nullopt;
  }
  TakenAssembly taken{assembly, count, bytes, std::nullopt, std::move(holds)};
  if (!up->placed_mode && count == up->appended.size()) taken.digest = std::move(up->digest);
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
    up->sealed = true;
    std::lock_guard lock(up->state);
    up->closed = true;
  }
}

void waitForAssemblies() {
  std::unique_lock lock(assemblies_mutex);
  tasks_done.wait(lock, [] { return tasks == 0; });
}

}  // namespace ferrobin
