#pragma once

#include <cstdint>
#include <string>

#include "http/exchange.h"

namespace ferrobin {

// What a stored body is for: a file kept under its key, or a part read back by a merge soon and
// deleted then.
enum class BodyUse { kKept, kPart };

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
  std::string* md5_hex = nullptr;  // when given, receives the body's MD5 (an S3 object's ETag)
};

inline constexpr const char* kFileTooLarge = "File exceeds maximum size";

// Streams the request body into a new file for `to.target` and returns the bytes stored. At most
// `limit` + 1 bytes are read when the body is limited; more than `limit` bytes give an error of
// kind kTooLarge ("File exceeds maximum size"), a body whose SHA-256 or CRC-32C is not the one
// given an error of kind kChecksumMismatch ("checksum mismatch"), and nothing is stored then. Only
// a complete body replaces the target. A part's CRC-32C is always taken and kept with it, for the
// merge.
Task<Result<uint64_t>> storeBody(Exchange& exchange, BodyTarget to);

}  // namespace ferrobin
