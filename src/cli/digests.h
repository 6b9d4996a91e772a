#pragma once

// The checksums a put sends: each part's and the whole file's, read from the file being put.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/part_plan.h"

namespace ferrobin::cli {

// "crc32c", "sha256" or "none".
const char* checksumName(Checksum checksum);

// The file being put, open for reading.
struct PutSource {
  int fd = -1;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// The SHA-256 of `length` bytes of the file from `offset`; empty when they cannot be read.
std::string rangeDigest(const PutSource& src, uint64_t offset, uint64_t length);

// The CRC-32C of `length` bytes of the file from `offset`; none when they cannot be read.
std::optional<uint32_t> rangeCrc32c(const PutSource& src, uint64_t offset, uint64_t length);

// Puts the `checksum` of `length` bytes of the file from `offset` into `options` (its Sha256 or
// Crc32c member), and a CRC-32C into `crc` as well when given; false when they cannot be read.
bool addRangeChecksum(const PutSource& src, Checksum checksum, uint64_t offset, uint64_t length,
                      RequestOptions& options, uint32_t* crc = nullptr);

// The whole file's CRC-32C composed from its parts' (`known`, by part number from 1: those sent
// in this run), reading only the parts whose CRC is not known; none when one cannot be read.
std::optional<uint32_t> wholeCrc32c(const PutSource& src, const PartPlan& plan,
                                    const std::vector<std::optional<uint32_t>>& known);

// The whole file's SHA-256 of a parted upload, taken by a thread of its own while the parts are
// sent (each sender takes its part's digest itself, so that those run side by side). It reads
// at most `ahead` parts past the part the senders take next: the parts it reads are still in
// the page cache when they are sent, and the file is read from the disk once.
class WholeDigest {
 public:
  // Takes nothing when not `on`.
  WholeDigest(const PutSource& src, PartPlan plan, int64_t ahead, bool on)
      : src_(src), plan_(plan), ahead_(ahead) {
    if (on) thread_ = std::thread([this] { run(); });
  }
  ~WholeDigest() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The digest, once the whole file is read; empty when it could not be read.
  std::string get() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ || !thread_.joinable(); });
    return digest_;
  }
  // The senders take part `n` next.
  void sendingFrom(int64_t n) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::max(next_, n);
    }
    cv_.notify_all();
  }

 private:
  void run();
  void finish(std::string digest);

  const PutSource& src_;
  const PartPlan plan_;
  const int64_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string digest_;
  bool done_ = false;
  int64_t next_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// The parts' CRC-32Cs of a parted upload, taken in order by threads of their own (one a core, at
// most four) up to `ahead` parts past the part the senders take next, from before the parts
// stored already are known: a part's CRC goes in its request, so a sender would otherwise read the
// part twice in a row before its first byte left, and the first parts' reading happens while the
// service is asked what it holds (over a long link that is a round trip each). A part nobody took
// ahead is read by its sender.
class PartCrcs {
 public:
  PartCrcs(const PutSource& src, PartPlan plan, int64_t ahead)
      : src_(src), plan_(plan), ahead_(ahead), crcs_(static_cast<size_t>(plan.count())) {
    states_.resize(crcs_.size(), State::kWaiting);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PartCrcs() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  PartCrcs(const PartCrcs&) = delete;
  PartCrcs& operator=(const PartCrcs&) = delete;

  // The CRC-32C of part `n` (from 1); none when the part cannot be read.
  std::optional<uint32_t> get(int64_t n);
  // The senders take part `n` next.
  void sendingFrom(int64_t n) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::max(next_, n);
    }
    cv_.notify_all();
  }
  // Every part's CRC taken so far, by part number from 1.
  std::vector<std::optional<uint32_t>> known();

 private:
  enum class State { kWaiting, kTaking, kTaken };
  void run();
  // Takes part `n`'s CRC, claimed by this thread (the lock released meanwhile).
  void take(std::unique_lock<std::mutex>& lock, int64_t n);

  const PutSource& src_;
  const PartPlan plan_;
  const int64_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<uint32_t>> crcs_;
  std::vector<State> states_;
  int64_t next_ = 1;
  int64_t first_waiting_ = 1;  // no part before it waits to be taken
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ferrobin::cli
