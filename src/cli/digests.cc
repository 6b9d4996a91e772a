/*
 * Computes the checksums a put sends, reading the source file by position. rangeCrc32c and
 * rangeDigest cover one byte range, and addRangeChecksum puts the chosen one into a request's
 * options. WholeDigest and PartCrcs work through the parts in order in their run() loops, holding
 * back so as not to get too far past next_; a mutex and a condition variable guard what they share
 * with other threads. The CRCs that PartCrcs gathers have the form wholeCrc32c takes to compose
 * the whole file's CRC.
 */
#include "cli/digests.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/crc32c.h"
#include "base/sha256.h"

namespace ferrobin::cli {

const char* checksumName(Checksum checksum) {
  switch (checksum) {
    case Checksum::kCrc32c:
      return "crc32c";
    case Checksum::kSha256:
      return "sha256";
    case Checksum::kNone:
      return "none";
  }
  return "none";
}

// The CRC reads the file in pieces that are still in the core's cache when the CRC runs over
// them: a file in the page cache goes 2.2-2.5x faster in pieces of 64 KiB than of 128 KiB on a
// 2-core test machine (256 MiB: 72-79 ms against 173-194).
constexpr size_t kCrcReadPiece = 64 << 10;

// Reads with pread, which leaves the descriptor's file position alone, so several threads can use
// the same one. A range of 100 KiB takes a piece of 64 KiB and one of 36 KiB; a short read just
// moves on by what it got. Length 0 gives 0 without reading.
std::optional<uint32_t> rangeCrc32c(const PutSource& src, uint64_t offset, uint64_t length) {
  auto buffer = std::make_unique<char[]>(kCrcReadPiece);
  uint32_t crc = 0;
  for (uint64_t at = offset, end = offset + length; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCrcReadPiece, end - at));
    ssize_t n = ::pread(src.fd, buffer.get(), want, static_cast<off_t>(at));
    // An end of file counts as a failure too: the file is then shorter than the range, and a CRC
    // of fewer bytes would describe the wrong content.
    if (n <= 0) return std::nullopt;
    crc = crc32c(buffer.get(), static_cast<size_t>(n), crc);
    at += static_cast<uint64_t>(n);
  }
  return crc;
}

// False means the range could not be read. With kNone the options stay untouched and the result is
// true; *crc is written only for CRC-32C.
bool addRangeChecksum(const PutSource& src, Checksum checksum, uint64_t offset, uint64_t length,
                      RequestOptions& options, uint32_t* crc) {
  if (checksum == Checksum::kSha256) {
    options.sha256 = rangeDigest(src, offset, length);
    return !options.sha256.empty();
  }
  if (checksum == Checksum::kCrc32c) {
    auto value = rangeCrc32c(src, offset, length);
    if (!value) return false;
    options.crc32c = crc32cHex(*value);
    if (crc) *crc = *value;
  }
  return true;
}

std::optional<uint32_t> wholeCrc32c(const PutSource& src, const PartPlan& plan,
                                    const std::vector<std::optional<uint32_t>>& known) {
  Crc32c whole;
  for (int64_t n = 1; n <= plan.count(); ++n) {
    // Part n sits at index n - 1. A part missing from the list, or without a value in it, is read
    // from the file instead.
    auto crc = static_cast<size_t>(n) <= known.size() ? known[n - 1] : std::nullopt;
    if (!crc) crc = rangeCrc32c(src, plan.offset(n), plan.length(n));
    if (!crc) return std::nullopt;
    // Combines the part's CRC by its length, without its bytes; parts must be appended in file
    // order, since the result depends on it.
    whole.append(*crc, plan.length(n));
  }
  return whole.value();
}

std::string rangeDigest(const PutSource& src, uint64_t offset, uint64_t length) {
  auto buffer = std::make_unique<char[]>(kHashReadPiece);
  Sha256 digest;
  for (uint64_t at = offset, end = offset + length; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
    ssize_t n = ::pread(src.fd, buffer.get(), want, static_cast<off_t>(at));
    // Empty text marks the failure, which addRangeChecksum tests for; a finished digest is hex
    // text and so not empty.
    if (n <= 0) return {};
    digest.update(buffer.get(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return digest.finishHex();
}

void WholeDigest::run() {
  auto buffer = std::make_unique<char[]>(kHashReadPiece);
  Sha256 whole;
  for (int64_t n = 1; n <= plan_.count(); ++n) {
    {
      std::unique_lock lock(mutex_);
      // With next_ at 3 and ahead_ at 2 it reads up to part 5, then sleeps until next_ moves. The
      // lock is released before the reading starts, and a stop is noticed only between parts.
      cv_.wait(lock, [&] { return stopping_ || n <= next_ + ahead_; });
      if (stopping_) return;
    }
    const uint64_t end = plan_.offset(n) + plan_.length(n);
    for (uint64_t at = plan_.offset(n); at < end;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
      ssize_t got = ::pread(src_.fd, buffer.get(), want, static_cast<off_t>(at));
      // A failed read still calls finish, with empty text, so that done_ is set and a waiting
      // thread is not left hanging.
      if (got <= 0) return finish("");
      whole.update(buffer.get(), static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
  }
  finish(whole.finishHex());
}
void WholeDigest::finish(std::string digest) {
  // Digest and flag change under one lock, so a thread that sees done_ also sees the digest.
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
  done_ = true;
  cv_.notify_all();
}

// Call with the lock held; it is held again on return, but released during the read. Marking the
// part kTaking first keeps a second thread from reading the same part meanwhile.
void PartCrcs::take(std::unique_lock<std::mutex>& lock, int64_t n) {
  const size_t i = static_cast<size_t>(n - 1);
  states_[i] = State::kTaking;
  lock.unlock();
  auto crc = rangeCrc32c(src_, plan_.offset(n), plan_.length(n));
  lock.lock();
  crcs_[i] = crc;
  // Set after a failed read too: the part then has no CRC, and later calls to get() return that
  // without another try.
  states_[i] = State::kTaken;
  cv_.notify_all();
}

std::optional<uint32_t> PartCrcs::get(int64_t n) {
  const size_t i = static_cast<size_t>(n - 1);
  std::unique_lock lock(mutex_);
  // Takes a part nobody has started at once, whatever the read-ahead limit; if another thread is
  // on it, the next line waits for that result.
  if (states_[i] == State::kWaiting) take(lock, n);
  cv_.wait(lock, [&] { return states_[i] == State::kTaken; });
  return crcs_[i];
}

std::vector<std::optional<uint32_t>> PartCrcs::known() {
  std::lock_guard lock(mutex_);
  return crcs_;
}

void PartCrcs::run() {
  std::unique_lock lock(mutex_);
  auto waiting = [this](int64_t n) {
    return states_[static_cast<size_t>(n - 1)] == State::kWaiting;
  };
  while (true) {
    while (first_waiting_ <= plan_.count() && !waiting(first_waiting_)) ++first_waiting_;
    const int64_t n = first_waiting_;
    if (n > plan_.count()) return;
    // The limit is strict: with next_ at 3 and ahead_ at 2 the last part taken is 4. It also wakes
    // when get() has taken part n, and the loop then looks for the next one.
    cv_.wait(lock, [&] { return stopping_ || n < next_ + ahead_ || !waiting(n); });
    if (stopping_) return;
    if (waiting(n) && n < next_ + ahead_) take(lock, n);
  }
}

}  // namespace ferrobin::cli
