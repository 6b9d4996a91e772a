/*
 * Decodes arbitrary bytes as upload options and traps when a checked text field is not well-formed
 * UTF-8 or a refusal carries no message.
 */
#include <cstdint>
#include <string_view>

#include "admission/json_reader.h"
#include "base/utf8.h"

namespace {
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ferrobin::utf8CharLength(s, i);
    // A length of zero marks an ill-formed sequence; without this return i would stand still and
    // the loop would not end.
    if (n == 0) return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ferrobin::decodeOptions(text);
  if (r && !(wellFormed(r->Key) && wellFormed(r->UploadId) && wellFormed(r->ContentType) &&
             wellFormed(r->Sha256))) {
    __builtin_trap();  // decoded texts are always well-formed UTF-8
  }
  if (!r && r.error().message.empty()) __builtin_trap();
  return 0;
}
