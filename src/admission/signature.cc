#include "admission/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "admission/json_reader.h"

namespace ferrobin {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const EVP_MD* sha256 = EVP_sha256();
  HMAC(sha256, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

bool signatureMatches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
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
