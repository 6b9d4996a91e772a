#pragma once

// Signature Version 4 as S3 clients sign their requests: the signature in the Authorization
// header or in the query (a presigned URL), rebuilt here from the request as received: the
// canonical request, the string to sign, the signing key and the signature.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_request.h"

namespace ferrobin {

inline constexpr std::string_view kSigV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What a request's signature claims: who signed, for which day, region and service, over which
// headers, and when.
struct SigV4Auth {
  std::string access_key = {};
  std::string date = {};  // YYYYMMDD, the credential scope's
  std::string region = {};
  std::string service = {};                      // "s3"
  std::vector<std::string> signed_headers = {};  // lower case, as listed
  std::string signature = {};                    // 64 lowercase hex digits
  std::string amz_date = {};                     // YYYYMMDDTHHMMSSZ (X-Amz-Date)
  std::optional<int64_t> expires = {};           // a presigned URL's X-Amz-Expires, in seconds
  bool presigned = false;

  // "20150830/us-east-1/s3/aws4_request".
  std::string scope() const;
};

// The Authorization header's "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/aws4_request,
// SignedHeaders=a;b, Signature=HEX"; `amz_date` is the request's X-Amz-Date (or Date) header.
[[nodiscard]] Result<SigV4Auth> parseAuthorizationHeader(std::string_view value,
                                                         std::string_view amz_date);

// A presigned URL's X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders and
// -Signature from the raw query.
[[nodiscard]] Result<SigV4Auth> parsePresignedQuery(std::string_view raw_query);

// The canonical URI of a raw request path: each segment decoded and then encoded once, "/" kept.
// `normalize` (the other services' rule, not S3's) also removes "." and ".." segments and empty
// ones.
std::string canonicalUri(std::string_view raw_path, bool normalize = false);

// The canonical query: every parameter decoded and encoded again, sorted by name and value,
// joined by "&"; a presigned URL's X-Amz-Signature left out.
std::string canonicalQuery(std::string_view raw_query);

// The canonical headers of the signed ones: "name:value\n" each, the values of a repeated
// header joined by ",", blanks trimmed and runs of them made one. An error names a signed header
// the request does not have.
[[nodiscard]] Result<std::string> canonicalHeaders(const std::vector<HeaderField>& headers,
                                                   const std::vector<std::string>& signed_headers);

// The canonical request of `auth`'s signature over the request.
[[nodiscard]] Result<std::string> canonicalRequest(
    std::string_view method, std::string_view raw_path, std::string_view raw_query,
    const std::vector<HeaderField>& headers, const SigV4Auth& auth, std::string_view payload_hash,
    bool normalize = false);

std::string stringToSign(const SigV4Auth& auth, std::string_view canonical_request);

// The signature (64 lowercase hex digits) of `string_to_sign` under `secret` for `auth`'s scope.
// The signing key is derived once per secret, day, region and service and kept.
std::string sigV4Signature(std::string_view secret, const SigV4Auth& auth,
                           std::string_view string_to_sign);

// Why a request's signature is refused, as S3 names it.
enum class SigV4Fault {
  kNone,
  kAccessDenied,                       // no signature at all, or a presigned URL expired
  kInvalidAccessKeyId,                 // the access key is unknown
  kSignatureDoesNotMatch,              // another secret, or the request was changed
  kRequestTimeTooSkewed,               // X-Amz-Date more than 15 minutes off the clock
  kAuthorizationHeaderMalformed,       // the Authorization header cannot be read
  kAuthorizationQueryParametersError,  // the presigned URL's parameters cannot be read
};

// The code S3 answers for a fault ("SignatureDoesNotMatch"); "" for none.
std::string_view sigV4FaultCode(SigV4Fault fault);

struct SigV4Verdict {
  SigV4Fault fault = SigV4Fault::kNone;
  std::string message;  // for the error's Message
  SigV4Auth auth;       // what the signature claims, once read
};

// The request as the verifier needs it.
struct SigV4Request {
  std::string_view method;
  std::string_view raw_path;
  std::string_view raw_query;
  const std::vector<HeaderField>& headers;
};

// Verifies a request's signature, in the Authorization header or presigned in the query:
// `secret_of` gives the secret of an access key (null: unknown), `now` is the clock in Unix
// seconds. A header signature covers the payload the X-Amz-Content-Sha256 header names (checking
// it against the body is the caller's); a presigned one, UNSIGNED-PAYLOAD. The signatures are
// compared in constant time.
SigV4Verdict verifySigV4(const SigV4Request& request,
                         const std::function<const std::string*(std::string_view)>& secret_of,
                         int64_t now);

// The Unix seconds of an X-Amz-Date ("20261217T224320Z"); none when malformed.
std::optional<int64_t> amzDateSeconds(std::string_view amz_date);

}  // namespace ferrobin
