/*
 * Ends an upload by removing its stored parts: the request is admitted, both paths are worked out,
 * and the removal runs on the blocking pool. Each failing step answers and returns at once, so the
 * event and the success answer are reached only after a removal that succeeded.
 */
#include "admission/name_rules.h"
#include "base/blocking.h"
#include "base/log_text.h"
#include "base/process_log.h"
#include "notify/request_events.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/merge.h"

namespace ferrobin {

Task<void> handleAbort(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, Action::kAbort);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);
  auto chunk_dir = uploadDirectory(*options, config);
  if (!chunk_dir) co_return co_await answerError(exchange, 400, chunk_dir.error().message);
  // This path comes from the configuration alone, so a failure here answers 500, while a bad
  // upload directory above answers 400.
  auto area = chunkAreaPath(config.Upload.Dir);
  if (!area) co_return co_await answerError(exchange, 500, area.error().message);
  auto aborted = co_await runBlocking([&] { return abortUpload(*chunk_dir, *area); });
  if (!aborted) co_return co_await answerFileError(exchange, aborted.error(), config.Upload.Dir);
  logLine("aborted upload " + logText(options->UploadId));
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  NotifyEvent event = NotifyEvent{.type = "aborted",
                                  .key = options->Key,
                                  .upload_id = options->UploadId,
                                  .route = "POST /upload/abort"};
  // Awaited before the success answer is sent.
  co_await notifyFrom(exchange, std::move(event));
  JsonObject data{{"key", options->Key}, {"uploadId", options->UploadId}};
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
