#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrobin {

// The options of one storing, merging or deleting request, decoded from its signed JSON text.
struct UploadOptions {
  std::string Key;
  std::string ContentType;
  int64_t PartNumber = 0;
  std::string UploadId;
  // What the signature grants, when given: until when (Unix seconds), for which route's action,
  // and (for a deletion) the lowercase hex SHA-256 of the exact body.
  std::optional<int64_t> Expires;
  std::string Action;
  std::string BodySha256;
  // The lowercase hex SHA-256 the stored file or part must have; its absence checks nothing.
  std::string Sha256;
  // The CRC-32C the stored file or part must have, as 8 lowercase hex digits; its absence checks
  // nothing.
  std::string Crc32c;
  // The whole file's length in bytes, when a part says it: a part of a file over the size limit
  // is refused before its body.
  std::optional<int64_t> Size;
  // A part listing starts after this part number.
  int64_t PartNumberMarker = 0;
};

// The body of POST /upload/delete, read in place: its keys are decoded one at a time, as they are
// walked, from the body text it was decoded from, which must outlive it. A batch of millions of
// keys so holds no copy of them.
class DeleteRequest {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Calls `f` with each key in order.
  void forEachKey(const std::function<void(const std::string&)>& f) const;
  std::vector<std::string> keys() const;

 private:
  friend class DeleteRequestReader;
  std::string_view body_;
  size_t array_at_ = 0;  // the '[' of the keys array that decides
  size_t count_ = 0;
};

}  // namespace ferrobin
