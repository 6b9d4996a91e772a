#include "service/signed_request.h"

#include <ctime>

#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/path_syntax.h"
#include "store/chunk_area.h"

namespace ferrobin {

Result<UploadOptions> admitRequest(Exchange& exchange, const Config& config,
                                   std::string_view action) {
  SigningPolicy policy{.api_key = config.ApiKey,
                       .previous_keys = &config.Signing.PreviousKeys,
                       .strict = config.Signing.Strict,
                       .max_lifetime = config.Signing.MaxLifetime};
  return admitSigned(exchange.query(), policy, action, static_cast<int64_t>(std::time(nullptr)));
}

Result<std::string> uploadDirectory(const UploadOptions& options, const Config& config) {
  if (options.UploadId.empty()) return makeError(kMissingUploadId);
  if (auto r = validateUploadId(options.UploadId); !r) return r.error();
  return safeChunkPath(config.Upload.Dir, options.UploadId);
}

Result<void> checkChunkAreaKey(std::string_view key, const Config& config) {
  if (!config.Upload.PrivateChunkArea) return {};
  // The key's first element as the file system will see it: cleaned, leading separators gone.
  std::string cleaned = HostPath::clean(key);
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first == kChunkAreaName) return makeError(kKeyNamesChunkArea);
  return {};
}

}  // namespace ferrobin
