// Written here: no packaged library of this system computes the CRC-64/NVME. Eight bytes a step
// through eight tables (slicing by eight), and the composition of two CRCs as for the CRC-32C
// (base/crc_combine.h).
#include "base/crc64nvme.h"

#include <array>
#include <cstring>

#include "base/crc_combine.h"

namespace ferrobin {
namespace {

constexpr uint64_t kPolynomial = 0x9a6c9329ac4bc9b5;  // 0xad93d23594c93659 reflected

using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (size_t i = 0; i < 256; ++i) {
    for (size_t j = 1; j < 8; ++j) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = makeTables();

using Composition = CrcComposition<uint64_t, kPolynomial>;

}  // namespace

uint64_t crc64nvme(const void* data, size_t size, uint64_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian hosts
    c ^= word;
    c = kTables[7][c & 0xff] ^ kTables[6][(c >> 8) & 0xff] ^ kTables[5][(c >> 16) & 0xff] ^
        kTables[4][(c >> 24) & 0xff] ^ kTables[3][(c >> 32) & 0xff] ^ kTables[2][(c >> 40) & 0xff] ^
        kTables[1][(c >> 48) & 0xff] ^ kTables[0][c >> 56];
  }
  for (; size > 0; --size, ++p) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xff];
  return ~c;
}

uint64_t crc64nvmeCombine(uint64_t crc_a, uint64_t crc_b, uint64_t length_b) {
  return Composition::combine(crc_a, crc_b, length_b);
}

}  // namespace ferrobin
