// The answers' JSON is written here rather than by a packaged library because the byte form is
// fixed to the letter: keys in byte order, HTML-safe escapes, U+2028/U+2029 escaped and every
// byte that starts no well-formed UTF-8 character replaced one by one.
#include "base/json_writer.h"

#include <algorithm>

#include "base/utf8.h"

namespace ferrobin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Picks the branch by the alternative the variant holds and calls itself for members and elements,
// so the call stack grows with the nesting of the value.
void encode(std::string& out, const Json& value) {
  const auto& v = value.variant();
  if (const auto* s = std::get_if<std::string>(&v)) {
    appendJsonString(out, *s);
  } else if (const auto* n = std::get_if<int64_t>(&v)) {
    out += std::to_string(*n);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* o = std::get_if<JsonObject>(&v)) {
    // Pointers are sorted instead of the members, which leaves the caller's object untouched and
    // copies no subtree. Equal keys are not merged: both members are written, in an order
    // std::sort does not fix.
    std::vector<const std::pair<std::string, Json>*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      appendJsonString(out, members[i]->first);
      out += ':';
      encode(out, members[i]->second);
    }
    out += '}';
  } else {
    // An array is what remains. An alternative added to the variant needs its own branch above, or
    // std::get throws std::bad_variant_access here.
    const auto& a = std::get<JsonArray>(v);
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      encode(out, a[i]);
    }
    out += ']';
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8CharLength(s, i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The test of len comes first and keeps i + 1 and
      // i + 2 inside the text.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string encodeJson(const Json& value) {
  std::string out;
  encode(out, value);
  return out;
}

}  // namespace ferrobin
