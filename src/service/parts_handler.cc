/*
 * Lists the parts an upload holds, one page per answer. The parts are fetched on the blocking
 * pool, then filtered by the client's marker and cut at the page limit, and a cut page carries the
 * marker for the next one.
 */
#include "base/blocking.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/merge.h"

namespace ferrobin {

namespace {

// One answer lists at most this many parts; a client pages through more with PartNumberMarker.
constexpr size_t kMaxListedParts = 10000;

}  // namespace

Task<void> handleParts(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, Action::kParts);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  auto chunk_dir = uploadDirectory(*options, config);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);
  auto parts = co_await runBlocking([&] { return partsOfUpload(*chunk_dir); });
  if (!parts) co_return co_await answerFileError(exchange, parts.error(), config.Upload.Dir);
  JsonArray listed;
  bool truncated = false;
  int64_t last = 0;
  for (const auto& part : *parts) {
    // The marker is exclusive: with 3, the listing starts at the first part numbered above 3.
    if (part.number <= options->PartNumberMarker) continue;
    // Tested before adding, so exactly 10000 remaining parts are not reported as truncated; it
    // takes one more.
    if (listed.size() == kMaxListedParts) {
      truncated = true;
      break;
    }
    listed.emplace_back(
        JsonObject{{"part", part.number}, {"size", static_cast<int64_t>(part.size)}});
    last = part.number;
  }
  JsonObject data{
      {"uploadId", options->UploadId}, {"parts", std::move(listed)}, {"truncated", truncated}};
  if (truncated) data.emplace_back("nextPartNumberMarker", last);
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
