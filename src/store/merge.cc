#include "store/merge.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>

#include "base/blocking.h"
#include "base/sha256.h"
#include "store/assembly.h"
#include "store/fs_calls.h"
#include "store/kept_digest.h"
#include "store/part_checksum.h"
#include "store/pending_file.h"
#include "store/upload_record.h"

namespace ferrobin {

namespace {

// A listing that failed because the upload is not there: no directory, or a file in its place.
bool noUploadThere(const Error& error) { return error.code == ENOENT || error.code == ENOTDIR; }

// Merges at least this large are written past the page cache.
constexpr uint64_t kDirectMerge = 8 << 20;

Error mergedTooLarge() { return makeError(ErrorKind::kTooLarge, kMergedTooLarge); }

// The sum of the parts' sizes as they were listed.
uint64_t announcedSize(const std::vector<StoredPart>& parts) {
  uint64_t announced = 0;
  for (const auto& part : parts) announced += part.size;
  return announced;
}

// The SHA-256 of the parts one after another. Taken on the digest pool beside the merge's copy
// rather than by the copy itself: a copy inside the kernel or by shared blocks never shows the
// bytes, and a copy that does would hash and write one after the other. The price is a second
// read of the parts, mostly from the page cache. It goes on from `start`, the digest of the
// parts before `first`, when the assembly had taken it.
class PartsDigest {
 public:
  PartsDigest(const std::string& chunk_dir, std::vector<StoredPart> parts, size_t first,
              std::optional<Sha256> start) {
    if (!start) first = 0;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(first));
    result_ = done_.get_future();
    boost::asio::post(digestPool(), [this, chunk_dir, parts = std::move(parts),
                                     start = std::move(start)]() mutable {
      Sha256 digest = start ? std::move(*start) : Sha256();
      auto sink = [&digest](const char* data, size_t size) { digest.update(data, size); };
      for (const auto& part : parts) {
        if (auto r = readFileThrough(chunk_dir + "/" + part.name, sink, stop_); !r) {
          return done_.set_value(r.error());
        }
      }
      done_.set_value(digest.finishHex());
    });
  }
  PartsDigest(const PartsDigest&) = delete;
  PartsDigest& operator=(const PartsDigest&) = delete;
  // Stops reading when the merge failed before the digest was needed, and waits for the task,
  // which uses this object to its end.
  ~PartsDigest() {
    stop_ = true;
    if (result_.valid()) result_.wait();
  }
  // Whether the parts' digest is `expected`: an error of kind kChecksumMismatch when it is not.
  Result<void> check(const std::string& expected) {
    auto actual = result_.get();
    if (!actual) return actual.error();
    if (!sha256Matches(expected, *actual)) {
      return makeError(ErrorKind::kChecksumMismatch, kChecksumMismatch);
    }
    return {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::promise<Result<std::string>> done_;
  std::future<Result<std::string>> result_;
};

Result<Merged> mergeParts(const ClaimedParts& claimed, const std::string& target,
                          const MergeRules& rules) {
  const std::string& chunk_dir = claimed.claim.path;
  const std::vector<StoredPart>& parts = claimed.parts;
  std::string directory = target.substr(0, target.find_last_of('/'));
  if (directory.empty()) directory.assign(1, '/');  // (g++ 12 warns, wrongly, at = "/")
  auto file = PendingFile::createWithDirectories(target, directory, rules.temp_area);
  if (!file) return file.error();
  // What the upload's assembly holds already is not copied again.
  const uint64_t announced = announcedSize(parts);
  size_t first = 0;
  uint64_t total = 0;
  std::optional<Sha256> assembled_digest;
  std::vector<bool> placed;  // with parts in their places past one it lacks: which it holds
  if (auto assembled = takeAssembly(claimed.claim.original, chunk_dir, parts)) {
    const auto& holds = assembled->holds;
    const bool gaps = std::find(holds.begin() + static_cast<std::ptrdiff_t>(assembled->parts),
                                holds.end(), true) != holds.end();
    // (With gaps, the file keeps the whole file's length, and what it lacks is written in.)
    if (file->continueFrom(assembled->path, gaps ? announced : assembled->bytes)) {
      first = assembled->parts;
      total = assembled->bytes;
      assembled_digest = std::move(assembled->digest);
      if (gaps) placed = holds;
    }
  }
  if (rules.durable) file->makeDurable();

  // Refuse at once what is sure to end over the limit, before copying a byte.
  if (rules.max_size < 0 || announced > static_cast<uint64_t>(rules.max_size)) {
    return mergedTooLarge();
  }
  if (rules.crc32c) {
    auto crc = partsCrc32c(chunk_dir, parts);
    if (!crc) return crc.error();
    if (*crc != *rules.crc32c) return makeError(ErrorKind::kChecksumMismatch, kChecksumMismatch);
  }
  if (placed.empty() && announced - total >= kDirectMerge) file->preferDirectWrites();

  std::optional<PartsDigest> digest;
  if (!rules.sha256.empty()) digest.emplace(chunk_dir, parts, first, std::move(assembled_digest));
  for (size_t i = first; i < parts.size(); ++i) {
    const std::string part = chunk_dir + "/" + parts[i].name;
    if (placed.empty()) {
      auto copied = file->appendFileFrom(part);
      if (!copied) return copied.error();
      total += *copied;
      continue;
    }
    if (!placed[i]) {
      auto copied = file->writeFileAt(part, total);
      if (!copied) return copied.error();
      // (The parts after it were placed by the length listed.)
      if (*copied != parts[i].size) {
        return makeError(ErrorKind::kConflict,
                         parts[i].name + " changed while the upload was being completed");
      }
    }
    total += parts[i].size;
  }
  if (total > static_cast<uint64_t>(rules.max_size)) return mergedTooLarge();
  if (digest) {
    if (auto r = digest->check(rules.sha256); !r) return r.error();
  }
  if (rules.before_commit) {
    file->startWritingOut();
    if (auto r = rules.before_commit(total); !r) return r.error();
  }
  if (!rules.etag.empty()) keepDigest(*file, kEtagAttribute, rules.etag, total);
  if (!rules.metadata.empty()) file->setAttribute(kMetadataAttribute, rules.metadata);
  if (auto r = file->commit(); !r) return r.error();
  const size_t assembled =
      placed.empty() ? first : static_cast<size_t>(std::count(placed.begin(), placed.end(), true));
  return Merged{.size = total, .assembled_parts = assembled};
}

}  // namespace

Result<std::vector<StoredPart>> partsOfUpload(const std::string& chunk_dir) {
  auto parts = listParts(chunk_dir);
  if (parts ? parts->empty() : noUploadThere(parts.error())) return noSuchUpload();
  return parts;
}

Result<ClaimedParts> claimParts(const std::string& chunk_dir, const std::string& area) {
  auto kind = statPath(chunk_dir);
  if (kind && *kind == PathKind::kMissing) return noSuchUpload();
  if (kind && *kind == PathKind::kFile) {
    auto listed = listDirectory(chunk_dir);  // fails as listing a file does
    return listed.error();
  }
  auto claim = claimUpload(chunk_dir, area);
  if (!claim) {
    if (claim.error().code == ENOENT) return noSuchUpload();
    return claim.error();
  }
  auto parts = listParts(claim->path);
  if (!parts) return parts.error();
  if (parts->empty()) {
    removeChunkDirectory(claim->path);
    return makeError(ErrorKind::kNoSuchUpload, kNoPartsFound);
  }
  return ClaimedParts{std::move(*claim), std::move(*parts)};
}

Result<Merged> mergeClaimedParts(const ClaimedParts& claimed, const std::string& target,
                                 const MergeRules& rules) {
  auto merged = mergeParts(claimed, target, rules);
  if (merged) {
    retireClaim(claimed.claim);
  } else {
    releaseClaim(claimed.claim);
  }
  return merged;
}

Result<void> abortUpload(const std::string& chunk_dir, const std::string& area) {
  auto parts = listParts(chunk_dir);
  if (!parts && !noUploadThere(parts.error())) return parts.error();
  if ((!parts || parts->empty()) && !readUploadRecord(chunk_dir)) return noSuchUpload();
  auto claim = claimUpload(chunk_dir, area);
  if (!claim) {
    if (claim.error().code == ENOENT) return noSuchUpload();
    return claim.error();
  }
  forgetAssemblies(chunk_dir);
  retireClaim(*claim);
  return {};
}

}  // namespace ferrobin
