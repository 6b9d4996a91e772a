#pragma once

#include <cstdint>
#include <string_view>

namespace ferrobin {

// The number of a part file from the text after "part_": decimal digits with at most one leading
// sign; beyond the signed 64-bit range the nearest bound (reading stops at the digit that passes
// it); any other text, an empty rest or a lone sign included, 0.
int64_t partNumberOf(std::string_view file_name);

}  // namespace ferrobin
