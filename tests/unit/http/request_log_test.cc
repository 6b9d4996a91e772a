#include "http/request_log.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

using std::chrono::nanoseconds;

struct LatencyCase {
  int64_t ns;
  std::string text;
};
std::ostream& operator<<(std::ostream& os, const LatencyCase& c) { return os << c.ns; }

class FormatLatency : public ::testing::TestWithParam<LatencyCase> {};
TEST_P(FormatLatency, Formats) {
  EXPECT_EQ(formatLatency(nanoseconds(GetParam().ns)), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLatency,
    ::testing::Values(LatencyCase{0, "0s"}, LatencyCase{850, "850ns"},
                      LatencyCase{12'500, "12.5\xc2\xb5s"},
                      LatencyCase{999'999, "999.999\xc2\xb5s"}, LatencyCase{1'000'000, "1ms"},
                      LatencyCase{1'234'567, "1.23ms"}, LatencyCase{1'000'001, "1ms"},
                      LatencyCase{2'567'000'000, "2.56s"}, LatencyCase{2'500'000'000, "2.5s"},
                      LatencyCase{60'000'000'000, "1m0s"}, LatencyCase{75'300'000'000, "1m10s"},
                      LatencyCase{3'610'000'000'000, "1h0m10s"},
                      LatencyCase{3'615'900'000'000, "1h0m10s"}));

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};
std::ostream& operator<<(std::ostream& os, const QuoteCase& c) { return os << c.name; }

class QuoteLogText : public ::testing::TestWithParam<QuoteCase> {};
TEST_P(QuoteLogText, Quotes) { EXPECT_EQ(quoteLogText(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteLogText,
    ::testing::Values(
        QuoteCase{"Plain", "/upload?a=b", "\"/upload?a=b\""},
        QuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"Controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuoteCase{"OtherAsciiControls", std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        QuoteCase{"InvalidUtf8", "a\xff\xe2\x82", "\"a\\xff\\xe2\\x82\""},
        QuoteCase{"PrintableNonAscii", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        QuoteCase{"NoBreakSpace",
                  "a\xc2\xa0"
                  "b",
                  "\"a\\u00a0b\""},
        QuoteCase{"LineSeparator", "\xe2\x80\xa8", "\"\\u2028\""},
        QuoteCase{"AstralNotPrintable", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        QuoteCase{"AstralPrintable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatRequestLogLine, PiecesWidthsAndErrorTail) {
  RequestLogEntry e;
  e.end = 0;
  e.status = 404;
  e.latency = nanoseconds(12'500);
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/a\"b";
  e.raw_query = "x=%20";
  std::string line = formatRequestLogLine(e, false);
  std::string expected_tail =
      " | 404 |   12.5\xc2\xb5s |       127.0.0.1 | GET      \"/a\\\"b?x=%20\"\n";
  EXPECT_EQ(line.substr(0, 11), "[ferrobin] ");
  EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);

  std::vector<std::string> errors = {"write tcp: broken pipe", "second"};
  e.errors = &errors;
  line = formatRequestLogLine(e, false);
  EXPECT_NE(line.find("\"\nError #01: write tcp: broken pipe\nError #02: second\n"),
            std::string::npos);

  std::string colored = formatRequestLogLine(e, true);
  EXPECT_NE(colored.find("|\x1b[90;43m 404 \x1b[0m|\x1b[90;47m   12.5\xc2\xb5s \x1b[0m|"),
            std::string::npos)
      << colored;
  EXPECT_NE(colored.find("|\x1b[97;44m GET     \x1b[0m "), std::string::npos) << colored;
}

// Path and query are quoted as the one text "path?query", also when a UTF-8 sequence is cut at
// the boundary or escapes sit on either side of it.
TEST(FormatRequestLogLine, TargetQuotedAsOneText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/caf\xc3", "\xa9=1"},    // a character cut in two by the "?"
      {"/\xe2\x80", "\xa8"},     // and a longer one
      {"/\u00e9\n", "\t\"q\""},  // escapes next to the boundary
      {"/plain", ""},
  };
  for (const auto& [path, query] : cases) {
    RequestLogEntry e;
    e.status = 200;
    e.client = "127.0.0.1";
    e.method = "GET";
    e.path = path;
    e.raw_query = query;
    std::string line = formatRequestLogLine(e, false);
    std::string joined = query.empty() ? path : path + "?" + query;
    std::string expected = quoteLogText(joined) + "\n";
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected) << joined;
  }
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

// Path and query beyond 8 KiB are cut (never inside a character) and counted in a marker.
TEST(FormatRequestLogLine, LongTargetsAreCutWithACount) {
  struct Row {
    std::string path, query, logged, marker;
  };
  const std::string q(1 << 20, 'q');
  const std::string p(9000, 'p');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Row> rows = {
      {"/upload", q, "/upload?" + q.substr(0, 8192 - 8),
       "\u2026[+" + std::to_string((1 << 20) - 8184) + " bytes]"},
      {p, "x=1", p.substr(0, 8192), "\u2026[+" + std::to_string(9000 - 8192 + 4) + " bytes]"},
      {"/" + std::string(8189, 'a') + euro, "", "/" + std::string(8189, 'a'), "\u2026[+3 bytes]"},
      {"/upload", std::string(8184, 'k'), "/upload?" + std::string(8184, 'k'), ""},
  };
  for (const auto& row : rows) {
    RequestLogEntry e;
    e.method = "PUT";
    e.client = "127.0.0.1";
    e.path = row.path;
    e.raw_query = row.query;
    std::string line = formatRequestLogLine(e, false);
    std::string want = "\"" + row.logged + "\"" + row.marker + "\n";
    ASSERT_GE(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want) << row.path.size();
    EXPECT_LT(line.size(), 8192u + 200u);
  }
}

}  // namespace
}  // namespace ferrobin
