#include "store/body_store.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "base/blocking.h"
#include "base/crc32c.h"
#include "base/metrics.h"
#include "base/sha256.h"
#include "base/speed_tricks.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/kept_digest.h"
#include "store/part_checksum.h"
#include "store/pending_file.h"

namespace ferrobin {

namespace {

namespace asio = boost::asio;

// Small bodies are read whole and stored in one pool trip up to this size.
constexpr size_t kSmallBody = 256 * 1024;
// Large enough that a pool hop per buffer costs little against the copy itself and that a
// direct write moves a good piece at once. Two of them are held while a body is being stored;
// aligned, so that full buffers go to the disk past the page cache.
constexpr size_t kBufferSize = 1024 * 1024;
// Bytes of such buffers held by all bodies at once, at most: past it a body's buffers are a
// quarter of the size, so that the server's memory stays bounded however many large bodies come
// at once (ten parts at a time, as S3 clients send them, held 20 MiB).
constexpr size_t kBuffersHeld = 12 << 20;
constexpr size_t kSmallerBufferSize = kBufferSize / 4;
std::atomic<size_t> buffers_held{0};

// A body buffer, allocated on first use.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() {
    if (size_ == kBufferSize) buffers_held.fetch_sub(kBufferSize, std::memory_order_relaxed);
  }
  char* get() {
    if (!buffer_) {
      size_ = kBufferSize;
      if (buffers_held.fetch_add(kBufferSize, std::memory_order_relaxed) + kBufferSize >
          kBuffersHeld) {
        buffers_held.fetch_sub(kBufferSize, std::memory_order_relaxed);
        size_ = kSmallerBufferSize;
      }
      buffer_ = allocateAligned(size_);
    }
    return buffer_.get();
  }
  size_t size() {
    get();
    return size_;
  }

 private:
  AlignedBuffer buffer_;
  size_t size_ = 0;
};

// The checksums of a body being stored: those the client gave, a part's CRC-32C, which is kept
// with it, and the MD5 asked for as an S3 ETag, which is kept with the file too.
class BodyDigest {
 public:
  explicit BodyDigest(const BodyTarget& to)
      : sha256_expected_(to.sha256),
        crc_expected_(parseCrc32cHex(to.crc32c)),
        md5_expected_(to.md5_expected),
        keep_crc_(to.use == BodyUse::kPart),
        md5_out_(to.md5_hex),
        check_(to.check),
        metadata_(to.metadata) {
    if (!sha256_expected_.empty()) sha256_.emplace();
    if (crc_expected_ || keep_crc_) crc_.emplace();
    if (md5_out_ || !md5_expected_.empty()) md5_.emplace();
  }
  // The SHA-256 and the MD5 run beside the write, on the digest pool. The CRC, at many times
  // their speed, is taken where the bytes were just read from the socket and are still in the
  // core's cache.
  bool wantsPooled() const { return sha256_ || md5_ || check_; }
  void updatePooled(const char* data, size_t size) {
    if (sha256_) sha256_->update(data, size);
    if (md5_) md5_->update(data, size);
    if (check_) check_->update(data, size);
  }
  // Sees every byte once, in order.
  void updateCrc(const char* data, size_t size) {
    length_ += size;
    if (crc_) crc_->update(data, size);
  }
  void update(const char* data, size_t size) {
    updatePooled(data, size);
    updateCrc(data, size);
  }
  // Ends the checksums: whether the body fed so far is the one expected (always, when nothing
  // was).
  bool finishAndMatch() {
    if (md5_) {
      md5_hex_ = md5_->finishHex();
      if (md5_out_) *md5_out_ = md5_hex_;
      if (!md5_expected_.empty() && md5_expected_ != md5_hex_) return false;
    }
    if (sha256_ && !sha256Matches(sha256_expected_, sha256_->finishHex())) return false;
    if (check_ && !check_->accepts()) return false;
    return !crc_expected_ || crc_->value() == *crc_expected_;
  }
  // Keeps a part's CRC-32C, the ETag asked for and the metadata given with the file.
  void keepWith(PendingFile& file) const {
    if (keep_crc_) keepPartCrc32c(file, crc_->value(), crc_->length());
    if (md5_out_) keepDigest(file, kEtagAttribute, md5_hex_, length_);
    if (check_) check_->keepWith(file, length_);
    if (!metadata_.empty()) file.setAttribute(kMetadataAttribute, metadata_);
  }

