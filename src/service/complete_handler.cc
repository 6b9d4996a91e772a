/*
 * Turns the parts of an upload into the file named by its key. The checksums are checked first,
 * then the parts are claimed, the target path is settled, and the merge runs under the rules
 * gathered here. Claim and merge each take their own trip to the blocking pool, and the claim
 * taken by the first is what the second works on.
 */
#include "admission/name_rules.h"
#include "base/blocking.h"
#include "base/crc32c.h"
#include "base/log_text.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "notify/request_events.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/merge.h"

namespace ferrobin {

Task<void> handleComplete(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, Action::kComplete);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  auto chunk_dir = uploadDirectory(*options, config);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);
  if (!options->Sha256.empty() && !isSha256Hex(options->Sha256)) {
    co_return co_await answerError(exchange, 400, kBadSha256);
  }
  const auto crc32c = parseCrc32cHex(options->Crc32c);
  // An empty checksum means none was given; only a text that is present but does not parse is
  // refused.
  if (!options->Crc32c.empty() && !crc32c) {
    co_return co_await answerError(exchange, 400, kBadCrc32c);
  }

  auto area = chunkAreaPath(config.Upload.Dir);
  if (!area) co_return co_await answerError(exchange, 500, area.error().message);
  auto parts = co_await runBlocking([&] { return claimParts(*chunk_dir, *area); });
  if (!parts) co_return co_await answerFileError(exchange, parts.error(), config.Upload.Dir);
  auto target = safePath(config.Upload.Dir, options->Key);
  // The chunk area's refusal replaces the target only while that still holds a path, so an error
  // from safePath is the one reported.
  if (auto r = checkChunkAreaKey(options->Key, config.Upload.PrivateChunkArea); target && !r) {
    target = r.error();
  }
  if (!target) {
    // The parts are already claimed, so this exit has to release them before answering.
    co_await runBlocking([&] { return releaseClaim(parts->claim), 0; });
    co_return co_await answerError(exchange, 400, target.error().message);
  }
  MergeRules rules{.max_size = config.Upload.MaxSize,
                   .sha256 = options->Sha256,
                   .crc32c = crc32c,
                   .temp_area = temporaryArea(*area),
                   .durable = config.Upload.Durable};
  // Built before the merge, whose result is what tells the size, hence the 0.
  NotifyEvent arriving = storedEvent(options->Key, 0, options->UploadId, options->Sha256,
                                     options->Crc32c, "POST /upload/complete");
  arriving.client = eventClient(exchange);
  // The event moves into the hook, so its client has to be set before this.
  rules.before_commit = beforeStoreHook(std::move(arriving));
  auto merged = co_await runBlocking([&] { return mergeClaimedParts(*parts, *target, rules); });
  if (!merged) co_return co_await answerFileError(exchange, merged.error(), config.Upload.Dir);
  logLine("merged " + logText(options->Key) + ": " + std::to_string(parts->parts.size()) +
          " parts, " + std::to_string(merged->size) + " bytes");
  JsonObject data{{"key", options->Key}, {"size", static_cast<int64_t>(merged->size)}};
  if (!options->Sha256.empty()) data.emplace_back("sha256", options->Sha256);
  if (!options->Crc32c.empty()) data.emplace_back("crc32c", options->Crc32c);
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
