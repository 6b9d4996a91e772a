#include "service/body_store.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/blocking.h"
#include "store/file_store.h"

namespace ferrobin {

namespace {

namespace asio = boost::asio;

// Small bodies are read whole and stored in one pool trip up to this size.
constexpr size_t kSmallBody = 256 * 1024;
// Large enough that a pool hop per buffer costs little against the copy itself and that a
// direct write moves a good piece at once. Two of them are held while a body is being stored
// (and a few kept between bodies, below); aligned, so that full buffers go to the disk past the
// page cache.
constexpr size_t kBufferSize = 1024 * 1024;

// Body buffers are kept for later bodies, up to this many (those of four bodies at once): a
// fresh megabyte from the allocator is fresh memory from the system, 256 page faults on first
// use, which cost more than receiving it when a client sends one part after another.
constexpr size_t kKeptBuffers = 8;

// Guarded by kept_mutex; a fixed array, so giving a buffer back never allocates.
std::mutex kept_mutex;
std::array<AlignedBuffer, kKeptBuffers> kept_buffers;
size_t kept_count = 0;

class BodyBuffer {
 public:
  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() {
    if (!buffer_) return;
    std::lock_guard lock(kept_mutex);
    if (kept_count < kKeptBuffers) kept_buffers[kept_count++] = std::move(buffer_);
  }

  // The buffer, taken on first use: a kept one, or a new one.
  char* get() {
    if (!buffer_) {
      {
        std::lock_guard lock(kept_mutex);
        if (kept_count > 0) buffer_ = std::move(kept_buffers[--kept_count]);
      }
      if (!buffer_) buffer_ = allocateAligned(kBufferSize);
    }
    return buffer_.get();
  }

 private:
  AlignedBuffer buffer_;
};

// A write running on the blocking pool while the next buffer is read from the socket. Its
// completion is posted back to the connection's executor, so `done` and the timer used as a
// wake-up are only touched there.
class BackgroundWrite {
 public:
  explicit BackgroundWrite(asio::any_io_executor io) : wake_(io) {}

  void start(PendingFile& file, const char* data, size_t size) {
    done_ = false;
    started_ = true;
    blockingInFlight().fetch_add(1);
    asio::post(blockingPool(), [this, io = wake_.get_executor(), &file, data, size] {
      Result<void> r = file.write(data, size);
      asio::post(io, [this, r = std::move(r)]() mutable {
        result_ = std::move(r);
        done_ = true;
        wake_.cancel();
      });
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
  asio::steady_timer wake_;
  bool done_ = true;
  bool started_ = false;
  Result<void> result_;
};

}  // namespace

// A small body whose length is announced and that nobody waits to be invited for is read whole
// first and stored in one trip to the pool. Reading it first changes nothing a client can see:
// a refusal would have read and discarded a body this small all the same.
Task<std::optional<StoreOutcome>> storeSmallBody(Exchange& exchange, const std::string& target,
                                                 const std::string& directory, bool limited,
                                                 int64_t limit) {
  const RequestHead& head = exchange.head();
  const bool small =
      head.body_kind == BodyKind::kLength && !head.expect_continue &&
      head.content_length <= kSmallBody &&
      (!limited || (limit >= 0 && head.content_length <= static_cast<uint64_t>(limit)));
  if (!small && head.body_kind != BodyKind::kNone) co_return std::nullopt;
  if (limited && limit < 0) co_return std::nullopt;
  StoreOutcome outcome;
  std::string body(static_cast<size_t>(head.content_length), '\0');
  size_t filled = 0;
  while (filled < body.size()) {
    auto n =
        co_await exchange.readBody(std::span<char>(body.data() + filled, body.size() - filled));
    if (!n) {
      outcome.error = n.error().message;
      co_return outcome;
    }
    if (*n == 0) break;
    filled += *n;
  }
  auto stored = co_await runBlocking([&]() -> Result<void> {
    auto file = PendingFile::createWithDirectories(target, directory);
    if (!file) return file.error();
    if (auto w = file->write(body.data(), filled); !w) return w;
    return file->commit();
  });
  if (!stored) {
    outcome.error = stored.error().message;
    co_return outcome;
  }
  outcome.kind = StoreOutcome::Kind::kStored;
  outcome.size = filled;
  co_return outcome;
}

Task<StoreOutcome> storeBody(Exchange& exchange, std::string target, std::string directory,
                             bool limited, int64_t limit, BodyUse use) {
  if (auto small = co_await storeSmallBody(exchange, target, directory, limited, limit)) {
    co_return std::move(*small);
  }
  StoreOutcome outcome;
  // A kept file's full buffers go to the disk past the page cache: no copy into the cache, no
  // cache pages to find for them and none left dirty for later, about a quarter of the CPU per
  // byte of a write through the cache. The write of one buffer overlaps the read of the next.
  // A part goes through the cache: the merge reads it back from there, and once the part is
  // deleted, pages not yet written never reach the disk at all. Except where the merge will take
  // the part's blocks rather than read it (a file system that shares blocks, a part of whole
  // blocks): it would first have to write out every cached page of the part, inside the merge.
  const RequestHead& head = exchange.head();
  const bool whole_blocks =
      head.body_kind == BodyKind::kLength && head.content_length % kDirectAlignment == 0;
  auto opened = co_await runBlocking([&]() -> Result<PendingFile> {
    auto created = PendingFile::createWithDirectories(target, directory);
    if (created && (use == BodyUse::kKept || (whole_blocks && sharesBlocks(directory)))) {
      created->preferDirectWrites();
    }
    return created;
  });
  if (!opened) {
    outcome.error = opened.error().message;
    co_return outcome;
  }
  std::optional<PendingFile> file(std::move(*opened));
  auto fail = [&](std::string error) -> Task<StoreOutcome> {
    co_await runBlocking([&] {
      file->discard();
      return 0;
    });
    outcome.error = std::move(error);
    co_return outcome;
  };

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
      char* buffer = buffers[current].get();
      size_t room = static_cast<size_t>(std::min<uint64_t>(kBufferSize, budget - total));
      while (filled < room) {
        auto n = co_await exchange.readBody(std::span<char>(buffer + filled, room - filled));
        if (!n) {
          co_await writer.finish();
          co_return co_await fail(n.error().message);
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        filled += *n;
      }
    }
    total += filled;
    auto previous = co_await writer.finish();
    if (!previous) co_return co_await fail(previous.error().message);
    if (limited && (limit < 0 || total > static_cast<uint64_t>(limit))) {
      outcome.size = total;
      outcome.kind = StoreOutcome::Kind::kTooLarge;
      co_await runBlocking([&] {
        file->discard();
        return 0;
      });
      co_return outcome;
    }
    if (ended || total >= budget) {
      // The last piece and the commit in one trip to the pool.
      const char* data = filled ? buffers[current].get() : nullptr;
      auto committed = co_await runBlocking([&]() -> Result<void> {
        if (filled) {
          if (auto w = file->write(data, filled); !w) {
            file->discard();
            return w;
          }
        }
        auto c = file->commit();
        if (!c) file->discard();
        return c;
      });
      if (!committed) {
        outcome.error = committed.error().message;
        co_return outcome;
      }
      outcome.size = total;
      outcome.kind = StoreOutcome::Kind::kStored;
      co_return outcome;
    }
    writer.start(*file, buffers[current].get(), filled);
    current ^= 1;
  }
}

}  // namespace ferrobin
