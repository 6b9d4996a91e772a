#include "config/yaml_nodes.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace ferrobin {
namespace {

// Keeps the reader's first error report, "<source>:<line>:<column>: error: <message>".
void keepFirstError(fy_diag*, void* user, const char* text, size_t size) {
  auto& first = *static_cast<std::string*>(user);
  std::string_view report(text, size);
  if (first.empty() && report.find(": error: ") != std::string_view::npos) first = report;
}

// The reader's first error as "yaml: line N: message".
std::string syntaxError(std::string_view report) {
  constexpr std::string_view kMarker = ": error: ";
  size_t at = report.find(kMarker);
  if (at == std::string_view::npos) return "yaml: syntax error";
  std::string_view message = report.substr(at + kMarker.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  // "...:<line>:<column>" just before the marker.
  std::string_view place = report.substr(0, at);
  size_t column_colon = place.rfind(':');
  size_t line_colon =
      column_colon == std::string_view::npos ? column_colon : place.rfind(':', column_colon - 1);
  std::string line = line_colon == std::string_view::npos
                         ? "?"
                         : std::string(place.substr(line_colon + 1, column_colon - line_colon - 1));
  return "yaml: line " + line + ": " + std::string(message);
}

// The first character the YAML reader would take silently though a YAML stream cannot hold it
// (the reader stops at a NUL and drops other control characters): a malformed UTF-8 sequence,
// or a character outside YAML's printable set. "yaml: line N: ..." or nothing.
std::optional<std::string> unprintableCharacter(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8CharLength(text, i);
    if (length == 0) return "yaml: line " + std::to_string(line) + ": invalid UTF-8";
    char32_t c = utf8Decode(text, i, length);
    bool printable = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
                     (c >= 0xA0 && c <= 0xFFFD) || c >= 0x10000;
    if (!printable) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return "yaml: line " + std::to_string(line) + ": control character " + code;
    }
    if (c == '\n') ++line;
    i += length;
  }
  return std::nullopt;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?
bool isYamlFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<int64_t> parseWhole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    if (value > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (negative) {
    if (value > limit) return std::nullopt;
    return static_cast<int64_t>(-static_cast<__int128>(value));
  }
  if (value >= limit) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

// A YAML integer: optional sign, then decimal, 0x, 0o, 0b or leading-0 octal digits, with
// underscores between digits; or a number with a fraction or exponent, cut toward zero.
std::optional<int64_t> parseYamlInteger(std::string s) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  if (s.find("__") != std::string::npos) return std::nullopt;
  if (auto n = parseWhole(digits)) return n;
  if (!isYamlFloat(digits)) return std::nullopt;
  errno = 0;
  double d = std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Parses every document of `text` (a stream is refused whole when any document is not well
// formed) and keeps the first; none when the stream holds no document.
Result<void> parseStream(std::string_view text, YamlStream& stream) {
  if (auto fault = unprintableCharacter(text)) return makeError(*fault);
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = keepFirstError;
  diag_cfg.user = &stream.first_error;
  diag_cfg.colorize = false;
  stream.diag = fy_diag_create(&diag_cfg);
  if (!stream.diag) return makeError("yaml: cannot create the reader");
  // Keys that name no field may repeat (they are ignored); a field's key given twice is
  // reported by the decoder.
  fy_parse_cfg cfg{};
  // (Aliases are followed by the decoder: resolving them in the reader checks keys again.)
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = stream.diag;
  stream.parser = fy_parser_create(&cfg);
  if (!stream.parser || fy_parser_set_string(stream.parser, text.data(), text.size()) != 0) {
    return makeError("yaml: cannot create the reader");
  }
  while (fy_document* doc = fy_parse_load_document(stream.parser)) {
    if (!stream.first) {
      stream.first = doc;
    } else {
      fy_parse_document_destroy(stream.parser, doc);
    }
  }
  if (fy_diag_got_error(stream.diag)) return makeError(syntaxError(stream.first_error));
  return {};
}

std::string_view scalarText(fy_node* n) {
  size_t len = 0;
  const char* text = fy_node_get_scalar(n, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

std::string_view tagOf(fy_node* n) {
  size_t len = 0;
  const char* tag = fy_node_get_tag(n, &len);
  return tag ? std::string_view(tag, len) : std::string_view();
}

// The node an alias stands for (the node itself when it is none); null for an unknown anchor.
fy_node* follow(fy_node* n) {
  for (int hops = 0; n && fy_node_is_alias(n) && hops < 64; ++hops) n = fy_node_resolve_alias(n);
  return n && fy_node_is_alias(n) ? nullptr : n;
}

bool isScalar(fy_node* n) { return n && fy_node_get_type(n) == FYNT_SCALAR; }
bool isSequence(fy_node* n) { return n && fy_node_get_type(n) == FYNT_SEQUENCE; }
bool isMapping(fy_node* n) { return n && fy_node_get_type(n) == FYNT_MAPPING; }

// The YAML null: no value at all, a plain empty, "~" or "null" in one of its spellings, or
// anything tagged !!null.
bool isNull(fy_node* n) {
  if (!n) return true;
  if (!isScalar(n)) return false;
  std::string_view tag = tagOf(n);
  if (tag == "tag:yaml.org,2002:null") return true;
  if (!tag.empty() || fy_node_get_style(n) != FYNS_PLAIN) return false;
  std::string_view t = scalarText(n);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// The line (from 1) where a node starts; 0 when the reader does not say.
int lineOf(fy_node* n) {
  if (!isScalar(n)) return 0;
  fy_token* token = fy_node_get_scalar_token(n);
  const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
  return mark ? mark->line + 1 : 0;
}

}  // namespace ferrobin
