/*
 * Turns the bytes of a body into S3 checksums in base64 and compares, combines and keeps them.
 * S3BodyChecks is set up from the request's headers, or by take and expect for a trailer, is fed
 * through update while the body arrives, and then answers accepts and writes its value beside the
 * stored file with keepWith. It delegates the arithmetic to a RunningChecksum, which holds either
 * a CRC register or an OpenSSL digest. keptChecksum later reads the stored value back, and the two
 * compose functions make a multipart object's checksum from the values of its parts, without
 * reading their bytes again.
 */
#include "s3/s3_checksum.h"

#include <openssl/evp.h>

#include <cctype>

#include "base/crc32.h"
#include "base/crc32c.h"
#include "base/crc64nvme.h"
#include "store/kept_digest.h"

namespace ferrobin {

namespace {

// keepWith writes under this name and keptChecksum reads it, so changing it makes values already
// stored unfindable.
constexpr const char* kChecksumAttribute = "user.ferrobin.s3checksum";

// The length in bytes of a checksum before base64. Decoded values are held against it, so a
// well-formed base64 text of another algorithm's length is refused.
size_t rawSize(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::kCrc32:
    case ChecksumAlgorithm::kCrc32c:
      return 4;
    case ChecksumAlgorithm::kCrc64nvme:
      return 8;
    case ChecksumAlgorithm::kSha1:
      return 20;
    case ChecksumAlgorithm::kSha256:
      return 32;
  }
  return 0;
}

// Writes the lowest byte last: 0x01020304 in 4 bytes puts 04 at index 3 and 01 at index 0. Bits
// above the given number of bytes are dropped.
std::string bigEndian(uint64_t value, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) {
    out[bytes - 1 - i] = static_cast<char>(value >> (8 * i));
  }
  return out;
}

std::optional<uint64_t> crcFromBase64(ChecksumAlgorithm algorithm, std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != rawSize(algorithm)) return std::nullopt;
  uint64_t value = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0xFF would otherwise
  // widen to all ones and overwrite the bytes already shifted in.
  for (char c : *raw) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

}  // namespace

std::string_view checksumName(ChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::kCrc32:
      return "CRC32";
    case ChecksumAlgorithm::kCrc32c:
      return "CRC32C";
    case ChecksumAlgorithm::kCrc64nvme:
      return "CRC64NVME";
    case ChecksumAlgorithm::kSha1:
      return "SHA1";
    case ChecksumAlgorithm::kSha256:
      return "SHA256";
  }
  return "";
}

std::optional<ChecksumAlgorithm> checksumNamed(std::string_view name) {
  for (auto algorithm : kChecksumAlgorithms) {
    std::string_view known = checksumName(algorithm);
    // Equal lengths keep known[i] in range below and stop "CRC32" from matching "CRC32C". Only the
    // given name is raised to upper case, as the known ones already are.
    if (known.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(name[i])) == known[i];
    }
    if (same) return algorithm;
  }
  return std::nullopt;
}

std::string checksumHeader(ChecksumAlgorithm algorithm) {
  std::string header = "x-amz-checksum-";
  for (char c : checksumName(algorithm)) header += static_cast<char>(std::tolower(c));
  return header;
}

std::string checksumElement(ChecksumAlgorithm algorithm) {
  return "Checksum" + std::string(checksumName(algorithm));
}

bool isCrc(ChecksumAlgorithm algorithm) {
  return algorithm == ChecksumAlgorithm::kCrc32 || algorithm == ChecksumAlgorithm::kCrc32c ||
         algorithm == ChecksumAlgorithm::kCrc64nvme;
}

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize then cuts
  // off. For 4 bytes the buffer is 4 * 2 + 1 = 9 and the text 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // The cap of 1024 characters bounds the allocation for text taken from headers; it leaves room
  // for 768 bytes, while the longest checksum here has 32.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "AAAAAA==" decodes to 6 bytes, of which the last 2 are padding, so 4 remain: the size of a
  // CRC32.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct RunningChecksum::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

// A CRC needs no more than crc_, which starts at 0, so digest_ stays null for it. The other
// methods test the algorithm before they touch digest_.
RunningChecksum::RunningChecksum(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
  if (!isCrc(algorithm)) {
    digest_ = std::make_unique<Digest>();
    EVP_DigestInit_ex(digest_->ctx,
                      algorithm == ChecksumAlgorithm::kSha1 ? EVP_sha1() : EVP_sha256(), nullptr);
  }
}
// Defined here and not in the header because unique_ptr needs the complete Digest to destroy it.
RunningChecksum::~RunningChecksum() = default;
RunningChecksum::RunningChecksum(RunningChecksum&&) noexcept = default;
RunningChecksum& RunningChecksum::operator=(RunningChecksum&&) noexcept = default;

void RunningChecksum::update(const char* data, size_t size) {
  switch (algorithm_) {
    case ChecksumAlgorithm::kCrc32:
      // The value so far goes in as the seed, so feeding a body in pieces gives the same result as
      // feeding it at once.
      crc_ = crc32(data, size, static_cast<uint32_t>(crc_));
      break;
    case ChecksumAlgorithm::kCrc32c:
      crc_ = crc32c(data, size, static_cast<uint32_t>(crc_));
      break;
    case ChecksumAlgorithm::kCrc64nvme:
      crc_ = crc64nvme(data, size, crc_);
      break;
    default:
      EVP_DigestUpdate(digest_->ctx, data, size);
  }
}

