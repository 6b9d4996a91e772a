#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrobin {

// The CRC-64/NVME (polynomial 0xad93d23594c93659 reflected, as S3's full-object default checksum
// has it) of `size` bytes, continuing the CRC `crc` of the bytes before them (0 for none).
uint64_t crc64nvme(const void* data, size_t size, uint64_t crc = 0);

// The CRC-64/NVME of A then B from the CRCs of A and B and the length of B, without their bytes.
uint64_t crc64nvmeCombine(uint64_t crc_a, uint64_t crc_b, uint64_t length_b);

}  // namespace ferrobin
