#include "cli/digests.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/sha256.h"

namespace ferrobin::cli {

bool digestsOff() {
  static const bool off = std::getenv("FERROBIN_CLI_NO_DIGESTS") != nullptr;
  return off;
}

std::string rangeDigest(const PutSource& src, uint64_t offset, uint64_t length) {
  auto buffer = std::make_unique<char[]>(kHashReadPiece);
  Sha256 digest;
  for (uint64_t at = offset, end = offset + length; at < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
    ssize_t n = ::pread(src.fd, buffer.get(), want, static_cast<off_t>(at));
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
      cv_.wait(lock, [&] { return stopping_ || n <= next_ + ahead_; });
      if (stopping_) return;
    }
    const uint64_t end = plan_.offset(n) + plan_.length(n);
    for (uint64_t at = plan_.offset(n); at < end;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kHashReadPiece, end - at));
      ssize_t got = ::pread(src_.fd, buffer.get(), want, static_cast<off_t>(at));
      if (got <= 0) return finish("");
      whole.update(buffer.get(), static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
  }
  finish(whole.finishHex());
}
void WholeDigest::finish(std::string digest) {
  std::lock_guard lock(mutex_);
  digest_ = std::move(digest);
  done_ = true;
  cv_.notify_all();
}

}  // namespace ferrobin::cli
