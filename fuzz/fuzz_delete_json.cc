/*
 * Decodes arbitrary bytes as a delete request, scans the same bytes for their first value, and
 * traps when the two disagree or a decoded key is not well-formed UTF-8.
 */
#include <cstdint>
#include <string_view>

#include "admission/json_reader.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = ferrobin::decodeDeleteRequest(body);
  auto state = ferrobin::scanFirstValue(body);
  if (r) {
    if (state != ferrobin::StreamValueState::kComplete) __builtin_trap();
    for (const auto& key : r->keys()) {
      for (size_t i = 0; i < key.size();) {
        size_t n = ferrobin::utf8CharLength(key, i);
        if (n == 0) __builtin_trap();
        i += n;
      }
    }
  } else if (r.error().message == "unexpected EOF" &&
             state != ferrobin::StreamValueState::kIncomplete) {
    // An empty or blank body is refused with "EOF" instead, so it does not reach this trap.
    __builtin_trap();
  }
  return 0;
}
