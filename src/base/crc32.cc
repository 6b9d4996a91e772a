// The CRC from ISA-L (folded carry-less multiplication); the composition is base/crc_combine.h's.
#include "base/crc32.h"

#include <isa-l/crc.h>

#include "base/crc_combine.h"

namespace ferrobin {

uint32_t crc32(const void* data, size_t size, uint32_t crc) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

uint32_t crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return CrcComposition<uint32_t, 0xEDB88320>::combine(crc_a, crc_b, length_b);
}

}  // namespace ferrobin
