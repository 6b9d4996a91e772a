/*
 * A small recursive-descent JSON reader that builds a JsonValue tree from text. One cursor runs
 * forward over the text: value() picks a branch by the first character and calls itself for nested
 * members and items, and a false from any level ends the whole parse. parseAnswer accepts the tree
 * only when nothing but white space follows it.
 */
#include "cli/answer_json.h"

#include "base/utf8.h"

namespace ferrobin::cli {
namespace {

// Holds a view, not a copy, so the text must outlive the parser. After a failure the cursor stays
// where it stopped, and the output may be half filled.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool value(JsonValue& out, int depth) {
    // Bounds the recursion, and so the stack: the outermost value has depth 0, so 65 nested levels
    // pass and the 66th fails.
    if (depth > 64) return false;
    space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      out.kind = JsonValue::Kind::kObject;
      ++i_;
      space();
      if (peek('}')) return ++i_, true;
      while (true) {
        std::string name;
        space();
        if (!peek('"') || !string(name)) return false;
        space();
        if (!peek(':')) return false;
        ++i_;
        JsonValue v;
        if (!value(v, depth + 1)) return false;
        // A repeated name overwrites the earlier value, so the last one wins.
        out.members[name] = std::move(v);
        space();
        if (peek(',')) {
          ++i_;
          continue;
        }
        if (peek('}')) return ++i_, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = JsonValue::Kind::kArray;
      ++i_;
      space();
      if (peek(']')) return ++i_, true;
      while (true) {
        JsonValue v;
        if (!value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        space();
        if (peek(',')) {
          ++i_;
          continue;
        }
        if (peek(']')) return ++i_, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = JsonValue::Kind::kString;
      return string(out.text);
    }
    // Numbers, booleans and null run up to a delimiter and are kept as text, not converted: "12,"
    // yields "12" and leaves the comma to the caller.
    size_t start = i_;
    while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos)
      ++i_;
    out.text = std::string(s_.substr(start, i_ - start));
    if (out.text == "null") return true;
    if (out.text == "true" || out.text == "false") {
      out.kind = JsonValue::Kind::kBool;
      return true;
    }
    out.kind = JsonValue::Kind::kNumber;
    // An empty literal means a value was due but a delimiter came: in "[1,]" the second item
    // starts at "]" and fails here.
    return !out.text.empty();
  }

  bool atEnd() {
    space();
    return i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Expects the cursor on the opening quote and leaves it just past the closing one.
  bool string(std::string& out) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          size_t used = appendJsonUnicodeEscape(s_, i_, out);
          if (used == 0) return false;
          i_ += used;
          break;
        }
        default:
          out += e;
      }
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<JsonValue> parseAnswer(std::string_view text) {
  Parser p(text);
  JsonValue v;
  if (!p.value(v, 0) || !p.atEnd()) return std::nullopt;
  return v;
}

}  // namespace ferrobin::cli
