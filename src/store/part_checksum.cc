#include "store/part_checksum.h"

#include <sys/xattr.h>

#include <atomic>

#include "base/crc32c.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

// "<8 hex digits> <size> <modification time in ns>": what ties the CRC to the bytes it was taken
// over.
constexpr const char* kAttribute = "user.ferrobin.crc32c";

std::string attributeValue(uint32_t crc, uint64_t size, int64_t modified_ns) {
  return crc32cHex(crc) + " " + std::to_string(size) + " " + std::to_string(modified_ns);
}

}  // namespace

void keepPartCrc32c(PendingFile& file, uint32_t crc, uint64_t size) {
  if (auto modified = file.modifiedNs()) {
    file.setAttribute(kAttribute, attributeValue(crc, size, *modified));
  }
}

std::optional<uint32_t> keptPartCrc32c(const std::string& chunk_dir, const StoredPart& part) {
  char value[80];
  const std::string path = chunk_dir + "/" + part.name;
  ssize_t n = ::getxattr(path.c_str(), kAttribute, value, sizeof value);
  if (n < 8) return std::nullopt;
  auto crc = parseCrc32cHex(std::string_view(value, 8));
  if (!crc || attributeValue(*crc, part.size, part.modified_ns) !=
                  std::string_view(value, static_cast<size_t>(n))) {
    return std::nullopt;
  }
  return crc;
}

Result<uint32_t> partsCrc32c(const std::string& chunk_dir, const std::vector<StoredPart>& parts) {
  Crc32c whole;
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
    whole.append(read.value(), read.length());
  }
  return whole.value();
}

}  // namespace ferrobin
