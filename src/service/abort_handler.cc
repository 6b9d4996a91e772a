#include "admission/name_rules.h"
#include "base/blocking.h"
#include "base/process_log.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/assembly.h"
#include "store/chunk_area.h"

namespace ferrobin {

namespace {

// Removes the upload in `chunk_dir`, keeping uploads whose ids nest inside its id. Claimed first,
// as a completion claims it: an abort and a completion of one upload never both act on it.
// An error of kind ENOENT when there is no such upload: no directory, or one without parts
// (where only nested uploads live).
Result<void> abortUpload(const std::string& chunk_dir, const std::string& area) {
  auto parts = listParts(chunk_dir);
  if (!parts && parts.error().code != ENOENT && parts.error().code != ENOTDIR) {
    return parts.error();
  }
  if (!parts || parts->empty()) return makeError(kUploadIdNotFound, ENOENT);
  auto claim = claimUpload(chunk_dir, area);
  if (!claim) {
    if (claim.error().code == ENOENT) return makeError(kUploadIdNotFound, ENOENT);
    return claim.error();
  }
  forgetAssemblies(chunk_dir);
  retireClaim(*claim);
  return {};
}

}  // namespace

Task<void> handleAbort(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, "abort");
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  auto chunk_dir = uploadDirectory(*options, config);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);
  auto area = chunkAreaPath(config.Upload.Dir);
  if (!area) co_return co_await answerError(exchange, 500, area.error().message);
  auto aborted = co_await runBlocking([&] { return abortUpload(*chunk_dir, *area); });
  if (!aborted) co_return co_await answerFileError(exchange, aborted.error(), "");
  logLine("aborted upload " + options->UploadId);
  JsonObject data{{"key", options->Key}, {"uploadId", options->UploadId}};
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
