/*
 * Builds signed query strings and decides whether a request's signed options are accepted. A query
 * passes through signedOptions first, which checks the HMAC and decodes the JSON; admitSigned then
 * judges expiry, action and body digest against the policy. The body itself is compared
 * separately, through bodyMatches, once the caller has it.
 */
#include "admission/signature.h"

#include <openssl/crypto.h>

#include "admission/json_reader.h"
#include "base/percent.h"
#include "base/sha256.h"
#include "http/routes.h"

namespace ferrobin {

std::string signedQuery(std::string_view api_key, std::string_view options_text) {
  // The HMAC covers the options text before escaping, because the checking side computes it over
  // the value it gets from the parsed query.
  return "signature=" + hmacSha256Hex(api_key, options_text) +
         "&options=" + percentEncode(options_text);
}

bool signatureMatches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

namespace {

// The signature checked under the key and then every previous one.
bool signedUnderAny(std::string_view signature, std::string_view options,
                    const SigningPolicy& policy) {
  // The current key goes first, so a request signed with it costs one HMAC however many previous
  // keys are kept.
  if (signatureMatches(signature, hmacSha256Hex(policy.api_key, options))) return true;
  if (!policy.previous_keys) return false;
  for (const auto& key : *policy.previous_keys) {
    if (signatureMatches(signature, hmacSha256Hex(key, options))) return true;
  }
  return false;
}

// The options of a query signed under one of the policy's keys.
Result<UploadOptions> signedOptions(const QueryParams& query, const SigningPolicy& policy) {
  auto signature = query.get("signature");
  auto options = query.get("options");
  if (!signature || !options || signature->empty() || options->empty()) {
    return makeError(kMissingSignature);
  }
  // The signature is checked before decoding, so the JSON reader sees only texts signed under an
  // accepted key.
  if (!signedUnderAny(*signature, *options, policy)) return makeError(kInvalidSignature);
  auto decoded = decodeOptions(*options);
  if (!decoded) return makeError(kInvalidOptionsPrefix + decoded.error().message);
  return decoded;
}

}  // namespace

Result<UploadOptions> admitSigned(const QueryParams& query, const SigningPolicy& policy,
                                  std::string_view action, int64_t now) {
  auto options = signedOptions(query, policy);
  if (!options) return options;
  // This return also guards the lifetime test below, which reads Expires without asking whether it
  // is there.
  if (policy.strict && !options->Expires) return makeError(kLacksExpires);
  // The second named by Expires still counts as valid: with Expires 1000, a request at 1000 passes
  // and one at 1001 is refused.
  if (options->Expires && now > *options->Expires) return makeError(kSignatureExpired);
  // With now at 1000 and a max_lifetime of 604800, the latest accepted Expires is 605800.
  if (policy.strict && *options->Expires - now > policy.max_lifetime) {
    return makeError(std::string(kExpiresTooFar) + ": at most " +
                     std::to_string(policy.max_lifetime) + " seconds from now");
  }
  if (policy.strict && options->Action.empty()) return makeError(kLacksAction);
  // Outside strict mode, options without an Action are accepted for every route.
  if (!options->Action.empty() && options->Action != action) {
    return makeError(std::string(kOtherAction) + "; this route's action is " + std::string(action));
  }
  if (policy.strict && action == routeOf(Action::kDelete).signed_action &&
      options->BodySha256.empty()) {
    return makeError(kLacksBodySha256);
  }
  return options;
}

std::string sha256Hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finishHex();
}

bool bodyMatches(std::string_view body_sha256, std::string_view body) {
  std::string actual = sha256Hex(body);
  // Two empty texts would compare as equal, so an empty digest is ruled out before the comparison.
  return !actual.empty() && signatureMatches(body_sha256, actual);
}

Result<UploadOptions> verifySignature(const QueryParams& query, std::string_view api_key) {
  // The policy's defaults apply: no previous keys are tried, and Expires and Action come back to
  // the caller unjudged.
  return signedOptions(query, SigningPolicy{.api_key = api_key});
}

}  // namespace ferrobin
