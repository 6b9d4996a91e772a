/*
 * Pins down how JSON request bodies are decoded: upload options, delete requests, and the scan
 * that tells whether a first value is complete. Tables of cases feed one test body per decoder; a
 * case holds either the expected result or a part of the fault message. The two decoders differ on
 * purpose-built cases: text after the value is a fault for options but ignored for a delete
 * request, and a later null leaves an option as it was but empties the key list.
 */
#include "admission/json_reader.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

// The name becomes part of the test's name, so it must be unique within its table and hold just
// letters, digits and underscores.
struct OptionsCase {
  const char* name;
  std::string text;
  std::optional<UploadOptions> expected;  // nullopt: a fault
  std::string fault_part = "";
};
// Makes a failure print the case's name instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const OptionsCase& c) { return os << c.name; }

// The arguments are ordered by how often the tables need them, not as the fields are assigned, so
// check the position when adding a case: opts("", 2, "", "", "ab", 7) sets part 2, digest "ab" and
// marker 7.
UploadOptions opts(std::string key, int64_t part = 0, std::string id = "", std::string type = "",
                   std::string sha256 = "", int64_t marker = 0) {
  UploadOptions o;
  o.Key = std::move(key);
  o.ContentType = std::move(type);
  o.PartNumber = part;
  o.UploadId = std::move(id);
  o.Sha256 = std::move(sha256);
  o.PartNumberMarker = marker;
  return o;
}

class DecodeOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(DecodeOptions, Decodes) {
  const auto& c = GetParam();
  auto r = decodeOptions(c.text);
  if (!c.expected) {
    // ASSERT leaves the test here, since error() below needs a failed result.
    ASSERT_FALSE(r) << "decoded Key=" << r->Key;
    // Looks for a part of the message, so its other wording may change without breaking the case.
    EXPECT_NE(r.error().message.find(c.fault_part), std::string::npos) << r.error().message;
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Key, c.expected->Key);
  EXPECT_EQ(r->ContentType, c.expected->ContentType);
  EXPECT_EQ(r->PartNumber, c.expected->PartNumber);
  EXPECT_EQ(r->UploadId, c.expected->UploadId);
  EXPECT_EQ(r->Sha256, c.expected->Sha256);
  EXPECT_EQ(r->PartNumberMarker, c.expected->PartNumberMarker);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, DecodeOptions,
    ::testing::Values(
        OptionsCase{"AllFields",
                    R"({"Key":"a.txt","ContentType":"text/plain","PartNumber":3,"UploadId":"u"})",
                    opts("a.txt", 3, "u", "text/plain")},
        OptionsCase{"NullIsEmptyRecord", " null ", opts("")},
        OptionsCase{"DigestAndMarkerApartFromTheirNeighbours",
                    R"({"sha256":"ab","BodySha256":"cd","PartNumberMarker":7,"PartNumber":2})",
                    opts("", 2, "", "", "ab", 7)},
        OptionsCase{"WhiteSpaceAround", "\t\r\n {\"Key\" : \"k\"} \n", opts("k")},
        OptionsCase{"FoldedNamesAndUnknownMembers",
                    R"({"key":"a","PARTNUMBER":2,"uploadID":"u","other":{"x":[1,2,{"y":null}]}})",
                    opts("a", 2, "u")},
        OptionsCase{"KelvinSignFoldsLikeK",
                    "{\"\xe2\x84\xaa"
                    "ey\":\"k\"}",
                    opts("k")},
        OptionsCase{"FoldedNamesShareAField", "{\"ContentType\":\"x\",\"contenttype\":\"y\"}",
                    opts("", 0, "", "y")},
        OptionsCase{"LastMemberWins", R"({"Key":"a","Key":"b"})", opts("b")},
        OptionsCase{"NullLeavesField", R"({"Key":"a","Key":null})", opts("a")},
        OptionsCase{"NegativePartNumber", R"({"PartNumber":-1})", opts("", -1)},
        OptionsCase{"Int64Max", R"({"PartNumber":9223372036854775807})", opts("", INT64_MAX)},
        OptionsCase{"Int64Min", R"({"PartNumber":-9223372036854775808})", opts("", INT64_MIN)},
        OptionsCase{"Escapes", R"({"Key":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
                    opts("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
        OptionsCase{"LoneSurrogatesRepaired", R"({"Key":"\ud800x\udc00\ud800\u0041"})",
                    opts("\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
                         "A")},
        OptionsCase{"IllFormedUtf8RepairedPerByte", "{\"Key\":\"a\xe2\x82z\xff\"}",
                    opts("a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd")},
        OptionsCase{"UnknownMemberAnyValue", "{\"x\":true,\"y\":1.5e3,\"z\":\"}]\"}", opts("")}),
    [](const auto& info) { return std::string(info.param.name); });

// A number for PartNumber must be written as a plain integer: 2.0 and 1e3 are refused although
// their values are whole, and 9223372036854775808 is one more than int64 holds. In 01 the value
// ends after the 0, so the fault is about what follows a key:value pair. The last two cases fix
// the order of faults: the first wrong type is reported, but a syntax fault anywhere comes before
// it, so {"Key":5} x complains of the trailing x.
INSTANTIATE_TEST_SUITE_P(
    Faults, DecodeOptions,
    ::testing::Values(
        OptionsCase{"Empty", "", std::nullopt, "unexpected end"},
        OptionsCase{"Truncated", R"({"Key":"a")", std::nullopt, "unexpected end"},
        OptionsCase{"TrailingByte", "{} x", std::nullopt, "after top-level value"},
        OptionsCase{"TwoValues", "{}{}", std::nullopt, "after top-level value"},
        OptionsCase{"ControlInString", "{\"Key\":\"a\x01\"}", std::nullopt, "in string literal"},
        OptionsCase{"BadEscape", R"({"Key":"\x"})", std::nullopt, "escape"},
        OptionsCase{"LeadingZero", R"({"PartNumber":01})", std::nullopt, "after object key:value"},
        OptionsCase{"TrailingComma", R"({"Key":"a",})", std::nullopt, "object key"},
        OptionsCase{"BadLiteral", R"({"Key":nul})", std::nullopt, "literal null"},
        OptionsCase{"TopLevelArray", "[]", std::nullopt, "array"},
        OptionsCase{"TopLevelString", "\"a\"", std::nullopt, "string"},
        OptionsCase{"TopLevelNumber", "5", std::nullopt, "number"},
        OptionsCase{"TopLevelBool", "true", std::nullopt, "boolean"},
        OptionsCase{"PartNumberFraction", R"({"PartNumber":2.0})", std::nullopt, "PartNumber"},
        OptionsCase{"PartNumberExponent", R"({"PartNumber":1e3})", std::nullopt, "PartNumber"},
        OptionsCase{"PartNumberString", R"({"PartNumber":"2"})", std::nullopt, "PartNumber"},
        OptionsCase{"PartNumberOverflow", R"({"PartNumber":9223372036854775808})", std::nullopt,
                    "9223372036854775808"},
        OptionsCase{"KeyNumber", R"({"Key":5})", std::nullopt, "UploadOptions.Key"},
        OptionsCase{"KeyObject", R"({"Key":{}})", std::nullopt, "object"},
        OptionsCase{"FirstTypeFaultReported", R"({"Key":5,"UploadId":true})", std::nullopt,
                    "UploadOptions.Key"},
        OptionsCase{"SyntaxCheckedBeforeFields", R"({"Key":5} x)", std::nullopt,
                    "after top-level value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeOptions, NestingLimit) {
  // The object itself is one level, so 9999 arrays inside it reach a depth of 10000, which is
  // still accepted; one more array makes 10001 and is refused.
  std::string ok = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_TRUE(decodeOptions(ok));
  std::string deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  auto r = decodeOptions(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("depth"), std::string::npos);
  // Far deeper input must not exhaust the stack.
  EXPECT_FALSE(decodeOptions(std::string(1 << 20, '[')));
}

struct DeleteCase {
  const char* name;
  std::string body;
  // nullopt means a fault is expected, whereas an empty list means success with no keys.
  std::optional<std::vector<std::string>> keys;
  std::string fault = "";
};
std::ostream& operator<<(std::ostream& os, const DeleteCase& c) { return os << c.name; }

class DecodeDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DecodeDelete, Decodes) {
  auto r = decodeDeleteRequest(GetParam().body);
  if (!GetParam().keys) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(GetParam().fault), std::string::npos) << r.error().message;
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  // keys() and size() are checked separately because callers may use either, and the two must
  // agree.
  EXPECT_EQ(r->keys(), *GetParam().keys);
  EXPECT_EQ(r->size(), GetParam().keys->size());
}

using Keys = std::vector<std::string>;
// The long s (c5 bf) folds to s, so it too spells "keys". The last member wins even when it is
// null, which empties the list. A null list or a null body means no keys, but a null inside the
// list is a fault. Input that stops in the middle of a value, even within a literal such as "nu",
// gives "unexpected EOF"; blank input has no value to begin with and gives "EOF".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeDelete,
    ::testing::Values(
        DeleteCase{"Keys", R"({"keys":["a.txt","b"]})", Keys{"a.txt", "b"}},
        DeleteCase{"FoldedName", R"({"KEYS":["a"]})", Keys{"a"}},
        DeleteCase{"LongSFoldsLikeS", "{\"key\xc5\xbf\":[\"a\"]}", Keys{"a"}},
        DeleteCase{"LastWins", R"({"keys":["a"],"Keys":["b"]})", Keys{"b"}},
        DeleteCase{"LastNullEmpties", R"({"keys":["a.txt"],"Keys":null})", Keys{}},
        DeleteCase{"NullThenKeys", R"({"keys":null,"keys":["a"]})", Keys{"a"}},
        DeleteCase{"RestIgnored", "{\"keys\":[\"a\"]} garbage {", Keys{"a"}},
        DeleteCase{"NullBody", "null", Keys{}}, DeleteCase{"EmptyObject", "{}", Keys{}},
        DeleteCase{"Empty", "", std::nullopt, "EOF"},
        DeleteCase{"Blank", " \n\t", std::nullopt, "EOF"},
        DeleteCase{"EndsInside", R"({"keys":["a")", std::nullopt, "unexpected EOF"},
        DeleteCase{"EndsInsideLiteral", "nu", std::nullopt, "unexpected EOF"},
        DeleteCase{"Malformed", R"({"keys":[a]})", std::nullopt, "invalid character 'a'"},
        DeleteCase{"NumberElement", R"({"keys":["a.txt",5]})", std::nullopt, "DeleteRequest.keys"},
        DeleteCase{"NullElement", R"({"keys":["a.txt",null]})", std::nullopt, "DeleteRequest.keys"},
        DeleteCase{"StringForKeys", R"({"keys":"a"})", std::nullopt, "DeleteRequest.keys"},
        DeleteCase{"TopLevelArray", R"(["a"])", std::nullopt, "array"}),
    [](const auto& info) { return std::string(info.param.name); });

// Incomplete means that more bytes could still finish the value, as with a string cut short; in
// "{]" no further input could help, so it is a fault at once. Bytes after a complete value do not
// matter.
TEST(ScanFirstValue, States) {
  EXPECT_EQ(scanFirstValue("{\"keys\":[]} tail"), StreamValueState::kComplete);
  EXPECT_EQ(scanFirstValue("{\"keys\":[\"a"), StreamValueState::kIncomplete);
  EXPECT_EQ(scanFirstValue("{]"), StreamValueState::kFault);
}

}  // namespace
}  // namespace ferrobin
