#include <cstdint>
#include <string_view>

#include "s3/s3_bodies.h"

// The XML bodies of S3 clients: a completion's part list and a batch delete's key list. Any
// input is read or refused; what is read holds at least one entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto parts = ferrobin::parseCompletedParts(body); parts && parts->empty()) __builtin_trap();
  if (auto list = ferrobin::parseDeleteList(body)) {
    if (list->keys.empty() || list->keys.size() > 1000) __builtin_trap();
  }
  return 0;
}
