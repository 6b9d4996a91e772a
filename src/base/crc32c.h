#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrobin {

inline constexpr const char* kBadCrc32c = "Crc32c must be 8 lowercase hex digits";

// The CRC-32C (Castagnoli polynomial, as iSCSI and ext4 use it) of `size` bytes, continuing the
// CRC `crc` of the bytes before them (0 for none): crc32c(B, crc32c(A)) is the CRC of A then B.
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);

// The CRC-32C of A then B from the CRCs of A and B and the length of B, without their bytes.
uint32_t crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// A CRC-32C as 8 lowercase hex digits, the most significant first ("e3069283").
std::string crc32cHex(uint32_t crc);

// The CRC of 8 lowercase hex digits; none for anything else.
std::optional<uint32_t> parseCrc32cHex(std::string_view text);

// A CRC-32C taken piece by piece, with the length it covers.
class Crc32c {
 public:
  void update(const void* data, size_t size) {
    crc_ = crc32c(data, size, crc_);
    length_ += size;
  }
  // Appends what another CRC covers, from its value and length alone.
  void append(uint32_t crc, uint64_t length) {
    crc_ = crc32cCombine(crc_, crc, length);
    length_ += length;
  }
  uint32_t value() const { return crc_; }
  uint64_t length() const { return length_; }

 private:
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
};

}  // namespace ferrobin
