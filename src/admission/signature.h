#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admission/upload_options.h"
#include "base/error.h"
#include "base/sha256.h"  // hmacSha256Hex
#include "http/query.h"

namespace ferrobin {

inline constexpr const char* kMissingSignature = "missing signature or options";
inline constexpr const char* kInvalidSignature = "invalid signature";
inline constexpr const char* kInvalidOptionsPrefix = "invalid options JSON: ";
inline constexpr const char* kSignatureExpired = "signature expired";
// Followed by "; this route's action is <action>".
inline constexpr const char* kOtherAction = "signature is for another action";
inline constexpr const char* kBodyMismatch = "body does not match signature";
inline constexpr const char* kLacksExpires = "options lack Expires";
inline constexpr const char* kLacksAction = "options lack Action";
inline constexpr const char* kLacksBodySha256 = "options lack BodySha256";
// Followed by ": at most <maxLifetime> seconds from now".
inline constexpr const char* kExpiresTooFar = "Expires too far ahead";

// Compares a client's signature with the expected one: different lengths never match; equal
// lengths are compared over every byte, in time that does not depend on where they differ.
bool signatureMatches(std::string_view given, std::string_view expected);

// The query a client sends: "signature=<hex>&options=<options text>", the options text with every
// byte but the unreserved ones escaped, so that a "+" in it survives the query decoding.
std::string signedQuery(std::string_view api_key, std::string_view options_text);

// Reads `signature` and `options`, checks the HMAC under `api_key` and decodes the options.
// Refusals, in this order: "missing signature or options", "invalid signature",
// "invalid options JSON: %v". Callers answer 403 with the text and read no body before this.
[[nodiscard]] Result<UploadOptions> verifySignature(const QueryParams& query,
                                                    std::string_view api_key);

// What a signature must show to be accepted (a view of the configuration: made per request).
struct SigningPolicy {
  std::string_view api_key;
  const std::vector<std::string>* previous_keys = nullptr;  // accepted too, during a rotation
  bool strict = false;            // Expires and Action required; BodySha256 to delete
  int64_t max_lifetime = 604800;  // strict: Expires at most this many seconds ahead
};

// verifySignature under the policy's keys, then what the options grant: not expired (Expires,
// Unix seconds, compared with `now`), for `action` ("upload", "complete", "delete", ...), and in
// strict mode both given, Expires no further ahead than the policy allows and, for "delete", a
// BodySha256 (which the caller checks against the body). Refusals are 403 texts.
[[nodiscard]] Result<UploadOptions> admitSigned(const QueryParams& query,
                                                const SigningPolicy& policy,
                                                std::string_view action, int64_t now);

// The lowercase hex SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// Whether a BodySha256 member matches `body` (lowercase hex SHA-256).
bool bodyMatches(std::string_view body_sha256, std::string_view body);

}  // namespace ferrobin
