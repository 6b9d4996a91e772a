/*
 * Checks crc64nvme against a known value and a bitwise reference, then splits random data in two
 * and expects both the continued and the composed CRC to equal that of the whole.
 */
#include "base/crc64nvme.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ferrobin {
namespace {

// The CRC bit by bit, as the polynomial defines it: the oracle for the table-driven one.
uint64_t bitwise(std::string_view data) {
  uint64_t crc = ~uint64_t{0};
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0x9a6c9329ac4bc9b5 : crc >> 1;
  }
  // Starting from all ones and inverting at the end makes the CRC of empty data 0.
  return ~crc;
}

TEST(Crc64Nvme, CheckValueAndPieces) {
  EXPECT_EQ(crc64nvme("123456789", 9), 0xae8b14860a799888u);  // the catalogue's check value
  EXPECT_EQ(crc64nvme("", 0), 0u);
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    std::string data(std::uniform_int_distribution<size_t>(0, 5000)(rng), '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const uint64_t whole = crc64nvme(data.data(), data.size());
    EXPECT_EQ(whole, bitwise(data)) << data.size();
    const size_t cut = std::uniform_int_distribution<size_t>(0, data.size())(rng);
    const uint64_t a = crc64nvme(data.data(), cut);
    const uint64_t b = crc64nvme(data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc64nvme(data.data() + cut, data.size() - cut, a), whole);
    EXPECT_EQ(crc64nvmeCombine(a, b, data.size() - cut), whole) << cut;
  }
  const uint64_t x = crc64nvme("ab", 2);
  // With a second CRC of 0 the composition depends just on x and the length, so lengths add up:
  // 2^40 + 2^41 = 3 * 2^40, beyond 32 bits.
  EXPECT_EQ(crc64nvmeCombine(x, 0, uint64_t{3} << 40),
            crc64nvmeCombine(crc64nvmeCombine(x, 0, uint64_t{1} << 40), 0, uint64_t{1} << 41));
}

}  // namespace
}  // namespace ferrobin
