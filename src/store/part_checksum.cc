#include "store/part_checksum.h"

#include <sys/xattr.h>

#include <atomic>
#include <charconv>

#include "base/crc32c.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

// "<8 hex digits> <size>": the size ties the CRC to the bytes it was taken over.
constexpr const char* kAttribute = "user.ferrobin.crc32c";

}  // namespace

void keepPartCrc32c(PendingFile& file, uint32_t crc, uint64_t size) {
  file.setAttribute(kAttribute, crc32cHex(crc) + " " + std::to_string(size));
}

std::optional<uint32_t> keptPartCrc32c(const std::string& path, uint64_t size) {
  char value[64];
  ssize_t n = ::getxattr(path.c_str(), kAttribute, value, sizeof value);
  if (n < 10 || value[8] != ' ') return std::nullopt;
  uint64_t kept_size = 0;
  auto [end, fault] = std::from_chars(value + 9, value + n, kept_size);
  if (fault != std::errc() || end != value + n || kept_size != size) return std::nullopt;
  return parseCrc32cHex(std::string_view(value, 8));
}

Result<uint32_t> partsCrc32c(const std::string& chunk_dir, const std::vector<StoredPart>& parts) {
  Crc32c whole;
  static const std::atomic<bool> never{false};
  for (const auto& part : parts) {
    const std::string path = chunk_dir + "/" + part.name;
    if (auto kept = keptPartCrc32c(path, part.size)) {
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
