/*
 * Checks the JSON encoder from single strings up to nested values. The string cases pass through
 * appendJsonString, which adds the quotes and escapes; the others build JsonObject and JsonArray
 * values and compare the exact text from encodeJson, so member order and the absence of blanks
 * count too.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  std::string encoded;
};
std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.name; }

class JsonStringEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapes, Encodes) {
  std::string out;
  appendJsonString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().encoded);
}

// Malformed UTF-8 gives one U+FFFD for each byte that fits no character: the cut-off pair e2 82
// gives two, the encoded surrogate ed a0 80 three. A U+FFFD already in the input passes through as
// its own bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringEscapes,
    ::testing::Values(
        EscapeCase{"Plain", "a/b'c\x7f", "\"a/b'c\x7f\""},
        EscapeCase{"QuoteAndBackslash", "C:\\x \"y\"", "\"C:\\\\x \\\"y\\\"\""},
        EscapeCase{"ShortControlEscapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        EscapeCase{"OtherControls", std::string("\x00\x1b\x1f", 3), "\"\\u0000\\u001b\\u001f\""},
        EscapeCase{"HtmlCharacters", "<a>&", "\"\\u003ca\\u003e\\u0026\""},
        EscapeCase{"LineAndParagraphSeparators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        EscapeCase{"WellFormedNonAscii", "caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80",
                   "\"caf\xc3\xa9 \xef\xbf\xbd \xf0\x9f\x98\x80\""},
        EscapeCase{"StrayContinuation", "a\x80z", "\"a\\ufffdz\""},
        EscapeCase{"CutOffSequence", "\xe2\x82", "\"\\ufffd\\ufffd\""},
        EscapeCase{"Overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeJson, OrdersMembersByKeyBytesWithoutWhiteSpace) {
  JsonObject data{{"size", 5}, {"key", "a.txt"}};
  JsonObject envelope{{"data", Json(std::move(data))}, {"code", 200}};
  EXPECT_EQ(encodeJson(Json(std::move(envelope))),
            "{\"code\":200,\"data\":{\"key\":\"a.txt\",\"size\":5}}");
  // "a" sorts before "ab" as its prefix, and the accented key comes last because its first byte,
  // 0xc3, is above 'b'; compared as signed characters it would come first.
  JsonObject prefixes{{"ab", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"b", -4}};
  EXPECT_EQ(encodeJson(Json(std::move(prefixes))), "{\"a\":2,\"ab\":1,\"b\":-4,\"\xc3\xa9\":3}");
}

TEST(EncodeJson, EmptyContainersAndIntegers) {
  // INT64_MIN has no positive counterpart in 64 bits, so negating it before writing the digits
  // would overflow.
  JsonObject o{{"deleted", JsonArray{}}, {"failed", JsonArray{}}, {"n", INT64_MIN}};
  EXPECT_EQ(encodeJson(Json(std::move(o))),
            "{\"deleted\":[],\"failed\":[],\"n\":-9223372036854775808}");
  EXPECT_EQ(encodeJson(Json(JsonObject{})), "{}");
}

TEST(EncodeJson, BooleansStayApartFromTexts) {
  // A string literal converts to bool more readily than to std::string, so "true" must be caught
  // as text explicitly.
  JsonObject o{{"t", true}, {"f", false}, {"s", "true"}};
  EXPECT_EQ(encodeJson(Json(std::move(o))), "{\"f\":false,\"s\":\"true\",\"t\":true}");
}

}  // namespace
}  // namespace ferrobin
