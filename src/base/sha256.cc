#include "base/sha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/percent.h"

namespace ferrobin {

// One EVP digest: SHA-256, or MD5 for Md5.
struct Sha256::State {
  explicit State(const EVP_MD* kind) : md(kind) {}
  const EVP_MD* md;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>(EVP_sha256())) {}
Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const char* data, size_t size) {
  if (state_->ok && size) state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1;
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) == 1;
  if (!ok) return {};
  return lowerHex(digest, length);
}

Md5::Md5() : digest_(new Sha256(std::make_unique<Sha256::State>(EVP_md5()))) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;
void Md5::update(const char* data, size_t size) { digest_->update(data, size); }
std::string Md5::finishHex() { return digest_->finishHex(); }

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool sha256Matches(std::string_view expected, std::string_view actual) {
  return !actual.empty() && actual.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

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

}  // namespace ferrobin
