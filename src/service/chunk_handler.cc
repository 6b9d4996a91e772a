#include "admission/name_rules.h"
#include "admission/upload_options.h"
#include "base/process_log.h"
#include "config/config.h"
#include "service/body_store.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "store/chunk_area.h"

namespace ferrobin {

Task<void> handleChunkUpload(Exchange& exchange, const Config& config, UploadOptions options) {
  auto directory = safeChunkPath(config.Upload.Dir, options.UploadId);
  if (!directory) co_return co_await answerError(exchange, 400, directory.error().message);
  std::string part_name = partFileName(options.PartNumber);
  std::string target = *directory + "/" + part_name;
  auto stored = co_await storeBody(exchange, target, *directory,
                                   temporaryAreaPath(config.Upload.Dir), false, 0, BodyUse::kPart);
  if (!stored) co_return co_await answerFileError(exchange, stored.error(), "");
  logLine("chunk " + options.UploadId + " " + part_name + ": " + std::to_string(*stored) +
          " bytes");
  JsonObject data{{"key", options.Key}, {"part", options.PartNumber}};
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
