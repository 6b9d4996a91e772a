/*
 * Checks a signed upload request, then stores its body as one part of a larger upload or as a
 * whole file. The first check that fails gives the answer: 403 for the signature, 400 for a bad
 * option, 413 for a part whose declared file size is over the limit.
 */
#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/crc32c.h"
#include "base/log_text.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "notify/request_events.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/body_store.h"

namespace ferrobin {

namespace {

constexpr const char* kNegativeSize = "Size must not be negative";

}  // namespace

Task<void> handleSingleUpload(Exchange& exchange, const Config& config, UploadOptions options) {
  auto target = safePath(config.Upload.Dir, options.Key);
  if (!target) co_return co_await answerError(exchange, 400, target.error().message);
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  BodyTarget to = keptFileTarget(*target, temporaryAreaPath(config.Upload.Dir),
                                 config.Upload.MaxSize, config.Upload.Durable);
  to.sha256 = options.Sha256;
  to.crc32c = options.Crc32c;
  // The size is 0 because no body byte has been read yet; the store hands the real count to the
  // hook made from this event.
  NotifyEvent arriving =
      storedEvent(options.Key, 0, "", options.Sha256, options.Crc32c, "PUT /upload");
  arriving.client = eventClient(exchange);
  // storeBody calls this once the checksums match and before the commit, so an error from it
  // leaves the new file uncommitted.
  to.before_commit = beforeStoreHook(std::move(arriving));
  auto stored = co_await storeBody(exchange, std::move(to));
  if (!stored) co_return co_await answerFileError(exchange, stored.error(), config.Upload.Dir);
  logLine("uploaded single file: " + logText(options.Key) + " (" + std::to_string(*stored) +
          " bytes)");
  JsonObject data{{"key", options.Key}, {"size", static_cast<int64_t>(*stored)}};
  if (!options.Sha256.empty()) data.emplace_back("sha256", options.Sha256);
  if (!options.Crc32c.empty()) data.emplace_back("crc32c", options.Crc32c);
  co_await answerSuccess(exchange, std::move(data));
}

Task<void> handleUpload(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, Action::kUpload);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  if (auto r = checkChunkAreaKey(options->Key, config.Upload.PrivateChunkArea); !r) {
    co_return co_await answerError(exchange, 400, r.error().message);
  }
  if (auto r = validateFormat(options->Key, config.Upload.AllowedFormats); !r) {
    co_return co_await answerError(exchange, 400, r.error().message);
  }
  if (auto r = validateUploadId(options->UploadId); !r) {
    co_return co_await answerError(exchange, 400, r.error().message);
  }
  if (!options->Sha256.empty() && !isSha256Hex(options->Sha256)) {
    co_return co_await answerError(exchange, 400, kBadSha256);
  }
  // An unreadable value must stop here: the store takes a failed parse as no checksum expected and
  // would keep the body unchecked.
  if (!options->Crc32c.empty() && !parseCrc32cHex(options->Crc32c)) {
    co_return co_await answerError(exchange, 400, kBadCrc32c);
  }
  // A negative Size would pass the MaxSize comparison below, so it is refused first.
  if (options->Size && *options->Size < 0) {
    co_return co_await answerError(exchange, 400, kNegativeSize);
  }
  // PartNumber 3 with an UploadId is stored as a chunk; PartNumber 0, or 3 without an id, falls
  // through to a single upload under Key.
  if (options->PartNumber > 0 && !options->UploadId.empty()) {
    // A part of a file that the merge would refuse is refused now, before its body.
    if (options->Size && *options->Size > config.Upload.MaxSize) {
      co_return co_await answerError(exchange, 413, kFileTooLarge);
    }
    co_return co_await handleChunkUpload(exchange, config, std::move(*options));
  }
  co_await handleSingleUpload(exchange, config, std::move(*options));
}

}  // namespace ferrobin
