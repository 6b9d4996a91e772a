/*
 * Composes a whole file's CRC-32C from its parts in list order, joining each kept CRC by its
 * length and reading through only the parts that lack a usable one.
 */
#include "store/part_checksum.h"

#include <atomic>

#include "base/crc32c.h"
#include "store/fs_calls.h"
#include "store/kept_digest.h"

namespace ferrobin {
namespace {

constexpr const char* kAttribute = "user.ferrobin.crc32c";

}  // namespace

void keepPartCrc32c(PendingFile& file, uint32_t crc, uint64_t size) {
  keepDigest(file, kAttribute, crc32cHex(crc), size);
}

std::optional<uint32_t> keptPartCrc32c(const std::string& chunk_dir, const StoredPart& part) {
  auto kept = keptDigest(chunk_dir + "/" + part.name, kAttribute, part.size, part.modified_ns);
  // A value that isn't eight characters long counts as none kept, so partsCrc32c reads the part
  // instead of failing.
  if (!kept || kept->size() != 8) return std::nullopt;
  return parseCrc32cHex(*kept);
}
Result<uint32_t> partsCrc32c(const std::string& chunk_dir, const std::vector<StoredPart>& parts) {
  Crc32c whole;
  // The stop flag readFileThrough takes; nothing sets it, so these reads aren't cut short.
  static const std::atomic<bool> never{false};
  for (const auto& part : parts) {
    const std::string path = chunk_dir + "/" + part.name;
    if (auto kept = keptPartCrc32c(chunk_dir, part)) {
      whole.append(*kept, part.size);
      continue;
    }
    Crc32c read;
    auto r = readFileThrough(
        path, [&read](const char* data, size_t size) { read.update(data, size); }, never);
    if (!r) return r.error();
    // The length read, not the one listed, so that it matches the bytes this CRC covers.
    whole.append(read.value(), read.length());
  }
  return whole.value();
}

}  // namespace ferrobin
