#include "base/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ferrobin {
namespace {

// The CRC bit by bit, as the polynomial defines it: the oracle for the fast one.
uint32_t bitwiseCrc32c(std::string_view data) {
  uint32_t crc = ~0u;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(crc32c("123456789", 9), 0xe3069283u);  // the check value of CRC-32C
  EXPECT_EQ(crc32c("", 0), 0u);
  EXPECT_EQ(crc32c("a", 1), bitwiseCrc32c("a"));
  EXPECT_EQ(crc32cHex(0xe3069283u), "e3069283");
  EXPECT_EQ(crc32cHex(0x0000000fu), "0000000f");
  EXPECT_EQ(parseCrc32cHex("e3069283"), 0xe3069283u);
  for (const char* bad : {"E3069283", "e306928", "e30692830", "e306928g", "", " 3069283"}) {
    EXPECT_FALSE(parseCrc32cHex(bad)) << bad;
  }
}

// Random data cut at random places: the CRC continued piece by piece, and the pieces' CRCs
// composed without their bytes, both equal the CRC of the whole (empty pieces included).
TEST(Crc32c, PiecesAndCompositionEqualTheWhole) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string data(std::uniform_int_distribution<size_t>(0, 200000)(rng), '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const uint32_t whole = crc32c(data.data(), data.size());
    if (round < 5) {
      EXPECT_EQ(whole, bitwiseCrc32c(data));
    }
    Crc32c continued, composed;
    for (size_t at = 0; at < data.size() || round % 10 == 0;) {
      size_t piece = std::uniform_int_distribution<size_t>(0, data.size() - at)(rng);
      continued.update(data.data() + at, piece);
      composed.append(crc32c(data.data() + at, piece), piece);
      at += piece;
      if (at == data.size()) break;
    }
    EXPECT_EQ(continued.value(), whole) << round;
    EXPECT_EQ(composed.value(), whole) << round;
    EXPECT_EQ(composed.length(), data.size());
  }
  // Lengths beyond 512 MiB (a part of --part-size 1G): appending 2^29 bytes at once must equal
  // appending 2^28 bytes twice (with a zero CRC the composition only shifts by the length).
  const uint32_t x = crc32c("ab", 2);
  EXPECT_EQ(crc32cCombine(x, 0, uint64_t{1} << 29),
            crc32cCombine(crc32cCombine(x, 0, uint64_t{1} << 28), 0, uint64_t{1} << 28));
  EXPECT_EQ(crc32cCombine(x, 0, uint64_t{3} << 32),
            crc32cCombine(crc32cCombine(x, 0, uint64_t{1} << 32), 0, uint64_t{1} << 33));
  // A long run of zeros composed in one step: the length's high bits take part.
  std::string zeros(1 << 20, '\0');
  EXPECT_EQ(crc32cCombine(crc32c("ab", 2), crc32c(zeros.data(), zeros.size()), zeros.size()),
            crc32c(zeros.data(), zeros.size(), crc32c("ab", 2)));
}

}  // namespace
}  // namespace ferrobin
