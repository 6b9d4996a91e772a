#pragma once

// Composing two CRCs of the reflected kind (initial value and final value all ones), which no
// packaged library does for the CRC-32C or the CRC-64/NVME: the CRC of A then B is crc(A) times
// x^(8·len(B)) modulo the polynomial, plus crc(B). The power comes from a table of x^(2^k) for
// every bit of a 64-bit length: the table is not taken to repeat, which holds only for some
// polynomials (the CRC-32C's does not).

#include <array>
#include <cstdint>

namespace ferrobin {

template <class Word, Word kReflectedPolynomial>
class CrcComposition {
 public:
  static constexpr int kBits = sizeof(Word) * 8;

  // The CRC of A then B from crc(A), crc(B) and the length of B in bytes.
  static constexpr Word combine(Word crc_a, Word crc_b, uint64_t length_b) {
    Word power = Word{1} << (kBits - 1);                   // x^0
    for (unsigned k = 3; length_b; length_b >>= 1, ++k) {  // a byte is 2^3 bits
      if (length_b & 1) power = multiply(kPowers[k], power);
    }
    return multiply(power, crc_a) ^ crc_b;
  }

 private:
  // a·b modulo the polynomial, in the reflected bit order of the CRC.
  static constexpr Word multiply(Word a, Word b) {
    Word m = Word{1} << (kBits - 1), product = 0;
    for (;;) {
      if (a & m) {
        product ^= b;
        if ((a & (m - 1)) == 0) break;
      }
      m >>= 1;
      b = b & 1 ? (b >> 1) ^ kReflectedPolynomial : b >> 1;
    }
    return product;
  }

  // x^(2^k) modulo the polynomial, k = 0..66: enough for any 64-bit length in bytes.
  static constexpr std::array<Word, 67> kPowers = [] {
    std::array<Word, 67> powers{};
    Word p = Word{1} << (kBits - 2);  // x^1
    for (auto& power : powers) {
      power = p;
      p = multiply(p, p);
    }
    return powers;
  }();
};

}  // namespace ferrobin
