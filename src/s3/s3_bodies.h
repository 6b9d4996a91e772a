#pragma once

// The XML bodies S3 clients send: the part list of a completion and the key list of a batch
// delete, read with Boost.PropertyTree's XML reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrobin {

struct CompletedPart {
  int64_t number = 0;
  std::string etag;  // without its quotes
};

// <CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>"…"</ETag></Part>…: the parts
// in the order given. An error (MalformedXML) when the body is no such document, a part lacks
// its number or ETag, or there is no part.
[[nodiscard]] Result<std::vector<CompletedPart>> parseCompletedParts(std::string_view body);

struct DeleteList {
  bool quiet = false;
  std::vector<std::string> keys;
};

// <Delete><Quiet>true</Quiet><Object><Key>…</Key></Object>…: at most 1000 keys. An error
// (MalformedXML) otherwise.
[[nodiscard]] Result<DeleteList> parseDeleteList(std::string_view body);

}  // namespace ferrobin
