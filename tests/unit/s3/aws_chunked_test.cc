// aws-chunked bodies decoded as the store reads them. The signed case is the published example of
// S3's chunked upload (a 66,560-byte object of 'a' in chunks of 64 KiB and 1 KiB, with the seed
// and chunk signatures the example gives), so the chain is checked against signatures this code
// did not make.
#include "s3/aws_chunked.h"

#include <gtest/gtest.h>

#include "support/fake_exchange.h"

namespace ferrobin {
namespace {

using testing::FakeExchange;
using testing::runTask;

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// A request whose body arrives at most `piece` bytes a read.
class DribblingExchange : public FakeExchange {
 public:
  DribblingExchange(std::string body, std::vector<HeaderField> headers, size_t piece)
      : FakeExchange("PUT", "/examplebucket/chunkObject.txt", std::move(body), std::move(headers)),
        piece_(piece) {}
  Task<Result<size_t>> readBody(std::span<char> out) override {
    return FakeExchange::readBody(out.subspan(0, std::min(out.size(), piece_)));
  }

 private:
  size_t piece_;
};

ChunkSigning exampleSigning() {
  return {.auth = {.access_key = "AKIAIOSFODNN7EXAMPLE",
                   .date = "20130524",
                   .region = "us-east-1",
                   .service = "s3",
                   .signature = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9",
                   .amz_date = "20130524T000000Z"},
          .secret = kExampleSecret};
}

std::string exampleBody() {
  return "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648"
         "\r\n" +
         std::string(65536, 'a') +
         "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497"
         "\r\n" +
         std::string(1024, 'a') +
         "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9"
         "\r\n\r\n";
}

struct Decoded {
  std::string bytes;
  bool ok = true;
  ChunkedFault fault = ChunkedFault::kNone;
};

// Reads the decoded body to its end, or to its first error.
Decoded decode(std::string body, ChunkedPayload payload, S3BodyChecks& checks,
               std::vector<HeaderField> headers = {{"x-amz-decoded-content-length", "66560"}},
               size_t piece = 1 << 20) {
  DribblingExchange request(std::move(body), std::move(headers), piece);
  AwsChunkedExchange decoded(request, payload, exampleSigning(), checks);
  Decoded out;
  runTask([&]() -> Task<void> {
    char buffer[10000];
    while (true) {
      auto n = co_await decoded.readBody(std::span<char>(buffer, sizeof buffer));
      if (!n) {
        out.ok = false;
        break;
      }
      if (*n == 0) break;
      out.bytes.append(buffer, *n);
    }
  }());
  out.fault = decoded.fault();
  return out;
}

TEST(AwsChunked, SignedChunksOfThePublishedExampleInAnyPieces) {
  for (size_t piece : {size_t{1} << 20, size_t{1000}, size_t{7}, size_t{1}}) {
    S3BodyChecks checks;
    Decoded got = decode(exampleBody(), ChunkedPayload::kSigned, checks,
                         {{"x-amz-decoded-content-length", "66560"}}, piece);
    EXPECT_TRUE(got.ok) << piece;
    EXPECT_EQ(got.bytes, std::string(66560, 'a')) << piece;
  }
}

TEST(AwsChunked, ATamperedChunkIsRefusedBeforeItsBytesAreHandedOn) {
  std::string body = exampleBody();
  body[100] = 'b';  // in the first chunk's bytes
  S3BodyChecks checks;
  Decoded got = decode(body, ChunkedPayload::kSigned, checks);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.fault, ChunkedFault::kSignature);
  EXPECT_EQ(got.bytes, "");

  // A chunk signature carried over from another chunk breaks the chain.
  body = exampleBody();
  const std::string second = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
  body.replace(body.find(second), second.size(),
               "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
  got = decode(body, ChunkedPayload::kSigned, checks);
  EXPECT_EQ(got.fault, ChunkedFault::kSignature);
  EXPECT_LE(got.bytes.size(), 65536u);  // none of the second chunk's bytes
}

TEST(AwsChunked, UnsignedChunksWithAChecksumTrailer) {
  const std::vector<HeaderField> headers{{"x-amz-decoded-content-length", "11"},
                                         {"x-amz-trailer", "x-amz-checksum-crc32"}};
  // CRC-32 of "hello world" is 0x0d4a1185.
  for (const char* trailer : {"x-amz-checksum-crc32:DUoRhQ==", "x-amz-checksum-crc32:AAAAAA=="}) {
    S3BodyChecks checks;
    const std::string body =
        "5\r\nhello\r\n6\r\n world\r\n0\r\n" + std::string(trailer) + "\r\n\r\n";
    for (size_t piece : {size_t{3}, size_t{1} << 20}) {
      Decoded got = decode(body, ChunkedPayload::kUnsignedWithTrailer, checks, headers, piece);
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.bytes, "hello world");
    }
    checks.update("hello world", 11);
    EXPECT_EQ(checks.accepts(), std::string(trailer).ends_with("DUoRhQ==")) << trailer;
  }
}

TEST(AwsChunked, MalformedBodiesAreRefused) {
  const std::vector<HeaderField> eleven{{"x-amz-decoded-content-length", "11"}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<HeaderField> headers;
    ChunkedFault fault;
  } cases[] = {
      {"size not hex", "zz\r\nhello\r\n0\r\n\r\n", eleven, ChunkedFault::kMalformed},
      {"no CRLF after the bytes", "5\r\nhelloXX0\r\n\r\n", eleven, ChunkedFault::kMalformed},
      {"ends early", "5\r\nhel", eleven, ChunkedFault::kMalformed},
      {"shorter than announced", "5\r\nhello\r\n0\r\n\r\n", eleven, ChunkedFault::kLengthDiffers},
      {"longer than announced", "c\r\nhello world!\r\n0\r\n\r\n", eleven,
       ChunkedFault::kLengthDiffers},
      {"named trailer missing",
       "b\r\nhello world\r\n0\r\n\r\n",
       {{"x-amz-decoded-content-length", "11"}, {"x-amz-trailer", "x-amz-checksum-crc32"}},
       ChunkedFault::kMalformed},
  };
  for (const auto& c : cases) {
    S3BodyChecks checks;
    Decoded got = decode(c.body, ChunkedPayload::kUnsignedWithTrailer, checks, c.headers);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.fault, c.fault) << c.name;
  }
}

}  // namespace
}  // namespace ferrobin
