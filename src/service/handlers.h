#pragma once

#include "config/config.h"
#include "main/exchange.h"

namespace ferrobin {

// PUT /upload: admission, then a single upload or a part upload.
Task<void> handleUpload(Exchange& exchange, const Config& config);

// POST /upload/complete: merges the parts of an upload into the file named by its key.
Task<void> handleComplete(Exchange& exchange, const Config& config);

// POST /upload/delete: deletes the keys listed in the JSON body.
Task<void> handleDelete(Exchange& exchange, const Config& config);

}  // namespace ferrobin
