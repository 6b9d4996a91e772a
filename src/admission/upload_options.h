#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  // A part listing starts after this part number.
  int64_t PartNumberMarker = 0;
};

// The body of POST /upload/delete.
struct DeleteRequest {
  std::vector<std::string> Keys;
};

}  // namespace ferrobin
