// The CRC itself comes from ISA-L (folded carry-less multiplication, chosen at run time for the
// CPU); composing two CRCs is base/crc_combine.h's, written here for want of a packaged routine.
#include "base/crc32c.h"

#include <isa-l/crc.h>

#include <climits>

#include "base/crc_combine.h"
#include "base/percent.h"
#include "base/text.h"

namespace ferrobin {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

using Composition = CrcComposition<uint32_t, kPolynomial>;

}  // namespace

uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t state = ~crc;
  while (size > 0) {
    int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    state = crc32_iscsi(bytes, piece, state);
    bytes += piece;
    size -= static_cast<size_t>(piece);
  }
  return ~state;
}

uint32_t crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return Composition::combine(crc_a, crc_b, length_b);
}

std::string crc32cHex(uint32_t crc) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  return lowerHex(bytes, sizeof bytes);
}

std::optional<uint32_t> parseCrc32cHex(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t crc = 0;
  for (char c : text) {
    int digit = hexValue(c);
    if (digit < 0 || (c >= 'A' && c <= 'F')) return std::nullopt;  // lowercase only
    crc = crc << 4 | static_cast<uint32_t>(digit);
  }
  return crc;
}

}  // namespace ferrobin
