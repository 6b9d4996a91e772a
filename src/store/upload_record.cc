/*
 * Keeps an upload's key and options in a small text file inside its chunk directory. Beginning an
 * upload makes the directory and writes the encoded record; reading loads the file and decodes it,
 * and listing does so for each candidate directory in an area. The directory's creation decides
 * which of two callers begins an upload. Readers report an unreadable or malformed record just as
 * they do a missing one.
 */
#include "store/upload_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/percent.h"
#include "store/fs_calls.h"

namespace ferrobin {
namespace {

// No key, upload id or part file can have this name: ids and keys refuse "..".
constexpr const char* kRecordName = "..upload";

// "ferrobin-upload 1\n<initiated>\n<algorithm>\n<type>\n<metadata, percent-encoded>\n<key>": the
// key last, whatever it holds.
std::string encode(const UploadRecord& r) {
  // Metadata holds newlines of its own, so it is percent-encoded to stay on one line. The
  // algorithm and type go in raw and must hold no newline.
  return "ferrobin-upload 1\n" + std::to_string(r.initiated) + "\n" + r.checksum_algorithm + "\n" +
         r.checksum_type + "\n" + percentEncode(r.metadata) + "\n" + r.key;
}

std::optional<UploadRecord> decode(std::string_view text) {
  // Each call cuts one line off the front of the captured `text`, so the order of the calls below
  // is the order of the fields.
  auto line = [&text]() -> std::optional<std::string_view> {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view got = text.substr(0, end);
    text.remove_prefix(end + 1);
    return got;
  };
  auto magic = line();
  auto initiated = line();
  auto algorithm = line();
  auto type = line();
  auto metadata = line();
  if (!magic || *magic != "ferrobin-upload 1" || !initiated || !algorithm || !type || !metadata) {
    return std::nullopt;
  }
  // After five lines are taken, the rest is the key, newlines included: "a\nb" comes back whole.
  UploadRecord r{.key = std::string(text),
                 .checksum_algorithm = std::string(*algorithm),
                 .checksum_type = std::string(*type)};
  auto [end, ec] =
      std::from_chars(initiated->data(), initiated->data() + initiated->size(), r.initiated);
  // The number must fill its line: "12x" stops early and is refused, as is an empty line.
  if (ec != std::errc() || end != initiated->data() + initiated->size()) return std::nullopt;
  if (!percentDecode(*metadata, r.metadata)) return std::nullopt;
  return r;
}

}  // namespace

Result<void> beginRecordedUpload(const std::string& chunk_dir, const UploadRecord& record,
                                 bool durable) {
  if (hasNul(chunk_dir)) return fileError("mkdir", chunk_dir, EINVAL);
  if (auto r = makeDirectories(parentOf(chunk_dir)); !r) return r;
  // Only the parents may exist already. A plain mkdir for the last level makes a second begin fail
  // with EEXIST.
  if (::mkdir(chunk_dir.c_str(), 0755) != 0) return fileError("mkdir", chunk_dir, errno);
  const std::string path = chunk_dir + "/" + kRecordName;
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", path, errno);
  const std::string text = encode(record);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = 0;
  if (n != static_cast<ssize_t>(text.size())) {
    // A short write sets no errno, so it is reported as EIO.
    err = n < 0 ? errno : EIO;
  } else if (durable && ::fdatasync(fd) != 0) {
    err = errno;
  }
  ::close(fd);
  // The record goes first, as rmdir removes only an empty directory; the id can then be begun
  // again.
  if (err != 0) {
    ::unlink(path.c_str());
    ::rmdir(chunk_dir.c_str());
    return fileError("write", path, err);
  }
  if (durable) return syncDirectory(parentOf(chunk_dir));
  return {};
}

std::optional<UploadRecord> readUploadRecord(const std::string& chunk_dir) {
  const std::string path = chunk_dir + "/" + kRecordName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(8192, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  // A full buffer may mean a longer file, and a cut one would still decode, with a shortened key.
  // So 8191 bytes is the longest record read.
  if (n <= 0 || static_cast<size_t>(n) == text.size()) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return decode(text);
}

std::vector<RecordedUpload> listRecordedUploads(const std::string& area) {
  std::vector<RecordedUpload> uploads;
  auto entries = listDirectory(area);
  if (!entries) return uploads;
  for (const auto& e : *entries) {
    // Claimed, retired and temporary entries have private names, which no upload id can have.
    if (!e.is_directory || e.name.rfind("..", 0) == 0) continue;
    if (auto record = readUploadRecord(area + "/" + e.name)) {
      uploads.push_back({e.name, std::move(*record)});
    }
  }
  return uploads;
}

bool isUploadRecordName(std::string_view name) { return name == kRecordName; }

}  // namespace ferrobin
