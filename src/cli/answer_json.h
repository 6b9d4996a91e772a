#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrobin::cli {

// A parsed JSON value of a server answer: just enough of JSON to read the envelopes back.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // string value, or the literal of a number or boolean
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  const JsonValue* member(const std::string& name) const {
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
  }
};

// Parses one JSON value (nesting bounded); nullopt when the text is not JSON.
std::optional<JsonValue> parseAnswer(std::string_view text);

}  // namespace ferrobin::cli
