#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ferrobin {

class Json;
using JsonArray = std::vector<Json>;
// Members in any order: the writer puts them in ascending byte order of their keys.
using JsonObject = std::vector<std::pair<std::string, Json>>;

// A JSON answer value: text, signed 64-bit integer, true or false, object or array.
class Json {
 public:
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(int64_t n) : v_(n) {}
  Json(int n) : v_(static_cast<int64_t>(n)) {}
  Json(bool b) : v_(b) {}
  Json(JsonObject o) : v_(std::move(o)) {}
  Json(JsonArray a) : v_(std::move(a)) {}

  const auto& variant() const { return v_; }

 private:
  std::variant<std::string, int64_t, bool, JsonObject, JsonArray> v_;
};

// Encodes without white space and without a trailing newline; see appendJsonString for texts.
std::string encodeJson(const Json& value);

// Appends a JSON string: quote and backslash escaped; \b \f \n \r \t; other bytes below 0x20 and
// < > & as \u00XX; U+2028 and U+2029 as \u2028 and \u2029; each byte where no well-formed UTF-8
// character starts as \ufffd; everything else unchanged.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace ferrobin
