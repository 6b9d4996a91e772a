#pragma once

// The one percent codec of the service and its client. Hand-written: the query's rules ('+' as a
// space, pieces with a bad escape dropped whole), the path's ('+' kept) and the signing form
// (RFC 3986 unreserved kept, upper-case hex) differ in details that Boost.URL's decoders do not
// let a caller choose one by one.

#include <string>
#include <string_view>

namespace ferrobin {

// Which bytes a decode treats specially.
enum class PlusMeans { kPlus, kSpace };

// Decodes %XY escapes (either case) of `in` into `out` (replaced); '+' becomes a space when
// `plus` says so. False when an escape is cut short or not hexadecimal; `out` is then undefined.
[[nodiscard]] bool percentDecode(std::string_view in, std::string& out,
                                 PlusMeans plus = PlusMeans::kPlus);

// Which bytes an encode keeps as they are.
enum class Keep {
  kUnreserved,  // letters, digits and - _ . ~ (RFC 3986): every other byte is escaped
  kAscii,       // every byte below 0x80: only bytes outside ASCII are escaped
};

// `text` with each byte that `keep` does not keep written as %XY, upper-case hex.
std::string percentEncode(std::string_view text, Keep keep = Keep::kUnreserved);

// The lower-case hexadecimal form of `size` bytes.
std::string lowerHex(const unsigned char* bytes, size_t size);

}  // namespace ferrobin
