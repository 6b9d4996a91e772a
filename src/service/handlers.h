#pragma once

#include "admission/upload_options.h"
#include "config/config.h"
#include "http/exchange.h"
#include "http/routes.h"

namespace ferrobin {

// The handler of `action`'s route, reading `config`, which must outlive it.
Handler handlerOf(Action action, const Config& config);

// PUT /upload: admission, then a single upload or a part upload.
Task<void> handleUpload(Exchange& exchange, const Config& config);

// The two kinds of PUT /upload, after its admission: the whole body under the key, at most MaxSize
// bytes; or one numbered part into the upload's chunk directory.
Task<void> handleSingleUpload(Exchange& exchange, const Config& config, UploadOptions options);
Task<void> handleChunkUpload(Exchange& exchange, const Config& config, UploadOptions options);

// POST /upload/complete: merges the parts of an upload into the file named by its key.
Task<void> handleComplete(Exchange& exchange, const Config& config);

// POST /upload/abort: removes an upload's parts without merging them.
Task<void> handleAbort(Exchange& exchange, const Config& config);

// GET /upload/parts: lists the parts an upload holds, with their sizes, in part order.
Task<void> handleParts(Exchange& exchange, const Config& config);

// POST /upload/delete: deletes the keys listed in the JSON body.
Task<void> handleDelete(Exchange& exchange, const Config& config);

}  // namespace ferrobin
