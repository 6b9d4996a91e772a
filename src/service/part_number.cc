/*
 * Reads a part file's number digit by digit, clamping at the 64-bit bounds.
 */
#include "service/part_number.h"

namespace ferrobin {

int64_t partNumberOf(std::string_view name) {
  // The five leading characters are skipped without being compared; "part_-12" leaves "-12".
  std::string_view rest = name.size() >= 5 ? name.substr(5) : std::string_view();
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return 0;
  unsigned __int128 value = 0;
  const unsigned __int128 max_positive = INT64_MAX;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (!negative && value > max_positive) return INT64_MAX;
    // A negative magnitude may be one larger than INT64_MAX, so INT64_MIN itself is still read
    // exactly.
    if (negative && value > max_positive + 1) return INT64_MIN;
  }
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value))
                  : static_cast<int64_t>(value);
}

}  // namespace ferrobin
