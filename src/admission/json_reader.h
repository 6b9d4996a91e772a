#pragma once

#include <string_view>

#include "admission/upload_options.h"
#include "base/error.h"

namespace ferrobin {

// Decodes an options text: exactly one JSON value with optional white space around it; an object
// or null. Member names match exactly, else under simple case folding; unknown members are
// skipped; the last member for a field wins and null leaves the field as it was. Texts come out
// as well-formed UTF-8. The error text names the first fault.
[[nodiscard]] Result<UploadOptions> decodeOptions(std::string_view text);

// Decodes the first JSON value of a delete request body; whatever follows it is ignored. An empty
// or blank body fails with "EOF", a body that ends inside the value with "unexpected EOF".
[[nodiscard]] Result<DeleteRequest> decodeDeleteRequest(std::string_view body);

// How a text fares in the first-value reading of a stream: the value is complete, the text ends
// inside it (more bytes could complete it), or a fault was found. For callers that read a stream
// in pieces.
enum class StreamValueState { kComplete, kIncomplete, kFault };
StreamValueState scanFirstValue(std::string_view text);

}  // namespace ferrobin
