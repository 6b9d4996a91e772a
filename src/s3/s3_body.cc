/*
 * Takes a request body to the store with its integrity checks attached, and turns a failure into
 * an S3 error. The checks are settled from the headers before the body is read, the bytes pass
 * through the chunk decoder when the body is framed, and a failure is then sorted by cause. After
 * an empty result the caller must not answer again.
 */
#include "s3/s3_body.h"

#include "base/percent.h"
#include "s3/aws_chunked.h"

namespace ferrobin {

namespace {

// The lowercase hex MD5 a Content-MD5 header gives (base64 of 16 bytes); none when malformed.
std::optional<std::string> contentMd5Hex(std::string_view header) {
  const std::string raw = base64Decode(header).value_or("");
  if (raw.size() != 16) return std::nullopt;
  return lowerHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool isHexSha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

Task<std::optional<S3Stored>> storeS3Body(S3Call& call, BodyTarget to,
                                          std::optional<ChecksumAlgorithm> algorithm) {
  Exchange& ex = call.ex;
  const std::string payload(ex.header("x-amz-content-sha256"));
  const auto chunked = chunkedPayloadOf(payload);
  // An unknown STREAMING- value must stop here: stored as a plain body, its framing would end up
  // in the file. The secret must be present because it is dereferenced for the decoder below.
  if (payload.rfind("STREAMING-", 0) == 0 && (!chunked || call.auth.presigned || !call.secret)) {
    co_await call.fail(501, "NotImplemented",
                       "A header you provided implies functionality that is not implemented");
    co_return std::nullopt;
  }
  // Values that are not 64 lowercase hex digits, such as UNSIGNED-PAYLOAD, set no expected hash.
  if (isHexSha256(payload)) to.sha256 = payload;
  // Kept beside `to`, which is moved into the store, for the comparison after a mismatch.
  std::string md5_expected;
  if (std::string_view content_md5 = ex.header("content-md5"); !content_md5.empty()) {
    auto hex = contentMd5Hex(content_md5);
    if (!hex) {
      co_await call.fail(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
      co_return std::nullopt;
    }
    md5_expected = *hex;
    to.md5_expected = md5_expected;
  }
  auto checks = S3BodyChecks::fromHeaders(ex);
  if (!checks) {
    co_await call.fail(400, "InvalidRequest", checks.error().message);
    co_return std::nullopt;
  }
  for (const char* name : {"x-amz-sdk-checksum-algorithm", "x-amz-checksum-algorithm"}) {
    if (auto named = checksumNamed(ex.header(name))) checks->take(*named);
  }
  // The checksum an aws-chunked body's trailer will give.
  if (std::string_view trailer = ex.header("x-amz-trailer");
      trailer.rfind("x-amz-checksum-", 0) == 0) {
    // The trailer's value arrives after the data, so the algorithm must be chosen now for the
    // checksum to run over the bytes.
    if (auto named = checksumNamed(trailer.substr(15))) checks->take(*named);
  }
  if (algorithm) checks->take(*algorithm);
  S3Stored result;
  // The store gets pointers to the result and the checks; both live in this coroutine's frame and
  // outlast the awaited call.
  to.md5_hex = &result.etag;
  to.check = &*checks;
  std::optional<AwsChunkedExchange> decoded;
  if (chunked) decoded.emplace(ex, *chunked, ChunkSigning{call.auth, *call.secret}, *checks);
  auto stored = co_await storeBody(decoded ? static_cast<Exchange&>(*decoded) : ex, std::move(to));
  // The decoder's fault is looked at first: the branches below would not report it as a bad
  // signature or length.
  if (!stored && decoded && decoded->fault() != ChunkedFault::kNone) {
    switch (decoded->fault()) {
      case ChunkedFault::kSignature:
        co_await call.fail(403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided. Check your key and signing method.");
        break;
      case ChunkedFault::kLengthDiffers:
        co_await call.fail(400, "IncompleteBody", stored.error().message);
        break;
      default:
        co_await call.fail(400, "InvalidRequest", stored.error().message);
    }
    co_return std::nullopt;
  }
  // Three checks share this error kind, so the culprit is found by elimination: the MD5 against
  // its header, then the checksum, and what remains is the payload's SHA-256.
  if (!stored && stored.error().kind == ErrorKind::kChecksumMismatch) {
    if (!md5_expected.empty() && result.etag != md5_expected) {
      co_await call.fail(400, "BadDigest",
                         "The Content-MD5 you specified did not match what we received.");
    } else if (!checks->accepts()) {
      const std::string message = "The " + std::string(checksumName(*checks->algorithm())) +
                                  " you specified did not match the calculated checksum.";
      co_await call.fail(400, "BadDigest", message);
    } else {
      co_await call.fail(
          400, "XAmzContentSHA256Mismatch",
          "The provided 'x-amz-content-sha256' header does not match what was computed.");
    }
    co_return std::nullopt;
  }
  if (!stored) {
    co_await call.failStore(stored.error());
    co_return std::nullopt;
  }
  result.size = *stored;
  result.algorithm = checks->algorithm();
  if (result.algorithm) result.checksum = checks->value();
  co_return result;
}

void addStoredHeaders(S3Call& call, const S3Stored& stored) {
  call.ex.addResponseHeader("ETag", "\"" + stored.etag + "\"");
  if (stored.algorithm) {
    call.ex.addResponseHeader(checksumHeader(*stored.algorithm), stored.checksum);
  }
}

}  // namespace ferrobin
