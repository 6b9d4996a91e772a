#pragma once

// The checksums S3 clients send with a body (x-amz-checksum-crc32, -crc32c, -crc64nvme, -sha1,
// -sha256, base64 of the big-endian value) as headers or aws-chunked trailers: taken while the
// body is stored, refused when they differ, kept with parts for the whole object's checksum.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "store/body_store.h"

namespace ferrobin {

enum class ChecksumAlgorithm { kCrc32, kCrc32c, kCrc64nvme, kSha1, kSha256 };

inline constexpr std::array<ChecksumAlgorithm, 5> kChecksumAlgorithms = {
    ChecksumAlgorithm::kCrc32, ChecksumAlgorithm::kCrc32c, ChecksumAlgorithm::kCrc64nvme,
    ChecksumAlgorithm::kSha1, ChecksumAlgorithm::kSha256};

// "CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256".
std::string_view checksumName(ChecksumAlgorithm algorithm);
// The algorithm named so, in any case; none for another name.
std::optional<ChecksumAlgorithm> checksumNamed(std::string_view name);
// "x-amz-checksum-crc32" and so on.
std::string checksumHeader(ChecksumAlgorithm algorithm);
// The element of listings and completions: "ChecksumCRC32" and so on.
std::string checksumElement(ChecksumAlgorithm algorithm);
bool isCrc(ChecksumAlgorithm algorithm);

std::string base64Encode(std::string_view bytes);
// None when `text` is not padded base64.
std::optional<std::string> base64Decode(std::string_view text);

// A checksum being taken.
class RunningChecksum {
 public:
  explicit RunningChecksum(ChecksumAlgorithm algorithm);
  ~RunningChecksum();
  RunningChecksum(RunningChecksum&&) noexcept;
  RunningChecksum& operator=(RunningChecksum&&) noexcept;
  void update(const char* data, size_t size);
  // The value so far, base64 of its big-endian bytes.
  std::string base64() const;
  ChecksumAlgorithm algorithm() const { return algorithm_; }

 private:
  ChecksumAlgorithm algorithm_;
  uint64_t crc_ = 0;
  struct Digest;
  std::unique_ptr<Digest> digest_;
};

// The checksum of `bytes` in one go, base64.
std::string checksumOf(ChecksumAlgorithm algorithm, std::string_view bytes);

// The whole object's CRC from its parts' (base64) and sizes, in order: the CRC of all their
// bytes, by composition. None when a value is malformed or the algorithm is no CRC.
std::optional<std::string> composeFullObject(
    ChecksumAlgorithm algorithm, const std::vector<std::pair<std::string, uint64_t>>& parts);

// S3's composite checksum of a multipart object: the checksum of the parts' checksums' bytes, then
// "-" and their count. None when a value is malformed.
std::optional<std::string> composeComposite(ChecksumAlgorithm algorithm,
                                            const std::vector<std::string>& parts);

// The checksums a request gives for its body, checked while it is stored: each x-amz-checksum-*
// header, and those an aws-chunked trailer will give (their values set once the body has
// ended). The value taken is kept with the stored file.
class S3BodyChecks final : public BodyCheck {
 public:
  // The checksums the request's headers give; an error (InvalidRequest's message) for a value that
  // is no base64 of the algorithm's size, or for more than one.
  [[nodiscard]] static Result<S3BodyChecks> fromHeaders(const Exchange& exchange);
  // Takes `algorithm` too: its value comes later (a trailer) or is only answered back.
  void take(ChecksumAlgorithm algorithm);
  // The value the trailer gave for the algorithm taken.
  void expect(ChecksumAlgorithm algorithm, std::string base64);

  void update(const char* data, size_t size) override;
  bool accepts() override;
  void keepWith(PendingFile& file, uint64_t size) override;

  // The algorithm taken and its value once the body ended; none when the request gave none.
  std::optional<ChecksumAlgorithm> algorithm() const;
  std::string value() const;

 private:
  std::optional<RunningChecksum> running_;
  std::string expected_;
};

// The checksum kept with a stored file (a part), as "<ALGORITHM>:<base64>"; none when there is none
// or the file changed since.
struct KeptChecksum {
  ChecksumAlgorithm algorithm;
  std::string value;
};
std::optional<KeptChecksum> keptChecksum(const std::string& path, uint64_t size,
                                         int64_t modified_ns);

}  // namespace ferrobin
