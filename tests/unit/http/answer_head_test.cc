/*
 * Checks an HTTP answer head byte for byte. Each case gives a status, body size and protocol
 * version, answerFraming turns size and version into a framing, and appendAnswerHead writes the
 * head behind text already in the buffer. Because the whole string is compared, header order and
 * line endings count as much as the values.
 */
#include "http/answer_head.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

struct HeadCase {
  std::string name;
  int status;
  size_t body_size;
  int version_minor;
  bool close;
  std::string content_type;
  std::string want;
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.name; }

class AnswerHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(AnswerHeadTest, Builds) {
  const HeadCase& c = GetParam();
  std::vector<HeaderField> extra{{"Location", "/upload"}};
  // Text already in the buffer must survive: a head that cleared or overwrote it would lose
  // "kept|".
  std::string out = "kept|";
  appendAnswerHead(out, AnswerHead{.status = c.status,
                                   .headers = c.status == 301 ? &extra : nullptr,
                                   .content_type = c.content_type,
                                   .date = "Wed, 16 Dec 2026 17:10:13 GMT",
                                   .framing = answerFraming(c.body_size, c.version_minor),
                                   .body_size = c.body_size,
                                   .close = c.close,
                                   .http10 = c.version_minor == 0});
  EXPECT_EQ(out, "kept|" + c.want);
}

// Must stay equal to the date passed in the test body, since it is part of the compared bytes.
const std::string kDate = "Date: Wed, 16 Dec 2026 17:10:13 GMT\r\n";

// The two sizes 2048 and 2049 mark the framing limit: at minor version 1 the first gets a
// Content-Length, the second is chunked. At minor version 0, 2049 bytes get neither header, so
// only closing the connection ends the body. An open connection is announced just for minor
// version 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerHeadTest,
    ::testing::Values(HeadCase{"SmallJson", 200, 15, 1, false, "application/json",
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + kDate +
                                   "Content-Length: 15\r\n\r\n"},
                      HeadCase{"LargeIsChunked", 200, 2049, 1, false, "text/plain",
                               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kDate +
                                   "Transfer-Encoding: chunked\r\n\r\n"},
                      HeadCase{"LargeHttp10IsUnframedAndCloses", 200, 2049, 0, true, "",
                               "HTTP/1.1 200 OK\r\n" + kDate + "Connection: close\r\n\r\n"},
                      HeadCase{"Http10KeepAlive", 404, 0, 0, false, "",
                               "HTTP/1.1 404 Not Found\r\n" + kDate +
                                   "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
                      HeadCase{"ExtraHeadersFirst", 301, 0, 1, true, "",
                               "HTTP/1.1 301 Moved Permanently\r\nLocation: /upload\r\n" + kDate +
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n"},
                      HeadCase{"UnknownStatus", 599, 2048, 1, false, "",
                               "HTTP/1.1 599 status code 599\r\n" + kDate +
                                   "Content-Length: 2048\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrobin
