/*
 * Checks crc32 against a known value, then compares the CRC of random data with that of its two
 * pieces, once continued from the first piece's CRC and once composed from two separate CRCs.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ferrobin {
namespace {

TEST(Crc32, CheckValuePiecesAndComposition) {
  EXPECT_EQ(crc32("123456789", 9), 0xcbf43926u);  // the catalogue's check value
  EXPECT_EQ(crc32("", 0), 0u);
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    std::string data(std::uniform_int_distribution<size_t>(0, 70000)(rng), '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const uint32_t whole = crc32(data.data(), data.size());
    // A cut at 0 or data.size() leaves one piece empty, which must change nothing.
    const size_t cut = std::uniform_int_distribution<size_t>(0, data.size())(rng);
    const uint32_t a = crc32(data.data(), cut);
    const uint32_t b = crc32(data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc32(data.data() + cut, data.size() - cut, a), whole);
    EXPECT_EQ(crc32Combine(a, b, data.size() - cut), whole) << cut;
  }
}

}  // namespace
}  // namespace ferrobin
