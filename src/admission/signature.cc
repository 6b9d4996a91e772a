#include "admission/signature.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "admission/json_reader.h"
#include "base/percent.h"
#include "base/sha256.h"
#include "http/routes.h"

namespace ferrobin {

namespace {

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// An HMAC-SHA256 context keyed with `key`, or null when OpenSSL cannot make one.
MacContext keyedContext(std::string_view key) {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacContext ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, EVP_MAC_CTX_free);
  if (!ctx) return ctx;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char no_key = 0;  // an empty key still needs a valid pointer
  const auto* bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), bytes, key.size(), params) != 1) ctx.reset();
  return ctx;
}

// Each thread keeps a context keyed with the key used last (the API key, in the service: keyed
// once) and starts every MAC from that key again, so neither the algorithm look-up nor the key
// schedule is paid per request. (Duplicating the keyed context instead costs about twice the
// MAC itself: an allocation and three digest states copied.)
struct KeyedMac {
  std::string key;
  MacContext ctx{nullptr, EVP_MAC_CTX_free};
};

}  // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  thread_local KeyedMac keyed;
  if (!keyed.ctx || keyed.key != key) {
    keyed.ctx = keyedContext(key);
    keyed.key = key;
  }
  EVP_MAC_CTX* ctx = keyed.ctx.get();
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // Initialising without a key starts over with the key already set.
  if (!ctx || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      EVP_MAC_final(ctx, digest, &length, sizeof digest) != 1) {
    return {};  // matches no signature: a request is refused, never admitted
  }
  return lowerHex(digest, length);
}

std::string signedQuery(std::string_view api_key, std::string_view options_text) {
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
  if (policy.strict && !options->Expires) return makeError(kLacksExpires);
  if (options->Expires && now > *options->Expires) return makeError(kSignatureExpired);
  if (policy.strict && *options->Expires - now > policy.max_lifetime) {
    return makeError(std::string(kExpiresTooFar) + ": at most " +
                     std::to_string(policy.max_lifetime) + " seconds from now");
  }
  if (policy.strict && options->Action.empty()) return makeError(kLacksAction);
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
  return !actual.empty() && signatureMatches(body_sha256, actual);
}

Result<UploadOptions> verifySignature(const QueryParams& query, std::string_view api_key) {
  return signedOptions(query, SigningPolicy{.api_key = api_key});
}

}  // namespace ferrobin
