// A JSON reader of our own: the options text and the delete body must be read to rules that no
// packaged reader follows together: lone surrogate escapes and each byte of ill-formed UTF-8
// become U+FFFD, member names also match under simple case folding, the last member wins and
// null leaves a field alone, the syntax of the whole text is checked before any field is stored,
// and nesting is bounded without recursion. It is one file of about 600 lines: the syntax check,
// the walker and the two decoders share the walker's private state and its error texts.
#include "admission/json_reader.h"

#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace ferrobin {
namespace {

constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
std::string quoteByte(char c) {
  auto u = static_cast<unsigned char>(c);
  char buf[16];
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  }
  return buf;
}

// Syntax check of one value, without recursion.
class Scanner {
 public:
  enum class Outcome { kOk, kEnd, kFault };

  explicit Scanner(std::string_view s) : s_(s) {}

  // Scans the value that starts at i_ (white space skipped); on kOk i_ is just past it.
  Outcome value() {
    std::vector<char> stack;  // the open objects and arrays, '{' or '['
    St st = St::kValue;
    while (true) {
      if (st == St::kAfterValue && stack.empty()) return Outcome::kOk;
      skipSpace();
      if (i_ == s_.size()) return Outcome::kEnd;
      char c = s_[i_];
      Outcome o = Outcome::kOk;
      switch (st) {
        case St::kValueOrArrayEnd:
          if (c == ']') {
            ++i_;
            stack.pop_back();
            st = St::kAfterValue;
            break;
          }
          [[fallthrough]];
        case St::kValue:
          o = beginValue(c, stack, st);
          break;
        case St::kAfterValue:
          o = afterValue(c, stack, st);
          break;
        case St::kKeyOrObjectEnd:
          if (c == '}') {
            ++i_;
            stack.pop_back();
            st = St::kAfterValue;
            break;
          }
          [[fallthrough]];
        case St::kKey:
          if (c != '"') return unexpected(c, "looking for beginning of object key string");
          o = string();
          st = St::kColon;
          break;
        case St::kColon:
          if (c != ':') return unexpected(c, "after object key");
          ++i_;
          st = St::kValue;
          break;
      }
      if (o != Outcome::kOk) return o;
    }
  }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  size_t pos() const { return i_; }
  const std::string& faultText() const { return fault_; }

  Outcome unexpected(char c, const char* context) {
    return fault("invalid character " + quoteByte(c) + " at offset " + std::to_string(i_) + " " +
                 context);
  }

 private:
  enum class St { kValue, kValueOrArrayEnd, kAfterValue, kKeyOrObjectEnd, kKey, kColon };

  // The start of a value: an object or array opened, or a string, number or literal read whole.
  Outcome beginValue(char c, std::vector<char>& stack, St& st) {
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) {
        return fault("exceeded max depth of 10000 at offset " + std::to_string(i_));
      }
      stack.push_back(c);
      ++i_;
      st = c == '{' ? St::kKeyOrObjectEnd : St::kValueOrArrayEnd;
      return Outcome::kOk;
    }
    st = St::kAfterValue;
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't' || c == 'f' || c == 'n') return literal();
    return unexpected(c, "looking for beginning of value");
  }

  // After a value inside an object or array: a comma, or the end of the innermost one.
  Outcome afterValue(char c, std::vector<char>& stack, St& st) {
    const bool object = stack.back() == '{';
    if (c == ',') {
      st = object ? St::kKey : St::kValue;
    } else if (c == (object ? '}' : ']')) {
      stack.pop_back();
    } else {
      return unexpected(c, object ? "after object key:value pair" : "after array element");
    }
    ++i_;
    return Outcome::kOk;
  }

  Outcome fault(std::string text) {
    fault_ = std::move(text);
    return Outcome::kFault;
  }

  Outcome string() {
    ++i_;  // opening quote
    while (true) {
      if (i_ == s_.size()) return Outcome::kEnd;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Outcome::kOk;
      }
      if (c < 0x20) return unexpected(s_[i_], "in string literal");
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (++i_ == s_.size()) return Outcome::kEnd;
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i_ == s_.size()) return Outcome::kEnd;
          if (hexValue(s_[i_]) < 0)
            return unexpected(s_[i_], "in \\u hexadecimal character escape");
        }
        ++i_;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++i_;
      } else {
        return unexpected(e, "in string escape code");
      }
    }
  }

  Outcome digits() {
    if (i_ == s_.size()) return Outcome::kEnd;
    if (!isDigit(s_[i_])) return unexpected(s_[i_], "in numeric literal");
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return Outcome::kOk;
  }

  Outcome number() {
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) return Outcome::kEnd;
    if (s_[i_] == '0') {
      ++i_;
    } else if (auto o = digits(); o != Outcome::kOk) {
      return o;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (auto o = digits(); o != Outcome::kOk) return o;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto o = digits(); o != Outcome::kOk) return o;
    }
    return Outcome::kOk;
  }

  Outcome literal() {
    std::string_view word = s_[i_] == 't' ? "true" : s_[i_] == 'f' ? "false" : "null";
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ == s_.size()) return Outcome::kEnd;
      if (s_[i_] != word[k]) {
        return unexpected(
            s_[i_], ("in literal " + std::string(word) + " (expecting '" + word[k] + "')").c_str());
      }
    }
    return Outcome::kOk;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string fault_;
  friend class Walker;
};

// Walks a text whose syntax has been checked.
class Walker {
 public:
  explicit Walker(std::string_view s, size_t start) : s_(s), i_(start) {}

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  char peek() {
    skipSpace();
    return s_[i_];
  }
  void skipKnown() { ++i_; }  // steps over a ':', ',' or bracket already seen there
  size_t pos() const { return i_; }

  static const char* kindName(char c) {
    switch (c) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  std::string readString() {
    skipSpace();
    ++i_;
    std::string out;
    while (s_[i_] != '"') {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\') {
        char e = s_[i_ + 1];
        i_ += 2;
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
          case 'u':
            i_ += appendJsonUnicodeEscape(s_, i_, out);  // the syntax check saw four hex digits
            break;
          default:
            out += e;  // " \ /
        }
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
      } else {
        size_t len = utf8CharLength(s_, i_);
        if (len == 0) {
          utf8Append(out, 0xFFFD);
          ++i_;
        } else {
          out.append(s_.data() + i_, len);
          i_ += len;
        }
      }
    }
    ++i_;
    return out;
  }

  std::string_view readScalarText() {
    skipSpace();
    size_t start = i_;
    while (i_ < s_.size() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' &&
           s_[i_] != ':')
      ++i_;
    return s_.substr(start, i_ - start);
  }

  void skipValue() {
    size_t depth = 0;
    do {
      char c = peek();
      if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++i_;
      } else if (c == ',' || c == ':') {
        ++i_;
      } else if (c == '"') {
        skipString();
      } else {
        readScalarText();
      }
    } while (depth > 0);
  }

 private:
  void skipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  std::string_view s_;
  size_t i_;
};

// A member name selects a field whose name is ASCII when it equals it exactly or under simple
// case folding. For ASCII names only two characters outside ASCII fold onto their letters: the
// Kelvin sign (K, k) and the long s (S, s).
bool nameMatches(std::string_view name, std::string_view field) {
  if (name == field) return true;
  size_t i = 0;
  for (char f : field) {
    if (i >= name.size()) return false;
    char lf = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    size_t len = utf8CharLength(name, i);
    if (len == 0) return false;
    char32_t cp = utf8Decode(name, i, len);
    i += len;
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lc != lf) return false;
    } else if (!((cp == 0x212A && lf == 'k') || (cp == 0x17F && lf == 's'))) {
      return false;
    }
  }
  return i == name.size();
}

std::string typeFault(const char* found, size_t offset, const std::string& target,
                      const char* wanted) {
  return std::string("cannot use ") + found + " at offset " + std::to_string(offset) + " as " +
         target + " (" + wanted + ")";
}

// Walks the members of the object at w (its syntax checked), calling member(name, walker) with
// the walker at the member's value; member must consume the value.
template <class F>
void forEachMember(Walker& w, F member) {
  w.peek();
  w.skipKnown();  // {
  if (w.peek() == '}') {
    w.skipKnown();
    return;
  }
  while (true) {
    std::string name = w.readString();
    w.peek();
    w.skipKnown();  // :
    member(name);
    if (w.peek() == ',') {
      w.skipKnown();
      continue;
    }
    w.skipKnown();  // }
    return;
  }
}

struct Span {
  size_t start;  // first byte of the value
  size_t end;    // just past it
};

// Checks the syntax of the first value of `text`. An empty or blank text fails with
// `empty_text`, a text that ends inside the value with `cut_text`.
Result<Span> scanFirst(std::string_view text, const char* empty_text, const char* cut_text) {
  Scanner scanner(text);
  scanner.skipSpace();
  size_t start = scanner.pos();
  if (start == text.size()) return makeError(empty_text);
  switch (scanner.value()) {
    case Scanner::Outcome::kEnd:
      return makeError(cut_text);
    case Scanner::Outcome::kFault:
      return makeError(scanner.faultText());
    case Scanner::Outcome::kOk:
      break;
  }
  return Span{start, scanner.pos()};
}

}  // namespace

namespace {

// The members of the options, by the names they match (under simple case folding), and the
// fields they fill.
struct OptionMember {
  const char* name;
  const char* path;  // as a type fault names it: "UploadOptions.Key"
  std::variant<std::string UploadOptions::*, int64_t UploadOptions::*,
               std::optional<int64_t> UploadOptions::*>
      field;
};

const OptionMember kOptionMembers[] = {
    {"Key", "UploadOptions.Key", &UploadOptions::Key},
    {"ContentType", "UploadOptions.ContentType", &UploadOptions::ContentType},
    {"UploadId", "UploadOptions.UploadId", &UploadOptions::UploadId},
    {"Action", "UploadOptions.Action", &UploadOptions::Action},
    {"BodySha256", "UploadOptions.BodySha256", &UploadOptions::BodySha256},
    {"Sha256", "UploadOptions.Sha256", &UploadOptions::Sha256},
    {"Crc32c", "UploadOptions.Crc32c", &UploadOptions::Crc32c},
    {"Expires", "UploadOptions.Expires", &UploadOptions::Expires},
    {"Size", "UploadOptions.Size", &UploadOptions::Size},
    {"PartNumberMarker", "UploadOptions.PartNumberMarker", &UploadOptions::PartNumberMarker},
    {"PartNumber", "UploadOptions.PartNumber", &UploadOptions::PartNumber},
};

const OptionMember* findOptionMember(std::string_view name) {
  for (const auto& member : kOptionMembers) {
    if (nameMatches(name, member.name)) return &member;
  }
  return nullptr;
}

// Reads a text member's value; anything else is a type fault (the first one is kept).
void readMember(Walker& w, const OptionMember& member, std::string& out, std::string& fault) {
  char c = w.peek();
  if (c == '"') {
    out = w.readString();
    return;
  }
  if (fault.empty()) fault = typeFault(Walker::kindName(c), w.pos(), member.path, "a string");
  w.skipValue();
}

// Reads an integer member's value: a number within 64 bits, else a type fault.
template <class Integer>
void readMember(Walker& w, const OptionMember& member, Integer& out, std::string& fault) {
  char c = w.peek();
  size_t at = w.pos();
  if (c == '-' || isDigit(c)) {
    std::string_view literal = w.readScalarText();
    if (auto n = parseInt64(literal)) {
      out = *n;
    } else if (fault.empty()) {
      fault = typeFault(("number " + std::string(literal)).c_str(), at, member.path,
                        "a 64-bit integer");
    }
    return;
  }
  if (fault.empty()) fault = typeFault(Walker::kindName(c), at, member.path, "a 64-bit integer");
  w.skipValue();
}

}  // namespace

Result<UploadOptions> decodeOptions(std::string_view text) {
  auto span = scanFirst(text, "unexpected end of JSON input", "unexpected end of JSON input");
  if (!span) return span.error();
  size_t after = span->end;
  while (after < text.size() && isSpace(text[after])) ++after;
  if (after != text.size()) {
    return makeError("invalid character " + quoteByte(text[after]) + " at offset " +
                     std::to_string(after) + " after top-level value");
  }

  UploadOptions options;
  Walker w(text, span->start);
  char top = w.peek();
  if (top == 'n') return options;
  if (top != '{')
    return makeError(typeFault(Walker::kindName(top), w.pos(), "UploadOptions", "an object"));
  std::string fault;
  forEachMember(w, [&](const std::string& name) {
    const OptionMember* member = findOptionMember(name);
    if (!member || w.peek() == 'n') return w.skipValue();  // null leaves a field alone
    std::visit([&](auto field) { readMember(w, *member, options.*field, fault); }, member->field);
  });
  if (!fault.empty()) return makeError(fault);
  return options;
}

StreamValueState scanFirstValue(std::string_view text) {
  Scanner scanner(text);
  switch (scanner.value()) {
    case Scanner::Outcome::kOk:
      return StreamValueState::kComplete;
    case Scanner::Outcome::kEnd:
      return StreamValueState::kIncomplete;
    default:
      return StreamValueState::kFault;
  }
}

// Reaches the private members of DeleteRequest for the decoder and the walk.
class DeleteRequestReader {
 public:
  static Result<DeleteRequest> decode(std::string_view body);
  static void forEachKey(const DeleteRequest& request,
                         const std::function<void(const std::string&)>& f);
};

Result<DeleteRequest> DeleteRequestReader::decode(std::string_view body) {
  auto span = scanFirst(body, "EOF", "unexpected EOF");
  if (!span) return span.error();
  DeleteRequest request;
  request.body_ = body.substr(0, span->end);
  Walker w(request.body_, span->start);
  char top = w.peek();
  if (top == 'n') return request;
  if (top != '{')
    return makeError(typeFault(Walker::kindName(top), w.pos(), "DeleteRequest", "an object"));
  std::string fault;
  forEachMember(w, [&](const std::string& name) {
    if (!nameMatches(name, "keys")) {
      w.skipValue();
      return;
    }
    char c = w.peek();
    size_t at = w.pos();
    if (c == 'n') {
      // The last matching member decides: a null one leaves no keys.
      w.skipValue();
      request.count_ = 0;
      return;
    }
    if (c != '[') {
      if (fault.empty())
        fault = typeFault(Walker::kindName(c), at, "DeleteRequest.keys", "an array of strings");
      w.skipValue();
      return;
    }
    // Only checked and counted here; the keys are decoded when walked.
    size_t count = 0;
    w.skipKnown();  // [
    if (w.peek() == ']') {
      w.skipKnown();
    } else {
      while (true) {
        char e = w.peek();
        size_t e_at = w.pos();
        if (e != '"' && fault.empty()) {
          fault =
              typeFault(Walker::kindName(e), e_at, "an element of DeleteRequest.keys", "a string");
        }
        w.skipValue();
        ++count;
        if (w.peek() == ',') {
          w.skipKnown();
          continue;
        }
        w.skipKnown();  // ]
        break;
      }
    }
    request.array_at_ = at;
    request.count_ = count;
  });
  if (!fault.empty()) return makeError(fault);
  return request;
}

void DeleteRequestReader::forEachKey(const DeleteRequest& request,
                                     const std::function<void(const std::string&)>& f) {
  if (request.count_ == 0) return;
  Walker w(request.body_, request.array_at_);
  w.skipKnown();  // [
  for (size_t i = 0; i < request.count_; ++i) {
    f(w.readString());
    w.peek();
    w.skipKnown();  // , or ]
  }
}

Result<DeleteRequest> decodeDeleteRequest(std::string_view body) {
  return DeleteRequestReader::decode(body);
}

void DeleteRequest::forEachKey(const std::function<void(const std::string&)>& f) const {
  DeleteRequestReader::forEachKey(*this, f);
}

std::vector<std::string> DeleteRequest::keys() const {
  std::vector<std::string> keys;
  keys.reserve(count_);
  forEachKey([&](const std::string& key) { keys.push_back(key); });
  return keys;
}

}  // namespace ferrobin
