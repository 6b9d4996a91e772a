#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/blocking.h"
#include "base/process_log.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/part_number.h"
#include "store/file_store.h"

namespace ferrobin {

namespace {

constexpr const char* kMissingUploadId = "Missing UploadId";
constexpr const char* kUploadIdNotFound = "UploadId not found";
constexpr const char* kNoPartsFound = "No parts found";
constexpr const char* kMergedTooLarge = "Merged file exceeds maximum size";

struct Answer {
  int status = 200;
  std::string message;
  size_t parts = 0;
  uint64_t size = 0;
};

struct PartList {
  std::optional<Answer> refusal;
  std::vector<std::string> names;  // sorted by part number
};

PartList collectParts(const std::string& chunk_dir) {
  PartList list;
  auto kind = statPath(chunk_dir);
  if (kind && *kind == PathKind::kMissing) {
    list.refusal = Answer{404, kUploadIdNotFound};
    return list;
  }
  auto entries = listDirectory(chunk_dir);
  if (!entries) {
    list.refusal = Answer{500, entries.error().message};
    return list;
  }
  for (auto& e : *entries) {
    if (!e.is_directory && e.name.size() >= 5 && e.name.compare(0, 5, "part_") == 0) {
      list.names.push_back(std::move(e.name));
    }
  }
  if (list.names.empty()) {
    removeChunkDirectory(chunk_dir);
    list.refusal = Answer{404, kNoPartsFound};
    return list;
  }
  std::stable_sort(
      list.names.begin(), list.names.end(),
      [](const std::string& a, const std::string& b) { return partNumberOf(a) < partNumberOf(b); });
  return list;
}

// Merges at least this large are written past the page cache.
constexpr uint64_t kDirectMerge = 8 << 20;

Answer mergeParts(const std::string& chunk_dir, const std::vector<std::string>& names,
                  const std::string& target, int64_t max_size, const std::string& area) {
  std::string directory = target.substr(0, target.find_last_of('/'));
  if (directory.empty()) directory = "/";
  if (auto r = makeDirectories(directory); !r) return {500, r.error().message};
  auto file = PendingFile::create(target);
  if (!file) return {500, file.error().message};

  // Refuse at once what is sure to end over the limit, before copying a byte.
  uint64_t announced = 0;
  for (const auto& name : names) {
    struct stat st;
    std::string path = chunk_dir + "/" + name;
    if (::stat(path.c_str(), &st) == 0) announced += static_cast<uint64_t>(st.st_size);
  }
  if (max_size < 0 || announced > static_cast<uint64_t>(max_size)) {
    return {413, kMergedTooLarge};
  }
  if (announced >= kDirectMerge) file->preferDirectWrites();

  uint64_t total = 0;
  for (const auto& name : names) {
    auto copied = file->appendFileFrom(chunk_dir + "/" + name);
    if (!copied) return {500, copied.error().message};
    total += *copied;
  }
  if (total > static_cast<uint64_t>(max_size)) return {413, kMergedTooLarge};
  if (auto r = file->commit(); !r) return {500, r.error().message};
  retireChunkDirectory(chunk_dir, area);
  return {200, "", names.size(), total};
}

}  // namespace

Task<void> handleComplete(Exchange& exchange, const Config& config) {
  auto options = verifySignature(exchange.query(), config.ApiKey);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  if (options->UploadId.empty()) co_return co_await answerError(exchange, 400, kMissingUploadId);
  if (auto r = validateUploadId(options->UploadId); !r) {
    co_return co_await answerError(exchange, 400, r.error().message);
  }
  auto chunk_dir = safeChunkPath(config.Upload.Dir, options->UploadId);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);

  PartList parts = co_await runBlocking([&] { return collectParts(*chunk_dir); });
  if (parts.refusal) {
    co_return co_await answerError(exchange, parts.refusal->status, parts.refusal->message);
  }
  auto target = safePath(config.Upload.Dir, options->Key);
  if (!target) co_return co_await answerError(exchange, 400, target.error().message);

  auto area_path = chunkAreaPath(config.Upload.Dir);
  std::string area = area_path ? *area_path : "";
  Answer merged = co_await runBlocking(
      [&] { return mergeParts(*chunk_dir, parts.names, *target, config.Upload.MaxSize, area); });
  if (merged.status != 200) {
    co_return co_await answerError(exchange, merged.status, merged.message);
  }
  logLine("merged " + options->Key + ": " + std::to_string(merged.parts) + " parts, " +
          std::to_string(merged.size) + " bytes");
  JsonObject data{{"key", options->Key}, {"size", static_cast<int64_t>(merged.size)}};
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