 private:
  std::string sha256_expected_;
  std::optional<uint32_t> crc_expected_;
  std::string md5_expected_;
  bool keep_crc_;
  std::string* md5_out_;
  BodyCheck* check_;
  std::string metadata_;
  std::optional<Sha256> sha256_;  // none when nothing is expected: most stores
  std::optional<Crc32c> crc_;
  std::optional<Md5> md5_;
  std::string md5_hex_;
  uint64_t length_ = 0;
};

// A write running on a pool thread while the next buffer is read from the socket: the request
// pool's, or the digest pool's when the piece is hashed beside it. Its completion is posted back
// to the connection's executor, so `done` and the timer used as a wake-up are only touched there.
class BackgroundWrite {
 public:
  explicit BackgroundWrite(const asio::any_io_executor& io) : wake_(io) {}

  // Writes the piece (then to `copy`, when given) and, beside the write on another thread, feeds
  // it to the pooled digests of `digest`.
  void start(PendingFile& file, const char* data, size_t size, BodyDigest& digest, BodyCopy* copy) {
    done_ = false;
    started_ = true;
    const bool hashing = digest.wantsPooled();
    running_.store(hashing ? 2 : 1);
    blockingInFlight().fetch_add(hashing ? 2 : 1);  // each task touches this object to its end
    auto io = wake_.get_executor();
    auto& pool = hashing ? digestPool() : blockingPool();
    if (hashing) {
      asio::post(pool, [this, io, data, size, &digest] {
        digest.updatePooled(data, size);
        if (running_.fetch_sub(1) == 1) asio::post(io, [this] { wakeUp(); });
        blockingInFlight().fetch_sub(1);
      });
    }
    asio::post(pool, [this, io, &file, data, size, copy] {
      result_ = file.write(data, size);
      if (result_ && copy) copy->write(data, size);
      if (running_.fetch_sub(1) == 1) asio::post(io, [this] { wakeUp(); });
      blockingInFlight().fetch_sub(1);
    });
  }

