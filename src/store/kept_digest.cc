#include "store/kept_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "base/sha256.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

// "<digest> <size> <modification time in ns>": what ties the digest to the bytes it was taken over.
std::string attributeValue(std::string_view digest, uint64_t size, int64_t modified_ns) {
  std::string value(digest);
  value += ' ';
  value += std::to_string(size);
  value += ' ';
  value += std::to_string(modified_ns);
  return value;
}

}  // namespace

void keepDigest(PendingFile& file, const char* attribute, std::string_view value, uint64_t size) {
  if (!file.flushStaged()) return;  // the commit reports the failed write
  if (auto modified = file.modifiedNs()) {
    file.setAttribute(attribute, attributeValue(value, size, *modified));
  }
}

std::optional<std::string> keptDigest(const std::string& path, const char* attribute, uint64_t size,
                                      int64_t modified_ns) {
  char value[160];
  ssize_t n = ::getxattr(path.c_str(), attribute, value, sizeof value);
  if (n <= 0) return std::nullopt;
  std::string_view text(value, static_cast<size_t>(n));
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  std::string digest(text.substr(0, blank));
  if (attributeValue(digest, size, modified_ns) != text) return std::nullopt;
  return digest;
}

std::string keptMetadata(const std::string& path) {
  std::string value(4096, '\0');
  ssize_t n = ::getxattr(path.c_str(), kMetadataAttribute, value.data(), value.size());
  value.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return value;
}

Result<FileEtag> fileEtag(const std::string& path) {
  // A kept one is read without opening the file (a listing reads a thousand).
  struct stat seen;
  const bool looked = ::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode);
  if (looked) {
    const auto size = static_cast<uint64_t>(seen.st_size);
    if (auto kept = keptDigest(path, kEtagAttribute, size, modificationNs(seen))) {
      return FileEtag{.etag = std::move(*kept), .size = size, .modified_ns = modificationNs(seen)};
    }
  }
  // Non-blocking: a FIFO under a key must not hold the thread (a regular file ignores the flag).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fileError("open", path, errno == ELOOP ? ENOENT : errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    ::close(fd);
    return fileError("open", path, err);
  }
  FileEtag got{
      .etag = {}, .size = static_cast<uint64_t>(st.st_size), .modified_ns = modificationNs(st)};
  // (Looked for already, unless another file took the name or this one changed since.)
  const bool same = looked && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino &&
                    seen.st_size == st.st_size && modificationNs(seen) == got.modified_ns;
  if (!same) {
    if (auto kept = keptDigest(path, kEtagAttribute, got.size, got.modified_ns)) {
      ::close(fd);
      got.etag = std::move(*kept);
      return got;
    }
  }
  Md5 md5;
  static const std::atomic<bool> never{false};
  // (Its size as it was: a file that grows meanwhile is not kept with the digest, below.)
  auto read = readOpenFileThrough(
      fd, path, [&md5](const char* data, size_t size) { md5.update(data, size); }, never, got.size);
  struct stat after;
  const bool unchanged = ::fstat(fd, &after) == 0 && modificationNs(after) == got.modified_ns &&
                         after.st_size == st.st_size;
  if (read) {
    got.etag = md5.finishHex();
    // Kept with the file that was read, whatever has its name now.
    if (unchanged) {
      const std::string text = attributeValue(got.etag, got.size, got.modified_ns);
      (void)::fsetxattr(fd, kEtagAttribute, text.data(), text.size(), 0);
    }
  }
  ::close(fd);
  if (!read) return read.error();
  return got;
}

}  // namespace ferrobin
