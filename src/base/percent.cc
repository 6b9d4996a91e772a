/*
 * Turns bytes into %XY text and back, one pass over the input each way. Decoding empties its
 * output first, so the input must not be a view of that same string, and it stops at the first bad
 * escape. Encoding judges each byte by itself, so a character of several UTF-8 bytes becomes
 * several escapes.
 */
#include "base/percent.h"

#include "base/text.h"

namespace ferrobin {

namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool kept(unsigned char c, Keep keep) {
  if (keep == Keep::kAscii) return c < 0x80;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
}  // namespace

bool percentDecode(std::string_view in, std::string& out, PlusMeans plus) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus == PlusMeans::kSpace) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must be there before either is read: in "%4" i + 2 is 2, the size, so it
      // fails.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string percentEncode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (kept(c, keep)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string lowerHex(const unsigned char* bytes, size_t size) {
  std::string hex(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kLowerHex[bytes[i] >> 4];
    hex[2 * i + 1] = kLowerHex[bytes[i] & 15];
  }
  return hex;
}

}  // namespace ferrobin