  // Waits for the write started last; an error if it failed.
  Task<Result<void>> finish() {
    if (!started_) co_return Result<void>{};
    started_ = false;
    while (!done_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return result_;
  }

 private:
  void wakeUp() {
    done_ = true;
    wake_.cancel();
  }
  asio::steady_timer wake_;
  bool done_ = true;
  bool started_ = false;
  std::atomic<int> running_{0};  // tasks of the piece started last still running
  Result<void> result_;          // written by the write task, read after both ended
};

Error tooLarge() { return makeError(ErrorKind::kTooLarge, kFileTooLarge); }
Error checksumMismatch() { return makeError(ErrorKind::kChecksumMismatch, kChecksumMismatch); }

// Whether `total` bytes break the limit (any byte when the limit is negative).
bool overLimit(bool limited, int64_t limit, uint64_t total) {
  return limited && (limit < 0 || total > static_cast<uint64_t>(limit));
}

// A small body whose length is announced and that nobody waits to be invited for is read whole
// first and stored in one trip to the pool. Reading it first changes nothing a client can see:
// a refusal would have read and discarded a body this small all the same. Nothing when the body
// is not such a body.
Task<std::optional<Result<uint64_t>>> storeSmallBody(Exchange& exchange, const BodyTarget& to) {
  const RequestHead& head = exchange.head();
  const bool small = head.body_kind == BodyKind::kLength && !head.expect_continue &&
                     head.content_length <= kSmallBody &&
                     !overLimit(to.limited, to.limit, head.content_length);
  if (!small && head.body_kind != BodyKind::kNone) co_return std::nullopt;
  if (to.limited && to.limit < 0) co_return std::nullopt;
  std::string body(static_cast<size_t>(head.content_length), '\0');
  size_t filled = 0;
  while (filled < body.size()) {
    auto n =
        co_await exchange.readBody(std::span<char>(body.data() + filled, body.size() - filled));
    if (!n) co_return Result<uint64_t>(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  body.resize(filled);
  BodyDigest digest(to);
  digest.update(body.data(), body.size());
  if (!digest.finishAndMatch()) co_return Result<uint64_t>(checksumMismatch());
  auto stored = co_await runBlocking([&]() -> Result<void> {
    auto file = PendingFile::createWithDirectories(to.target, to.directory, to.temp_area,
                                                   to.use == BodyUse::kKept);
    if (!file) return file.error();
    if (to.durable) file->makeDurable();
    if (auto w = file->write(body.data(), body.size()); !w) return w;
    if (to.copy) to.copy->write(body.data(), body.size());
    if (to.before_commit) {
      file->startWritingOut();
      if (auto r = to.before_commit(body.size()); !r) return r;
    }
    digest.keepWith(*file);
    if (to.copy) to.copy->stored(*file);
    return file->commit();
  });
  if (!stored) co_return Result<uint64_t>(stored.error());
  co_return Result<uint64_t>(filled);
}

// Opens the pending file for a streamed body. A kept file is written through the page cache as a
// stream (PendingFile::streamWrites): the writer runs at the speed of memory while each window's
// writing out starts at once and the window before it leaves the cache once on the disk, so an
// upload never holds more than two windows (16 MiB) dirty or cached. Measured against direct
// writes past the cache (bench/upload-large.sh, 1 GiB): 1.2-2.0x faster with the cache warm and
// 1.3-1.7x cold, at a little more CPU (0.6 against 0.4 s per GiB; a buffered write elsewhere takes
// 1.4-1.6). A part goes through the cache too, unstreamed: the merge reads it back from there, and
// once the part is deleted, pages not yet written never reach the disk at all. Except where the
// merge will take the part's blocks rather than read it (a file system that shares blocks, a part
// of whole blocks): it would first have to write out every cached page of the part, inside the
// merge, so such parts go past the cache.
Result<PendingFile> openForBody(const std::string& target, const std::string& directory,
                                const std::string& temp_area, BodyUse use, bool whole_blocks,
                                bool durable) {
  auto created = PendingFile::createWithDirectories(target, directory, temp_area);
  if (created && durable) created->makeDurable();
  if (created && use == BodyUse::kKept && speedTricks().streamed_writes) {
    created->streamWrites();
  } else if (created && (use == BodyUse::kKept || (whole_blocks && sharesBlocks(directory)))) {
    created->preferDirectWrites();
  }
  return created;
}

// Discards the pending file on the pool and hands back `error`.
Task<Result<uint64_t>> discardWith(PendingFile& file, Error error) {
  co_await runBlocking([&file] {
    file.discard();
    return 0;
  });
  co_return Result<uint64_t>(std::move(error));
}

// Writes the last piece and commits, in one trip to the pool; a body that is not the one expected
// is discarded instead.
Result<void> writeLastAndCommit(PendingFile& file, const char* data, size_t size,
                                BodyDigest& digest, const BodyTarget& to, uint64_t total) {
  digest.updatePooled(data, size);
  if (!digest.finishAndMatch()) {
    file.discard();
    return checksumMismatch();
  }
  if (size) {
    if (auto w = file.write(data, size); !w) {
      file.discard();
      return w;
    }
    if (to.copy) to.copy->write(data, size);
  }
  if (to.before_commit) {
    file.startWritingOut();
    if (auto r = to.before_commit(total); !r) {
      file.discard();
      return r;
    }
  }
  digest.keepWith(file);
  if (to.copy) to.copy->stored(file);
  auto c = file.commit();
  if (!c) file.discard();
  return c;
}

struct Filled {
  size_t size = 0;
  bool ended = false;  // the body ended before the buffer was full
};

// Fills `buffer` with up to `room` body bytes.
Task<Result<Filled>> fillBuffer(Exchange& exchange, char* buffer, size_t room) {
  Filled filled;
  while (filled.size < room) {
    auto n = co_await exchange.readBody(std::span<char>(buffer + filled.size, room - filled.size));
    if (!n) co_return n.error();
    if (*n == 0) {
      filled.ended = true;
      break;
    }
    filled.size += *n;
  }
  co_return filled;
}

// Streams the body into `file` through two buffers, the write of one overlapping the read of the
// next, and commits it.
Task<Result<uint64_t>> streamBody(Exchange& exchange, PendingFile& file, const BodyTarget& to,
                                  BodyDigest digest) {
  const bool limited = to.limited;
  const int64_t limit = to.limit;
  // Read at most limit + 1 bytes: one byte past the limit tells an over-size body.
  uint64_t budget = UINT64_MAX;
  if (limited) budget = limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1;
  BodyBuffer buffers[2];
  BackgroundWrite writer(co_await asio::this_coro::executor);
  uint64_t total = 0;
  bool ended = budget == 0;
  int current = 0;
  while (true) {
    size_t filled = 0;
    if (!ended && total < budget) {
      size_t room =
          static_cast<size_t>(std::min<uint64_t>(buffers[current].size(), budget - total));
      auto n = co_await fillBuffer(exchange, buffers[current].get(), room);
      if (!n) {
        co_await writer.finish();
        co_return co_await discardWith(file, n.error());
      }
      filled = n->size;
      ended = n->ended;
      digest.updateCrc(buffers[current].get(), filled);
    }
    total += filled;
    if (auto previous = co_await writer.finish(); !previous) {
      co_return co_await discardWith(file, previous.error());
    }
    if (overLimit(limited, limit, total)) co_return co_await discardWith(file, tooLarge());
    if (ended || total >= budget) {
      const char* data = buffers[current].get();
      auto committed = co_await runBlocking([&file, data, filled, &digest, &to, total] {
        return writeLastAndCommit(file, data, filled, digest, to, total);
      });
      if (!committed) co_return committed.error();
      co_return total;
    }
    writer.start(file, buffers[current].get(), filled, digest, to.copy);
    current ^= 1;
  }
}

// storeBody without its counting.
Task<Result<uint64_t>> storeBodyIn(Exchange& exchange, const BodyTarget& to) {
  const RequestHead& head = exchange.head();
  // An announced length over the limit is refused before a byte is read (or invited).
  if (head.body_kind == BodyKind::kLength && overLimit(to.limited, to.limit, head.content_length)) {
    co_return tooLarge();
  }
  if (auto small = co_await storeSmallBody(exchange, to)) co_return std::move(*small);
  const bool whole_blocks =
      head.body_kind == BodyKind::kLength && head.content_length % kDirectAlignment == 0;
  auto opened = co_await runBlocking([&]() -> Result<PendingFile> {
    return openForBody(to.target, to.directory, to.temp_area, to.use, whole_blocks, to.durable);
  });
  if (!opened) co_return opened.error();
  co_return co_await streamBody(exchange, *opened, to, BodyDigest(to));
}

}  // namespace

BodyTarget keptFileTarget(std::string target, std::string temp_area, int64_t limit, bool durable) {
  std::string directory = target.substr(0, target.find_last_of('/'));
  if (directory.empty()) directory = "/";
  return BodyTarget{.target = std::move(target),
                    .directory = std::move(directory),
                    .temp_area = std::move(temp_area),
                    .limited = true,
                    .limit = limit,
                    .use = BodyUse::kKept,
                    .sha256 = {},
                    .durable = durable};
}

Task<Result<uint64_t>> storeBody(Exchange& exchange, BodyTarget to) {
  metrics::UploadInProgress in_progress;
  auto stored = co_await storeBodyIn(exchange, to);
  if (stored) metrics::countStoredBytes(*stored);
  co_return stored;
}

}  // namespace ferrobin
