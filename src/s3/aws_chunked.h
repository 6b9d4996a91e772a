#pragma once

// Bodies in S3's aws-chunked encoding ("x-amz-content-sha256: STREAMING-..."): each chunk "<hex
// size>[;chunk-signature=<sig>]\r\n<bytes>\r\n", a last chunk of size 0, then trailer lines (a
// checksum, and its signature when the chunks are signed) and an empty line. A signed chunk's
// signature chains from the one before it (the request's own signature first) and is checked
// before any of its bytes are handed on; a chunk is held whole for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "s3/s3_checksum.h"
#include "s3/sigv4.h"

namespace ferrobin {

// The x-amz-content-sha256 values of aws-chunked bodies.
enum class ChunkedPayload { kSigned, kSignedWithTrailer, kUnsignedWithTrailer };
std::optional<ChunkedPayload> chunkedPayloadOf(std::string_view content_sha256);

// Why an aws-chunked body was refused.
enum class ChunkedFault {
  kNone,
  kMalformed,     // framing, sizes or trailers not as the encoding has them
  kSignature,     // a chunk's or the trailer's signature is not the one expected
  kLengthDiffers  // the decoded bytes are not x-amz-decoded-content-length
};

// What checking the chunks' signatures takes: the request's signature (the chain's seed), what it
// claims (date and scope), and the secret it was made with.
struct ChunkSigning {
  SigV4Auth auth;
  std::string secret;
};

// The request's body decoded, as the store reads it: an exchange standing for the request, whose
// body is the decoded bytes and whose announced length is x-amz-decoded-content-length. Answers go
// to the request's own exchange. A trailer's checksum is handed to `checks` as the one expected.
class AwsChunkedExchange final : public Exchange {
 public:
  AwsChunkedExchange(Exchange& request, ChunkedPayload payload, ChunkSigning signing,
                     S3BodyChecks& checks);
  ~AwsChunkedExchange() override;

  Task<Result<size_t>> readBody(std::span<char> out) override;
  Task<void> send(int status, std::string content_type, std::string body) override;

  ChunkedFault fault() const { return fault_; }

 private:
  // Reads and decodes until bytes are ready to hand on or the body ended; an error on a fault.
  Task<Result<void>> decodeMore();
  Result<void> parse();
  Result<void> fail(ChunkedFault fault, std::string message);
  bool checkChunkSignature(std::string_view data, std::string_view given);

  Exchange& request_;
  ChunkedPayload payload_;
  ChunkSigning signing_;
  S3BodyChecks& checks_;
  std::optional<uint64_t> decoded_length_;
  std::string previous_signature_;
  std::string raw_;    // read from the request, not yet parsed
  size_t raw_at_ = 0;  // parsed up to here
  std::string ready_;  // decoded bytes to hand on
  size_t ready_at_ = 0;
  uint64_t chunk_left_ = 0;  // bytes of the current chunk still to come
  std::string chunk_signature_;
  std::string chunk_;  // a signed chunk, held until its signature is checked
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone } state_ = State::kSize;
  std::string trailer_canonical_;  // "name:value\n" of each trailer line, for its signature
  bool trailer_signed_ = false;
  uint64_t decoded_ = 0;
  ChunkedFault fault_ = ChunkedFault::kNone;
};

}  // namespace ferrobin
