/*
 * Supplies the signature check with the configured keys and the clock, and turns an admitted
 * upload id into its directory path.
 */
#include "service/signed_request.h"

#include <ctime>

#include "admission/name_rules.h"
#include "admission/signature.h"

namespace ferrobin {

Result<UploadOptions> admitRequest(Exchange& exchange, const Config& config, Action action) {
  SigningPolicy policy{.api_key = config.ApiKey,
                       .previous_keys = &config.Signing.PreviousKeys,
                       .strict = config.Signing.Strict,
                       .max_lifetime = config.Signing.MaxLifetime};
  return admitSigned(exchange.query(), policy, routeOf(action).signed_action,
                     static_cast<int64_t>(std::time(nullptr)));
}

Result<std::string> uploadDirectory(const UploadOptions& options, const Config& config) {
  // An empty id means a single upload to handleUpload, but callers here need one, so it is refused
  // before the name rules run.
  if (options.UploadId.empty()) return makeError(kMissingUploadId);
  if (auto r = validateUploadId(options.UploadId); !r) return r.error();
  return safeChunkPath(config.Upload.Dir, options.UploadId);
}

}  // namespace ferrobin
