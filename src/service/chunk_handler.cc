#include <cerrno>

#include "admission/name_rules.h"
#include "admission/upload_options.h"
#include "base/log_text.h"
#include "base/process_log.h"
#include "config/config.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "store/assembly.h"
#include "store/body_store.h"
#include "store/chunk_area.h"

namespace ferrobin {

namespace {

// The copy of a part's bytes into its place, when the place can be told before its body: the
// part's length is announced, and the options say how large the whole file is. Not for parts
// with a SHA-256, whose completion takes the whole file's from an assembly joined in order.
std::unique_ptr<BodyCopy> placement(const Exchange& exchange, const UploadOptions& options,
                                    const std::string& chunk_dir) {
  const RequestHead& head = exchange.head();
  if (!options.Size || !options.Sha256.empty() || head.body_kind != BodyKind::kLength) {
    return nullptr;
  }
  return placePart(chunk_dir, options.PartNumber, head.content_length,
                   static_cast<uint64_t>(*options.Size));
}

}  // namespace

Task<void> handleChunkUpload(Exchange& exchange, const Config& config, UploadOptions options) {
  auto directory = safeChunkPath(config.Upload.Dir, options.UploadId);
  if (!directory) co_return co_await answerError(exchange, 400, directory.error().message);
  std::string part_name = partFileName(options.PartNumber);
  std::string target = *directory + "/" + part_name;
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  BodyTarget to{.target = target,
                .directory = *directory,
                .temp_area = temporaryAreaPath(config.Upload.Dir),
                .use = BodyUse::kPart,
                .sha256 = options.Sha256,
                .crc32c = options.Crc32c,
                .durable = config.Upload.Durable};
  auto copy = placement(exchange, options, *directory);
  to.copy = copy.get();
  auto stored = co_await storeBody(exchange, std::move(to));
  copy.reset();  // (its descriptor closed before the answer)
  if (!stored && stored.error().code == EISDIR) {
    // The part's name is the directory of an upload whose id nests inside this one's.
    co_return co_await answerError(exchange, 409,
                                   part_name + " of upload " + options.UploadId +
                                       " is taken by the directory of upload " + options.UploadId +
                                       "/" + part_name);
  }
  if (!stored) co_return co_await answerFileError(exchange, stored.error(), config.Upload.Dir);
  assembleInBackground(*directory, options.PartNumber, !options.Sha256.empty());
  logLine("chunk " + logText(options.UploadId) + " " + part_name + ": " + std::to_string(*stored) +
          " bytes");
  JsonObject data{{"key", options.Key}, {"part", options.PartNumber}};
  if (!options.Sha256.empty()) data.emplace_back("sha256", options.Sha256);
  if (!options.Crc32c.empty()) data.emplace_back("crc32c", options.Crc32c);
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
