#include "base/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

}  // namespace ferrobin
