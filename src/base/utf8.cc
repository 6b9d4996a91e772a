/*
 * Checks, decodes and writes UTF-8 one character at a time, and turns JSON escapes and system
 * error numbers into text. Decoding does no checks of its own: it needs an index and the non-zero
 * length that utf8CharLength gave for it. The JSON path reads its digits with hex4 and leaves to
 * utf8Append the replacing of values that UTF-8 cannot carry.
 */
#include "base/utf8.h"

#include <cstring>

namespace ferrobin {

size_t utf8CharLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t left = s.size() - i;
  // Leads start at 0xC2: 0x80 to 0xBF only continue a character, and 0xC0 and 0xC1 could only give
  // overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t utf8Decode(std::string_view s, size_t i, size_t length) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (length) {
    case 1:
      return b(i);
    case 2:
      // For C3 A9 this is (3 << 6) | 0x29 = 192 + 41 = 233, U+00E9.
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Any other length, 0 included, ends here and reads four bytes.
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

void utf8Append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
bool hex4(std::string_view s, size_t at, char32_t& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[at + k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<char32_t>(d);
  }
  return true;
}
}  // namespace

// i is the first hex digit, after the escape's u. The result is how far to move on: 0 for bad
// digits, 4 for one escape, 10 for a surrogate pair.
size_t appendJsonUnicodeEscape(std::string_view s, size_t i, std::string& out) {
  char32_t cp;
  if (!hex4(s, i, cp)) return 0;
  size_t used = 4;
  char32_t low;
  // When no low surrogate follows, used stays 4, so the text after it is left for the caller to
  // read on its own.
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 10 <= s.size() && s[i + 4] == '\\' && s[i + 5] == 'u' &&
      hex4(s, i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
    // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    used = 10;
  }
  utf8Append(out, cp);  // a lone surrogate becomes U+FFFD
  return used;
}

std::string errnoText(int err) {
  char buf[256];
  // This strerror_r is the GNU one: the text it returns need not be in buf, so only the returned
  // pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text;
  // "No such file or directory" reads "no such file or directory" inside our messages, but
  // words such as "I/O error" keep their capitals.
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace ferrobin
