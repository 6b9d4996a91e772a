#pragma once

#include <string>
#include <string_view>

#include "admission/upload_options.h"
#include "base/error.h"
#include "http/query.h"

namespace ferrobin {

inline constexpr const char* kMissingSignature = "missing signature or options";
inline constexpr const char* kInvalidSignature = "invalid signature";
inline constexpr const char* kInvalidOptionsPrefix = "invalid options JSON: ";

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hexadecimal characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Compares a client's signature with the expected one: different lengths never match; equal
// lengths are compared over every byte, in time that does not depend on where they differ.
bool signatureMatches(std::string_view given, std::string_view expected);

// Percent-encodes every byte but the unreserved ones (letters, digits, - _ . ~), so that a "+"
// in an options text survives the query decoding.
std::string percentEncode(std::string_view text);

// The query a client sends: "signature=<hex>&options=<percent-encoded options text>".
std::string signedQuery(std::string_view api_key, std::string_view options_text);

// Reads `signature` and `options`, checks the HMAC under `api_key` and decodes the options.
// Refusals, in this order: "missing signature or options", "invalid signature",
// "invalid options JSON: %v". Callers answer 403 with the text and read no body before this.
[[nodiscard]] Result<UploadOptions> verifySignature(const QueryParams& query,
                                                    std::string_view api_key);

}  // namespace ferrobin