std::string RunningChecksum::base64() const {
  if (isCrc(algorithm_)) return base64Encode(bigEndian(crc_, rawSize(algorithm_)));
  // The digest of what was fed so far, from a copy: the running one goes on.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, digest_->ctx);
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string checksumOf(ChecksumAlgorithm algorithm, std::string_view bytes) {
  RunningChecksum running(algorithm);
  running.update(bytes.data(), bytes.size());
  return running.base64();
}

// Order matters, since each step appends one part's CRC to that of the parts before it, and the
// part's size tells how far to shift the earlier value.
std::optional<std::string> composeFullObject(
    ChecksumAlgorithm algorithm, const std::vector<std::pair<std::string, uint64_t>>& parts) {
  if (!isCrc(algorithm)) return std::nullopt;
  // Zero is the CRC of no bytes, as in a fresh RunningChecksum. An empty list therefore gives the
  // encoded zero and not none.
  uint64_t whole = 0;
  for (const auto& [value, size] : parts) {
    auto crc = crcFromBase64(algorithm, value);
    if (!crc) return std::nullopt;
    switch (algorithm) {
      case ChecksumAlgorithm::kCrc32:
        whole = crc32Combine(static_cast<uint32_t>(whole), static_cast<uint32_t>(*crc), size);
        break;
      case ChecksumAlgorithm::kCrc32c:
        whole = crc32cCombine(static_cast<uint32_t>(whole), static_cast<uint32_t>(*crc), size);
        break;
      default:
        whole = crc64nvmeCombine(whole, *crc, size);
    }
  }
  return base64Encode(bigEndian(whole, rawSize(algorithm)));
}

std::optional<std::string> composeComposite(ChecksumAlgorithm algorithm,
                                            const std::vector<std::string>& parts) {
  std::string raw;
  for (const auto& value : parts) {
    auto bytes = base64Decode(value);
    if (!bytes || bytes->size() != rawSize(algorithm)) return std::nullopt;
    // The decoded bytes are joined, not the base64 texts. Three SHA256 parts give 96 bytes to
    // hash, and the result ends in "-3".
    raw += *bytes;
  }
  return checksumOf(algorithm, raw) + "-" + std::to_string(parts.size());
}

Result<S3BodyChecks> S3BodyChecks::fromHeaders(const Exchange& exchange) {
  S3BodyChecks checks;
  for (auto algorithm : kChecksumAlgorithms) {
    std::string_view value = exchange.header(checksumHeader(algorithm));
    // An absent header and an empty one are treated alike: neither asks for a check.
    if (value.empty()) continue;
    auto raw = base64Decode(value);
    if (!raw || raw->size() != rawSize(algorithm)) {
      return makeError("Value for " + checksumHeader(algorithm) + " header is invalid.");
    }
    if (checks.running_) return makeError("Expecting a single x-amz-checksum- header");
    checks.running_.emplace(algorithm);
    checks.expected_ = std::string(value);
  }
  return checks;
}

void S3BodyChecks::take(ChecksumAlgorithm algorithm) {
  // An algorithm already running is left as it is, because starting again would lose the bytes fed
  // so far.
  if (!running_) running_.emplace(algorithm);
}

void S3BodyChecks::expect(ChecksumAlgorithm algorithm, std::string base64) {
  take(algorithm);
  expected_ = std::move(base64);
}

void S3BodyChecks::update(const char* data, size_t size) {
  if (running_) running_->update(data, size);
}

// With no expected value there is nothing to differ from, so the body passes. This covers a
// checksum that was taken only to be answered back.
bool S3BodyChecks::accepts() { return expected_.empty() || value() == expected_; }

void S3BodyChecks::keepWith(PendingFile& file, uint64_t size) {
  if (!running_) return;
  // Stored as name, colon, value. The size is handed over too, as keptChecksum gives a size when
  // it asks for the value again.
  keepDigest(file, kChecksumAttribute,
             std::string(checksumName(running_->algorithm())) + ":" + running_->base64(), size);
}

std::optional<ChecksumAlgorithm> S3BodyChecks::algorithm() const {
  if (!running_) return std::nullopt;
  return running_->algorithm();
}

std::string S3BodyChecks::value() const { return running_ ? running_->base64() : ""; }

std::optional<KeptChecksum> keptChecksum(const std::string& path, uint64_t size,
                                         int64_t modified_ns) {
  auto kept = keptDigest(path, kChecksumAttribute, size, modified_ns);
  if (!kept) return std::nullopt;
  // Neither the algorithm names nor base64 contain a colon, so the first one is the separator. A
  // value without it, or with an unknown name, counts as no checksum.
  const size_t colon = kept->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto algorithm = checksumNamed(std::string_view(*kept).substr(0, colon));
  if (!algorithm) return std::nullopt;
  return KeptChecksum{*algorithm, kept->substr(colon + 1)};
}

}  // namespace ferrobin
