/*
 * Walks the text once, copying what may stand in a log line and escaping the rest. Runs of
 * printable ASCII are copied whole; at other positions the length of a UTF-8 character is measured
 * first, and then a bad byte, a quote, a printable character and a control each take their own
 * way. logText is the same walk into a new string with quotes kept.
 */
#include "base/log_text.h"

#include <utf8proc.h>

#include <cstdio>

#include "base/utf8.h"

namespace ferrobin {

namespace {

// U+0020 is let through by itself because its category, ZS, falls to the default with the other
// separators; U+00A0 and U+2028 are therefore escaped.
bool isPrintable(char32_t c) {
  if (c == 0x20) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

void appendLogText(std::string& out, std::string_view s, LogQuotes quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool escape_quotes = quotes == LogQuotes::kEscaped;
  auto plain = [escape_quotes](unsigned char b) {
    return b >= 0x20 && b < 0x7F && (!escape_quotes || (b != '"' && b != '\\'));
  };
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (plain(b)) {  // the common case: a run of printable ASCII, copied at once
      size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    size_t len = utf8CharLength(s, i);
    if (len == 0) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    char32_t c = utf8Decode(s, i, len);
    // With kEscaped, plain() turns these two away, so they arrive here as characters of length 1.
    if (escape_quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(s.data() + i, len);
    } else {
      // \a \b \t \n \v \f \r for the controls 0x07 to 0x0D, in that order.
      static constexpr char kShort[] = "abtnvfr";
      // The longest form, \U and eight digits, takes 10 characters and the terminating null.
      char buf[16];
      // A newline, 0x0A, takes index 3 and becomes \n.
      if (c >= 0x07 && c <= 0x0D) {
        std::snprintf(buf, sizeof buf, "\\%c", kShort[c - 0x07]);
      } else if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
    }
    i += len;
  }
}

std::string logText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLogText(out, text, LogQuotes::kKept);
  return out;
}

}  // namespace ferrobin
