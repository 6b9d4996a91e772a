/*
 * Checks query parsing by looking up one name per case. An absent name gives nullopt, while a name
 * without "=" gives an empty string. A malformed piece is dropped alone, but too many pieces
 * discard the whole query.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

struct QueryCase {
  const char* name;
  std::string raw;
  std::string param;
  std::optional<std::string> value;
};
std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.name; }

class ParseQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, Reads) {
  auto q = QueryParams::parse(GetParam().raw);
  auto v = q.get(GetParam().param);
  // Presence is compared first, so the expected value is dereferenced only when it exists.
  ASSERT_EQ(v.has_value(), GetParam().value.has_value());
  if (v) {
    EXPECT_EQ(std::string(*v), *GetParam().value);
  }
}

// Builds n pieces from n - 1 separators, all empty but the first. Empty pieces are skipped as
// parameters yet still count: 10000 parse, and with 10001 even "options" is gone.
std::string manyPieces(size_t n) {
  std::string s = "options=x";
  for (size_t i = 1; i < n; ++i) s += "&";
  return s;
}

// A dropped piece does not claim its name: "a=%zz&a=2" gives "2", whereas "a=1&a=2" gives "1". A
// semicolon separates nothing, so "a=1;b=2" is one piece and is lost whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQuery,
    ::testing::Values(QueryCase{"Plain", "a=1&b=2", "b", "2"},
                      QueryCase{"PlusIsBlank", "a=x+y", "a", "x y"},
                      QueryCase{"PercentEscapeEitherCase", "a=%2b%2F%41", "a", "+/A"},
                      QueryCase{"BadEscapeDropsPiece", "a=%zz&a=2", "a", "2"},
                      QueryCase{"CutEscapeDropsPiece", "a=%2", "a", std::nullopt},
                      QueryCase{"SemicolonDropsPiece", "a=1;b=2", "a", std::nullopt},
                      QueryCase{"FirstKeptWins", "a=1&a=2", "a", "1"},
                      QueryCase{"NoEqualsIsEmptyValue", "flag&x=1", "flag", ""},
                      QueryCase{"EmptyPiecesSkipped", "&&a=1&&", "a", "1"},
                      QueryCase{"NamesExact", "A=1", "a", std::nullopt},
                      QueryCase{"EscapedName", "%61=1", "a", "1"},
                      QueryCase{"InvalidUtf8Passes", "a=%ff%fe", "a", "\xff\xfe"},
                      QueryCase{"ValueHoldsEquals", "a=b=c", "a", "b=c"},
                      QueryCase{"TenThousandPiecesParse", manyPieces(10000), "options", "x"},
                      QueryCase{"MorePiecesParseNothing", manyPieces(10001), "options",
                                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrobin
