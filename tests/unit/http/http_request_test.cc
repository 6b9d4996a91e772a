/*
 * Follows a request from raw bytes to its parts: findHeadEnd locates the end of the head,
 * parseRequestHead turns the head into fields or a refusal with a status, and ChunkedDecoder
 * unpacks a chunked body. The scanning and decoding tests cut their input at many places, because
 * a socket may deliver bytes split anywhere. findHeadEnd also accepts bare line feeds that the
 * parser refuses, so such a head is still found complete and can be answered with 400.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

struct HeadCase {
  const char* name;
  std::string head;
  int refusal;  // 0 when accepted
};
std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.name; }

class ParseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ParseHead, AcceptsOrRefuses) {
  RequestHead head;
  HeadRefusal refusal{0, ""};
  bool ok = parseRequestHead(GetParam().head, head, refusal);
  // Acceptance and status fold into one number, so a case that expects 400 fails both when the
  // head is accepted and when it is refused with another status.
  EXPECT_EQ(ok ? 0 : refusal.status, GetParam().refusal) << refusal.reason;
}

// Refusals are 400 except for an unsupported major version (505) and an unknown expectation (417).
// Repeated Content-Length lines pass only when equal: 2 and 2 name one body end, while 1 and 2
// would let two readers disagree on where the next request starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHead,
    ::testing::Values(
        HeadCase{"Simple", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        // A bare LF ends no line: a front splitting on CRLF alone would read other headers.
        HeadCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
        HeadCase{"BareLineFeedInAHeader", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400},
        HeadCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", 0},
        HeadCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400},
        HeadCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        HeadCase{"GzipTransferEncoding",
                 "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        HeadCase{"ChunkedNotLast",
                 "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                 400},
        HeadCase{"TwoTransferEncodings",
                 "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n",
                 400},
        HeadCase{"BadContentLength", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                 400},
        HeadCase{"ConflictingContentLength",
                 "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                 400},
        HeadCase{"RepeatedEqualContentLength",
                 "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", 0},
        HeadCase{"FoldedHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400},
        HeadCase{"NoColon", "GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", 400},
        HeadCase{"BadHeaderName", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n", 400},
        HeadCase{"ControlInValue",
                 "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01"
                 "b\r\n\r\n",
                 400},
        HeadCase{"BadVersion", "GET / HTTQ/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"Http2Version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        HeadCase{"BadPathEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"NoTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"UnknownExpectation",
                 "PUT / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\nContent-Length: 1\r\n\r\n", 417},
        HeadCase{"Garbage", "\x16\x03\x01\r\n\r\n", 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseHead, SplitsTargetAndReadsFraming) {
  RequestHead h;
  HeadRefusal r;
  ASSERT_TRUE(parseRequestHead(
      "PUT /up%6Coad?a=%20b&c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: "
      "100-Continue\r\nX-Long:   padded value  \r\n\r\n",
      h, r));
  // The path is decoded, %6C becoming "l", but the query keeps its escapes: decoding it here would
  // make an escaped "&" look like a separator.
  EXPECT_EQ(h.path, "/upload");
  EXPECT_EQ(h.raw_query, "a=%20b&c");
  EXPECT_EQ(h.body_kind, BodyKind::kLength);
  EXPECT_EQ(h.content_length, 10u);
  EXPECT_TRUE(h.expect_continue);
  // No Connection header was sent, so this is the default for HTTP/1.1.
  EXPECT_TRUE(h.keep_alive);
  EXPECT_EQ(h.header("x-long"), "padded value");

  // The same h is parsed into again, so nothing may linger from the previous head. An absolute
  // target loses its scheme and host, leaving only path and query.
  ASSERT_TRUE(parseRequestHead(
      "GET http://host:1/health?x=1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", h, r));
  EXPECT_EQ(h.path, "/health");
  EXPECT_EQ(h.raw_query, "x=1");
  EXPECT_TRUE(h.keep_alive);
  // Without a Connection header HTTP/1.0 closes; a keep_alive left over from the parse before
  // would still be true.
  ASSERT_TRUE(parseRequestHead("GET / HTTP/1.0\r\n\r\n", h, r));
  EXPECT_FALSE(h.keep_alive);
  // Connection is a list, so "close" must be found behind another option.
  ASSERT_TRUE(
      parseRequestHead("GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, close\r\n\r\n", h, r));
  EXPECT_FALSE(h.keep_alive);
  ASSERT_TRUE(
      parseRequestHead("PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \tChunked\r\n\r\n", h, r));
  EXPECT_EQ(h.body_kind, BodyKind::kChunked);
}

TEST(ParseHead, LongHeaderLinesWithinTheLimit) {
  // Single header lines far beyond 64 KiB are within the 1 MiB head limit.
  std::string value(200 * 1024, 'v');
  RequestHead h;
  HeadRefusal r;
  ASSERT_TRUE(parseRequestHead(
      "GET /?" + value + " HTTP/1.1\r\nHost: x\r\nX-Big: " + value + "\r\n\r\n", h, r));
  // Two values of 204800 bytes make a head of about 400 KiB; comparing sizes shows that neither
  // was cut.
  EXPECT_EQ(h.header("X-Big").size(), value.size());
  EXPECT_EQ(h.raw_query.size(), value.size());
}

TEST(FindHeadEnd, AcrossReads) {
  std::string s = "GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY";
  // The result is the offset just past the blank line, where the body begins; 0 means that the end
  // has not arrived.
  EXPECT_EQ(findHeadEnd(s, 0), s.size() - 4);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r", 0), 0u);
  std::string partial = "GET / HTTP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(findHeadEnd(partial, 0), 0u);
  partial += "\r\n";
  // The scan resumes where the old data stopped, yet the closing "\r\n\r\n" began two bytes
  // earlier, so the search has to look back before the given offset.
  EXPECT_EQ(findHeadEnd(partial, partial.size() - 2), partial.size());
  EXPECT_EQ(findHeadEnd("a\n\n", 0), 3u);
}

// The connection scans what it has, remembers how far, and scans again when more arrives: the
// end must be found wherever the head was cut, "\r\n\r" + "\n" included.
TEST(FindHeadEnd, EveryCutOfTheHead) {
  for (std::string head : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\nHost: x\n\n",
                           "GET / HTTP/1.1\r\nHost: x\n\r\n"}) {
    std::string wire = head + "BODY";
    // Cuts inside "BODY" are included: there the first scan already holds the whole head and must
    // not count the body bytes.
    for (size_t cut = 1; cut < wire.size(); ++cut) {
      size_t scanned = 0, end = 0;
      for (size_t have : {cut, wire.size()}) {
        end = findHeadEnd(std::string_view(wire).substr(0, have), scanned);
        if (end) break;
        scanned = have;
      }
      EXPECT_EQ(end, head.size()) << "cut after " << cut << " bytes of " << head;
    }
  }
}

TEST(ChunkedDecoder, DecodesAcrossPiecesAndSkipsTrailers) {
  // The sizes 5 and 6 yield the 11 bytes of "hello world"; the extension and the trailer are
  // consumed without output.
  std::string wire = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  ChunkedDecoder d;
  std::string out;
  char buf[3];
  size_t pos = 0;
  while (!d.done()) {
    // Feed one byte at a time to cross every boundary.
    auto step = d.decode(std::string_view(wire).substr(pos, 1), std::span<char>(buf, 3));
    ASSERT_FALSE(step.failed);
    out.append(buf, step.produced);
    pos += step.consumed;
    // Past the end each piece would be empty, and a decoder that never reports done would loop
    // forever.
    ASSERT_LT(pos, wire.size());
  }
  EXPECT_EQ(out, "hello world");
  // Bytes behind the body stay unconsumed, as they belong to the next request on the connection.
  EXPECT_EQ(wire.substr(pos), "NEXT");
}

TEST(ChunkedDecoder, RefusesMalformedCoding) {
  // In order: a size that is not hexadecimal, chunk data not followed by CRLF, an empty size line,
  // and a size too long to accept.
  for (std::string wire : {"z\r\n", "5\r\nhelloXX", "\r\n", "11111111111111111\r\n"}) {
    ChunkedDecoder d;
    char buf[64];
    EXPECT_TRUE(d.decode(wire, std::span<char>(buf, 64)).failed) << wire;
  }
}

}  // namespace
}  // namespace ferrobin
