#include "admission/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "admission/json_reader.h"

namespace ferrobin {

// HMAC (RFC 2104) over SHA-256 with the digest fetched once: the one-shot HMAC() looks the
// algorithm up on every call, which costs more than the MAC itself for our short texts.
std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = owned.get();
  constexpr size_t kBlock = 64;
  unsigned char k[kBlock] = {};
  unsigned int length = 0;
  if (key.size() > kBlock) {
    EVP_DigestInit_ex2(ctx, sha256, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, k, &length);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex2(ctx, sha256, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, message.data(), message.size());
  EVP_DigestFinal_ex(ctx, inner, &length);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex2(ctx, sha256, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner, length);
  EVP_DigestFinal_ex(ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string signedQuery(std::string_view api_key, std::string_view options_text) {
  return "signature=" + hmacSha256Hex(api_key, options_text) +
         "&options=" + percentEncode(options_text);
}

bool signatureMatches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

Result<UploadOptions> verifySignature(const QueryParams& query, std::string_view api_key) {
  auto signature = query.get("signature");
  auto options = query.get("options");
  if (!signature || !options || signature->empty() || options->empty()) {
    return makeError(kMissingSignature);
  }
  if (!signatureMatches(*signature, hmacSha256Hex(api_key, *options))) {
    return makeError(kInvalidSignature);
  }
  auto decoded = decodeOptions(*options);
  if (!decoded) return makeError(kInvalidOptionsPrefix + decoded.error().message);
  return decoded;
}

}  // namespace ferrobin
