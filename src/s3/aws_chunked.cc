/*
 * Turns an aws-chunked request body into plain bytes while posing as the exchange it wraps. A read
 * drains the decoded buffer and, once that is empty, alternates between parsing what was received
 * and fetching more raw bytes. The parser is a resumable state machine: it stops where input runs
 * out and picks up there after the next fetch. Signature checks share one running value, so chunks
 * and trailer must be checked in the order they arrive. A fault ends decoding and stays readable
 * after the failed read.
 */
#include "s3/aws_chunked.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/sha256.h"

namespace ferrobin {

namespace {

constexpr size_t kLongestLine = 4096;
// A signed chunk is held whole until its signature is checked: larger ones are refused.
constexpr uint64_t kLargestSignedChunk = 16 << 20;
constexpr size_t kReadSize = 256 * 1024;

std::string sha256Of(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finishHex();
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a signature matched. Lengths are compared first because it reads the same count from both sides.
bool sameSignature(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace

std::optional<ChunkedPayload> chunkedPayloadOf(std::string_view content_sha256) {
  if (content_sha256 == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return ChunkedPayload::kSigned;
  if (content_sha256 == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") {
    return ChunkedPayload::kSignedWithTrailer;
  }
  if (content_sha256 == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
    return ChunkedPayload::kUnsignedWithTrailer;
  }
  return std::nullopt;
}

// previous_signature_ is seeded from the member signing_, not from the moved-out parameter; this
// relies on signing_ being declared before it.
AwsChunkedExchange::AwsChunkedExchange(Exchange& request, ChunkedPayload payload,
                                       ChunkSigning signing, S3BodyChecks& checks)
    : Exchange(request.head(), std::string(request.peer())),
      request_(request),
      payload_(payload),
      signing_(std::move(signing)),
      checks_(checks),
      previous_signature_(signing_.auth.signature) {
  std::string_view decoded = request.header("x-amz-decoded-content-length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(decoded.data(), decoded.data() + decoded.size(), length);
  // The whole header must be a number: "12" announces 12 bytes, while "12x", an overflowing value
  // or no header leaves the length unknown, and decodeMore then skips its length checks.
  if (!decoded.empty() && ec == std::errc() && end == decoded.data() + decoded.size()) {
    decoded_length_ = length;
    head_.body_kind = BodyKind::kLength;
    head_.content_length = length;
  } else {
    head_.body_kind = BodyKind::kChunked;
    head_.content_length = 0;
  }
}

AwsChunkedExchange::~AwsChunkedExchange() = default;

Task<void> AwsChunkedExchange::send(int status, std::string content_type, std::string body) {
  co_await request_.send(status, std::move(content_type), std::move(body));
}

Task<Result<size_t>> AwsChunkedExchange::readBody(std::span<char> out) {
  // Loops because a successful decodeMore may have reached the end with nothing ready; the next
  // pass then returns 0, the end of the body.
  while (ready_at_ == ready_.size()) {
    if (state_ == State::kDone) co_return size_t{0};
    if (auto more = co_await decodeMore(); !more) co_return more.error();
  }
  const size_t n = std::min(out.size(), ready_.size() - ready_at_);
  std::memcpy(out.data(), ready_.data() + ready_at_, n);
  ready_at_ += n;
  if (ready_at_ == ready_.size()) {
    ready_.clear();
    ready_at_ = 0;
  }
  co_return n;
}

// The kept fault lets storeS3Body tell a decoding error from other failures; kDone stops further
// parsing.
Result<void> AwsChunkedExchange::fail(ChunkedFault fault, std::string message) {
  fault_ = fault;
  state_ = State::kDone;
  return makeError(ErrorKind::kBadRequest, std::move(message));
}

Task<Result<void>> AwsChunkedExchange::decodeMore() {
  std::unique_ptr<char[]> buffer;
  while (true) {
    if (auto parsed = parse(); !parsed) co_return parsed;
    if (decoded_length_ && decoded_ > *decoded_length_) {
      co_return fail(ChunkedFault::kLengthDiffers,
                     "The decoded body is longer than x-amz-decoded-content-length");
    }
    if (state_ == State::kDone) {
      if (decoded_length_ && decoded_ != *decoded_length_) {
        co_return fail(ChunkedFault::kLengthDiffers,
                       "The decoded body is shorter than x-amz-decoded-content-length");
      }
      co_return Result<void>{};
    }
    // The last bytes are handed on only once the body is whole and its trailer checked: a reader
    // that knows the length stops asking there.
    const bool last = decoded_length_ && decoded_ == *decoded_length_;
    if (ready_at_ < ready_.size() && !last) co_return Result<void>{};
    // Dropping the consumed prefix keeps raw_ down to the unfinished piece; raw_at_ must be reset
    // with it, or parsing would skip bytes.
    raw_.erase(0, raw_at_);
    raw_at_ = 0;
    if (!buffer) buffer = std::make_unique<char[]>(kReadSize);
    auto n = co_await request_.readBody(std::span<char>(buffer.get(), kReadSize));
    if (!n) co_return n.error();
    if (*n == 0) co_return fail(ChunkedFault::kMalformed, "The aws-chunked body ended early");
    raw_.append(buffer.get(), *n);
  }
}

// previous_signature_ moves on only after a match, and the next string to sign includes it, so a
// chunk that is dropped, repeated or moved breaks the chain.
bool AwsChunkedExchange::checkChunkSignature(std::string_view data, std::string_view given) {
  const SigV4Auth& auth = signing_.auth;
  const std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + auth.amz_date + "\n" + auth.scope() +
                              "\n" + previous_signature_ + "\n" + std::string(kEmptyPayloadSha256) +
                              "\n" + sha256Of(data);
  if (!sameSignature(sigV4Signature(signing_.secret, auth, to_sign), given)) return false;
  previous_signature_ = std::string(given);
  return true;
}

// Consumes as much of raw_ as it can. Success means either kDone or that more input is needed.
// raw_ is not modified here, so the views taken into it stay valid throughout.
Result<void> AwsChunkedExchange::parse() {
  const bool signed_chunks = payload_ != ChunkedPayload::kUnsignedWithTrailer;
  while (state_ != State::kDone) {
    const std::string_view rest = std::string_view(raw_).substr(raw_at_);
    if (state_ == State::kData) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_left_, rest.size()));
      if (n == 0) return {};
      (signed_chunks ? chunk_ : ready_).append(rest.data(), n);
      // Unsigned bytes count at once; signed ones count when their chunk passes its check, so
      // decoded_ matches what has been put in ready_.
      if (!signed_chunks) decoded_ += n;
      raw_at_ += n;
      chunk_left_ -= n;
      if (chunk_left_ > 0) return {};
      if (signed_chunks) {
        if (!checkChunkSignature(chunk_, chunk_signature_)) {
          return fail(ChunkedFault::kSignature, "A chunk's signature does not match");
        }
        ready_ += chunk_;
        decoded_ += chunk_.size();
        chunk_.clear();
      }
      state_ = State::kDataEnd;
      continue;
    }
    if (state_ == State::kDataEnd) {
      // The CRLF may be split across two reads, so one byte alone is not judged.
      if (rest.size() < 2) return {};
      if (rest.substr(0, 2) != "\r\n") {
        return fail(ChunkedFault::kMalformed, "A chunk does not end with CRLF");
      }
      raw_at_ += 2;
      state_ = State::kSize;
      continue;
    }
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      // Without a limit raw_ would keep growing while the CRLF does not come.
      if (rest.size() > kLongestLine) return fail(ChunkedFault::kMalformed, "A line is too long");
      return {};
    }
    const std::string_view line = rest.substr(0, end);
    raw_at_ += end + 2;
    if (state_ == State::kSize) {
      // "400;chunk-signature=ab" gives the text "400", hexadecimal for 1024 bytes. Without a ";"
      // find returns npos and the whole line is the size. A value beyond 64 bits is refused
      // through ec.
      const std::string_view size_text = line.substr(0, line.find(';'));
      uint64_t size = 0;
      auto [at, ec] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || at != size_text.data() + size_text.size()) {
        return fail(ChunkedFault::kMalformed, "A chunk size is malformed");
      }
      chunk_signature_.clear();
      if (signed_chunks) {
        constexpr std::string_view kSignature = ";chunk-signature=";
        const size_t sig = line.find(kSignature);
        if (sig == std::string_view::npos || size > kLargestSignedChunk) {
          return fail(ChunkedFault::kMalformed, "A chunk lacks its signature or is too large");
        }
        chunk_signature_ = std::string(line.substr(sig + kSignature.size()));
      }
      if (size > 0) {
        chunk_left_ = size;
        state_ = State::kData;
      } else {
        // The last chunk is signed over no data; its check also advances the chain, which the
        // trailer's signature continues.
        if (signed_chunks && !checkChunkSignature("", chunk_signature_)) {
          return fail(ChunkedFault::kSignature, "The last chunk's signature does not match");
        }
        state_ = State::kTrailer;
      }
      continue;
    }
    // A trailer line, or the empty line that ends the body.
    if (line.empty()) {
      if (payload_ == ChunkedPayload::kSignedWithTrailer && !trailer_signed_) {
        return fail(ChunkedFault::kMalformed, "The trailer lacks its signature");
      }
      const std::string_view named = request_.header("x-amz-trailer");
      // Demanding position 0 keeps a match inside a later value from counting: the named trailer
      // has to be the first line recorded.
      if (!named.empty() && trailer_canonical_.find(std::string(trimmed(named)) + ":") != 0) {
        return fail(ChunkedFault::kMalformed, "The trailer the request named did not come");
      }
      state_ = State::kDone;
      return {};
    }
    const size_t colon = line.find(':');
    // kSigned allows no trailer lines: after its last chunk just the empty line may come.
    if (colon == std::string_view::npos || payload_ == ChunkedPayload::kSigned) {
      return fail(ChunkedFault::kMalformed, "A trailer line is malformed");
    }
    std::string name(trimmed(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "x-amz-trailer-signature") {
      const SigV4Auth& auth = signing_.auth;
      // Covers the lines gathered so far; the signature line itself is not added to
      // trailer_canonical_.
      const std::string to_sign = "AWS4-HMAC-SHA256-TRAILER\n" + auth.amz_date + "\n" +
                                  auth.scope() + "\n" + previous_signature_ + "\n" +
                                  sha256Of(trailer_canonical_);
      if (!sameSignature(sigV4Signature(signing_.secret, auth, to_sign), value)) {
        return fail(ChunkedFault::kSignature, "The trailer's signature does not match");
      }
      trailer_signed_ = true;
      continue;
    }
    trailer_canonical_ += name + ":" + std::string(value) + "\n";
    if (name.rfind("x-amz-checksum-", 0) == 0) {
      // Skips the 15 characters of the prefix: "x-amz-checksum-crc32c" leaves "crc32c". The
      // expected value is set before readBody can report the end of the body.
      auto algorithm = checksumNamed(std::string_view(name).substr(15));
      if (!algorithm) return fail(ChunkedFault::kMalformed, "The trailer's checksum is unknown");
      checks_.expect(*algorithm, std::string(value));
    }
  }
  return {};
}

}  // namespace ferrobin
