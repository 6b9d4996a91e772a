#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrobin {

// The CRC-32 (IEEE 802.3, as gzip and zlib take it) of `size` bytes, continuing the CRC `crc` of
// the bytes before them (0 for none).
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

// The CRC-32 of A then B from the CRCs of A and B and the length of B, without their bytes.
uint32_t crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace ferrobin
