#include <atomic>
#include <future>
#include <optional>

#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/blocking.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/assembly.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {

namespace {

constexpr const char* kNoPartsFound = "No parts found";
constexpr const char* kMergedTooLarge = "Merged file exceeds maximum size";

// The part files of the upload in `chunk_dir`, sorted by part number, with their sizes. An
// error of kind ENOENT when it holds no part (the directory is removed then).
Result<std::vector<StoredPart>> collectParts(const std::string& chunk_dir) {
  auto parts = listParts(chunk_dir);
  if (!parts) return parts.error();
  if (parts->empty()) {
    removeChunkDirectory(chunk_dir);
    return makeError(kNoPartsFound, ENOENT);
  }
  return parts;
}

struct ClaimedParts {
  ClaimedUpload claim;
  std::vector<StoredPart> parts;  // sorted by part number
};

// Claims the upload in `chunk_dir` and lists its parts. Errors of kind ENOENT when there is no
// such upload (or another completion claimed it first) or it holds no part.
Result<ClaimedParts> claimParts(const std::string& chunk_dir, const std::string& area) {
  auto kind = statPath(chunk_dir);
  if (kind && *kind == PathKind::kMissing) return makeError(kUploadIdNotFound, ENOENT);
  if (kind && *kind == PathKind::kFile) {
    auto listed = listDirectory(chunk_dir);  // fails as listing a file does
    return listed.error();
  }
  auto claim = claimUpload(chunk_dir, area);
  if (!claim) {
    if (claim.error().code == ENOENT) return makeError(kUploadIdNotFound, ENOENT);
    return claim.error();
  }
  auto parts = collectParts(claim->path);
  if (!parts) return parts.error();
  return ClaimedParts{std::move(*claim), std::move(*parts)};
}

// Merges at least this large are written past the page cache.
constexpr uint64_t kDirectMerge = 8 << 20;

Error mergedTooLarge() { return makeError(kMergedTooLarge, EFBIG); }

// The sum of the parts' sizes as they were listed.
uint64_t announcedSize(const std::vector<StoredPart>& parts) {
  uint64_t announced = 0;
  for (const auto& part : parts) announced += part.size;
  return announced;
}

// The SHA-256 of the parts one after another. Taken on a thread of its own beside the merge's
// copy rather than by the copy itself: a copy inside the kernel or by shared blocks never shows
// the bytes, and a copy that does would hash and write one after the other. The price is a
// second read of the parts, mostly from the page cache. It goes on from `start`, the digest of
// the parts before `first`, when the assembly had taken it.
class PartsDigest {
 public:
  PartsDigest(const std::string& chunk_dir, std::vector<StoredPart> parts, size_t first,
              std::optional<Sha256> start) {
    if (!start) first = 0;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(first));
    result_ = std::async(
        std::launch::async,
        [this, chunk_dir, parts = std::move(parts),
         start = std::move(start)]() mutable -> Result<std::string> {
          Sha256 digest = start ? std::move(*start) : Sha256();
          auto sink = [&digest](const char* data, size_t size) { digest.update(data, size); };
          for (const auto& part : parts) {
            if (auto r = readFileThrough(chunk_dir + "/" + part.name, sink, stop_); !r) {
              return r.error();
            }
          }
          return digest.finishHex();
        });
  }
  // Stops reading when the merge failed before the digest was needed.
  ~PartsDigest() { stop_ = true; }
  // Whether the parts' digest is `expected`: an error of kind EBADMSG when it is not.
  Result<void> check(const std::string& expected) {
    auto actual = result_.get();
    if (!actual) return actual.error();
    if (!sha256Matches(expected, *actual)) return makeError(kChecksumMismatch, EBADMSG);
    return {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::future<Result<std::string>> result_;  // declared last: its end waits for the thread
};

// Concatenates the parts of the claimed upload into `target`; the merged size. An error of kind
// EFBIG when the result would exceed `max_size`, of kind EBADMSG when `sha256` is given and the
// result's is another; nothing is stored then.
Result<uint64_t> mergeParts(const ClaimedParts& claimed, const std::string& target,
                            int64_t max_size, const std::string& temp_area,
                            const std::string& sha256, bool durable) {
  const std::string& chunk_dir = claimed.claim.path;
  const std::vector<StoredPart>& parts = claimed.parts;
  std::string directory = target.substr(0, target.find_last_of('/'));
  if (directory.empty()) directory = "/";
  auto file = PendingFile::createWithDirectories(target, directory, temp_area);
  if (!file) return file.error();
  // What the upload's assembly holds already is not copied again.
  size_t first = 0;
  uint64_t total = 0;
  std::optional<Sha256> assembled_digest;
  if (auto assembled = takeAssembly(claimed.claim.original, chunk_dir, parts)) {
    if (file->continueFrom(assembled->path, assembled->bytes)) {
      first = assembled->parts;
      total = assembled->bytes;
      assembled_digest = std::move(assembled->digest);
    }
  }
  if (durable) file->makeDurable();

  // Refuse at once what is sure to end over the limit, before copying a byte.
  uint64_t announced = announcedSize(parts);
  if (max_size < 0 || announced > static_cast<uint64_t>(max_size)) return mergedTooLarge();
  if (announced - total >= kDirectMerge) file->preferDirectWrites();

  std::optional<PartsDigest> digest;
  if (!sha256.empty()) digest.emplace(chunk_dir, parts, first, std::move(assembled_digest));
  for (size_t i = first; i < parts.size(); ++i) {
    auto copied = file->appendFileFrom(chunk_dir + "/" + parts[i].name);
    if (!copied) return copied.error();
    total += *copied;
  }
  if (total > static_cast<uint64_t>(max_size)) return mergedTooLarge();
  if (digest) {
    if (auto r = digest->check(sha256); !r) return r.error();
  }
  if (auto r = file->commit(); !r) return r.error();
  return total;
}

}  // namespace

Task<void> handleComplete(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, "complete");
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  auto chunk_dir = uploadDirectory(*options, config);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);
  if (!options->Sha256.empty() && !isSha256Hex(options->Sha256)) {
    co_return co_await answerError(exchange, 400, kBadSha256);
  }

  auto area = chunkAreaPath(config.Upload.Dir);
  if (!area) co_return co_await answerError(exchange, 500, area.error().message);
  auto parts = co_await runBlocking([&] { return claimParts(*chunk_dir, *area); });
  if (!parts) co_return co_await answerFileError(exchange, parts.error(), kMergedTooLarge);
  auto target = safePath(config.Upload.Dir, options->Key);
  if (auto r = checkChunkAreaKey(options->Key, config); target && !r) target = r.error();
  if (!target) {
    co_await runBlocking([&] { return releaseClaim(parts->claim), 0; });
    co_return co_await answerError(exchange, 400, target.error().message);
  }
  auto merged = co_await runBlocking([&] {
    auto result = mergeParts(*parts, *target, config.Upload.MaxSize, temporaryArea(*area),
                             options->Sha256, config.Upload.Durable);
    if (result) {
      retireClaim(parts->claim);
    } else {
      releaseClaim(parts->claim);
    }
    return result;
  });
  if (!merged) co_return co_await answerFileError(exchange, merged.error(), kMergedTooLarge);
  logLine("merged " + options->Key + ": " + std::to_string(parts->parts.size()) + " parts, " +
          std::to_string(*merged) + " bytes");
  JsonObject data{{"key", options->Key}, {"size", static_cast<int64_t>(*merged)}};
  if (!options->Sha256.empty()) data.emplace_back("sha256", options->Sha256);
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
