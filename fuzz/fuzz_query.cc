#include <cstdint>
#include <string_view>

#include "http/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto q = ferrobin::QueryParams::parse(raw);
  for (const char* name : {"signature", "options", ""}) {
    if (auto v = q.get(name)) {
      // A decoded value never grows beyond the raw text.
      if (v->size() > raw.size()) __builtin_trap();
    }
  }
  return 0;
}
