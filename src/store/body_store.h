#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/exchange.h"

namespace ferrobin {

// What a stored body is for: a file kept under its key, or a part read back by a merge soon and
// deleted then.
enum class BodyUse { kKept, kPart };

class PendingFile;

// A further check of a body, by its owner: fed every byte in order beside the write (on another
// thread than the request's, one piece at a time). A body it does not accept is refused as a
// checksum mismatch and not stored; an accepted one may keep what it found with the file.
class BodyCheck {
 public:
  virtual ~BodyCheck() = default;
  virtual void update(const char* data, size_t size) = 0;
  virtual bool accepts() = 0;
  virtual void keepWith(PendingFile& /*file*/, uint64_t /*size*/) {}
};

// A second place for a body's bytes, written by the store's writer right after each piece went
// to the file, and told the file once it holds the whole body and passed every check, before the
// file takes its name. Its failures are its own: the store goes on without it.
class BodyCopy {
 public:
  virtual ~BodyCopy() = default;
  virtual void write(const char* data, size_t size) = 0;
  virtual void stored(PendingFile& file) = 0;
};

// Where a body goes and what it must be.
struct BodyTarget {
  std::string target;     // the file's path
  std::string directory;  // its parent, made (0755, with its parents) when missing
  std::string temp_area;  // where temporary names live
  bool limited = false;   // at most `limit` bytes; none when `limit` is negative
  int64_t limit = 0;
  BodyUse use = BodyUse::kKept;
  std::string sha256;  // the body's lowercase hex SHA-256, when the client gave one
  std::string crc32c =
      {};                // the body's CRC-32C as 8 lowercase hex digits, when the client gave one
  bool durable = false;  // on stable storage before the store returns
  // When given, receives the body's MD5 (an S3 object's ETag), which is kept with the file.
  std::string* md5_hex = nullptr;
  std::string md5_expected = {};  // the body's lowercase hex MD5, when the client gave one
  BodyCheck* check = nullptr;     // a further check, when given
  std::string metadata = {};      // kept with the file as its metadata, when given
  // Asked once the body is whole and checked, before the file takes its name (with its size); an
  // error stores nothing and is the store's.
  std::function<Result<void>(uint64_t size)> before_commit = {};
  BodyCopy* copy = nullptr;  // a second place for the bytes, when given
};

// A file kept under its key at `target`: at most `limit` bytes, its directory made when missing,
// written under a temporary name in `temp_area` first.
BodyTarget keptFileTarget(std::string target, std::string temp_area, int64_t limit, bool durable);

inline constexpr const char* kFileTooLarge = "File exceeds maximum size";

// Streams the request body into a new file for `to.target` and returns the bytes stored. At most
// `limit` + 1 bytes are read when the body is limited; more than `limit` bytes give an error of
// kind kTooLarge ("File exceeds maximum size"), a body whose SHA-256, CRC-32C or MD5 is not the
// one given an error of kind kChecksumMismatch ("checksum mismatch"), and nothing is stored then.
// Only a complete body replaces the target. A part's CRC-32C is always taken and kept with it, for
// the merge.
Task<Result<uint64_t>> storeBody(Exchange& exchange, BodyTarget to);

}  // namespace ferrobin
