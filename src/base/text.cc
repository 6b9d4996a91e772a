/*
 * Compares, trims, parses and escapes text byte by byte with fixed ASCII rules, so the results do
 * not depend on the locale. Bytes of 0x80 and above are never folded, trimmed or escaped.
 */
#include "base/text.h"

#include <charconv>

namespace ferrobin {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the same characters, so it is valid only as long as they are.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value);
  // A stop before the end means trailing text, as in "12x"; empty and out-of-range texts fail
  // through the error code.
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Escapes in one pass, so the & it writes is not escaped again, but text already escaped is:
// "&lt;" becomes "&amp;lt;".
std::string markupEscape(std::string_view s) {
  if (s.find_first_of("&<>\"'") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ferrobin
