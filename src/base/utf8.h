#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrobin {

// Length of the well-formed UTF-8 character that starts at s[i] (1 to 4), or 0 when no
// well-formed character starts there: a stray continuation byte, a byte that starts no sequence,
// a cut-off sequence, an overlong form, an encoded surrogate or a value above U+10FFFF.
size_t utf8CharLength(std::string_view s, size_t i);

// The code point of the well-formed character of `length` bytes at s[i].
char32_t utf8Decode(std::string_view s, size_t i, size_t length);

// Appends the UTF-8 form of a code point (surrogates and values above U+10FFFF become U+FFFD).
void utf8Append(std::string& out, char32_t c);

// Decodes the four hex digits of a JSON "\u" escape starting at s[i] (just past the "u"),
// together with a following "\uXXXX" low surrogate when the first is a high one, and appends the
// character as UTF-8 (a lone surrogate as U+FFFD). Returns the bytes consumed, or 0 when the four
// digits are not hex.
size_t appendJsonUnicodeEscape(std::string_view s, size_t i, std::string& out);

// The system's reason for an errno value, in lower case as our messages write it.
std::string errnoText(int err);

}  // namespace ferrobin
