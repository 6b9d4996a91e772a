// The CRC itself comes from ISA-L (folded carry-less multiplication, chosen at run time for the
// CPU). Composing two CRCs has no packaged routine for this polynomial, so it is written here:
// the CRC of A then B is crc(A) times x^(8·len(B)) modulo the polynomial, plus crc(B), with the
// power taken from a table of x^(2^k) by squaring.
#include "base/crc32c.h"

#include <isa-l/crc.h>

#include <array>
#include <climits>

#include "base/percent.h"
#include "base/text.h"

namespace ferrobin {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

// a·b modulo the polynomial, in the reflected bit order of the CRC.
constexpr uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = b & 1 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, k = 0..31.
constexpr std::array<uint32_t, 32> kPowers = [] {
  std::array<uint32_t, 32> powers{};
  uint32_t p = 1u << 30;  // x^1
  for (auto& power : powers) {
    power = p;
    p = multiplyModP(p, p);
  }
  return powers;
}();

// x^(n·2^k) modulo the polynomial.
uint32_t powerOfX(uint64_t n, unsigned k) {
  uint32_t p = 1u << 31;  // x^0
  for (; n; n >>= 1, ++k) {
    if (n & 1) p = multiplyModP(kPowers[k & 31], p);
  }
  return p;
}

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
  return multiplyModP(powerOfX(length_b, 3), crc_a) ^ crc_b;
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
