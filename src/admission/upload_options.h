#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrobin {

// The options of one storing, merging or deleting request, decoded from its signed JSON text.
struct UploadOptions {
  std::string Key;
  std::string ContentType;
  int64_t PartNumber = 0;
  std::string UploadId;
};

// The body of POST /upload/delete.
struct DeleteRequest {
  std::vector<std::string> Keys;
};

}  // namespace ferrobin
