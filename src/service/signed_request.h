#pragma once

#include <string_view>

#include "admission/upload_options.h"
#include "base/error.h"
#include "config/config.h"
#include "http/exchange.h"
#include "http/routes.h"

namespace ferrobin {

inline constexpr const char* kMissingUploadId = "Missing UploadId";

// The signed options of a request to the route of `action`, admitted under the configured keys and
// signing rules at the present time. The error's text is the 403 answer.
[[nodiscard]] Result<UploadOptions> admitRequest(Exchange& exchange, const Config& config,
                                                 Action action);

// The chunk directory of the upload the options name, for the routes that act on a whole upload
// (complete, abort, parts). Refusals are 400 texts: "Missing UploadId", an id the name rules
// refuse, or a chunk path out of bounds.
[[nodiscard]] Result<std::string> uploadDirectory(const UploadOptions& options,
                                                  const Config& config);

}  // namespace ferrobin
