#pragma once

#include <string_view>

#include "admission/upload_options.h"
#include "base/error.h"
#include "config/config.h"
#include "http/exchange.h"

namespace ferrobin {

inline constexpr const char* kKeyNamesChunkArea = "key names the chunk area";
inline constexpr const char* kMissingUploadId = "Missing UploadId";
inline constexpr const char* kUploadIdNotFound = "UploadId not found";

// The signed options of a request to the route of `action` ("upload", "complete", "delete"),
// admitted under the configured keys and signing rules at the present time. The error's text is
// the 403 answer.
[[nodiscard]] Result<UploadOptions> admitRequest(Exchange& exchange, const Config& config,
                                                 std::string_view action);

// The chunk directory of the upload the options name, for the routes that act on a whole upload
// (complete, abort, parts). Refusals are 400 texts: "Missing UploadId", an id the name rules
// refuse, or a chunk path out of bounds.
[[nodiscard]] Result<std::string> uploadDirectory(const UploadOptions& options,
                                                  const Config& config);

// With upload/privateChunkArea on, a key whose first element is the chunk area is refused
// ("key names the chunk area"); otherwise every key passes.
[[nodiscard]] Result<void> checkChunkAreaKey(std::string_view key, const Config& config);

}  // namespace ferrobin
