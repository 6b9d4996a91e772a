#pragma once

// Small text helpers shared by the HTTP front, the JSON reader and the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrobin {

// The value of a hexadecimal digit (either case), or -1.
int hexValue(char c);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool iequals(std::string_view a, std::string_view b);

// The text without the blanks (spaces and tabs) at either end.
std::string_view trimBlanks(std::string_view s);

// A decimal integer with an optional leading "-" and nothing else, within the signed 64-bit
// range; nothing otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

// The text with & < > " ' written as references, fit for HTML and XML text and attributes.
std::string markupEscape(std::string_view s);

}  // namespace ferrobin
