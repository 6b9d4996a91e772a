#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ferrobin {

inline constexpr const char* kChecksumMismatch = "checksum mismatch";
inline constexpr const char* kBadSha256 = "Sha256 must be 64 lowercase hex digits";

// The size of the pieces a file is read in to be hashed: they stay in the CPU's own cache, so
// the copy out of the page cache writes no further and the hash reads them back from there (a
// third less CPU per gigabyte than pieces of a megabyte).
inline constexpr size_t kHashReadPiece = 128 << 10;

// A SHA-256 digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const char* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed, as 64 lowercase hex digits; the digest then starts over.
  // Empty when the digest could not be made (it then matches nothing).
  std::string finishHex();

 private:
  friend class Md5;
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The MD5 of what is fed, as S3 clients compare it with an object's ETag (nothing rests on it for
// safety). The same interface as Sha256: 32 lowercase hex digits.
class Md5 {
 public:
  Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  ~Md5();

  void update(const char* data, size_t size);
  std::string finishHex();

 private:
  std::unique_ptr<Sha256> digest_;  // an EVP digest like the SHA-256's, of MD5
  friend class Sha256;
};

// Whether `text` is a SHA-256 as the options carry it: 64 lowercase hex digits.
bool isSha256Hex(std::string_view text);

// Whether the digest `actual` (from finishHex) is the expected one; an empty one never is.
bool sha256Matches(std::string_view expected, std::string_view actual);

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hexadecimal characters; empty when
// OpenSSL could not make it (it then matches no signature).
std::string hmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace ferrobin
