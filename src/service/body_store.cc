#include "service/body_store.h"

#include <memory>
#include <optional>

#include "base/blocking.h"
#include "service/file_store.h"

namespace ferrobin {

namespace {
// Large enough that a pool hop per buffer costs little against the copy itself; held only while
// a body is being stored.
constexpr size_t kBufferSize = 256 * 1024;
}  // namespace

Task<StoreOutcome> storeBody(Exchange& exchange, std::string target, std::string directory,
                             bool limited, int64_t limit) {
  StoreOutcome outcome;
  auto opened = co_await runBlocking([&]() -> Result<PendingFile> {
    if (auto r = makeDirectories(directory); !r) return r.error();
    return PendingFile::create(target);
  });
  if (!opened) {
    outcome.error = opened.error().message;
    co_return outcome;
  }
  std::optional<PendingFile> file(std::move(*opened));

  // Read at most limit + 1 bytes: one byte past the limit tells an over-size body.
  uint64_t budget = UINT64_MAX;
  if (limited) budget = limit < 0 ? 0 : static_cast<uint64_t>(limit) + 1;
  std::unique_ptr<char[]> buffer;
  if (budget > 0) buffer.reset(new char[kBufferSize]);
  uint64_t total = 0;
  bool ended = budget == 0;
  while (!ended && total < budget) {
    size_t filled = 0;
    size_t room = static_cast<size_t>(std::min<uint64_t>(kBufferSize, budget - total));
    while (filled < room) {
      auto n = co_await exchange.readBody(std::span<char>(buffer.get() + filled, room - filled));
      if (!n) {
        outcome.error = n.error().message;
        co_await runBlocking([&] { file->discard(); return 0; });
        co_return outcome;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    auto written = co_await runBlocking([&] { return file->write(buffer.get(), filled); });
    if (!written) {
      outcome.error = written.error().message;
      co_await runBlocking([&] { file->discard(); return 0; });
      co_return outcome;
    }
    total += filled;
  }
  buffer.reset();
  outcome.size = total;
  if (limited && (limit < 0 || total > static_cast<uint64_t>(limit))) {
    outcome.kind = StoreOutcome::Kind::kTooLarge;
    co_await runBlocking([&] { file->discard(); return 0; });
    co_return outcome;
  }
  auto committed = co_await runBlocking([&] { return file->commit(); });
  if (!committed) {
    outcome.error = committed.error().message;
    co_return outcome;
  }
  outcome.kind = StoreOutcome::Kind::kStored;
  co_return outcome;
}

}  // namespace ferrobin
