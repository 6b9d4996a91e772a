// Signatures made by an S3 client library (botocore's S3 signer) for requests to this service,
// verified by rebuilding them from the request as the server receives it.
#include "s3/sigv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrobin {
namespace {

// The secret the signatures in kSigned were made with; changing it means signing every entry
// again.
constexpr const char* kSecret = "ferrobin-test-secret-0123456789";

struct Signed {
  const char* name;
  const char* method;
  const char* path;   // as on the wire
  const char* query;  // raw, without "?"
  std::vector<HeaderField> headers;
};

// Order matters here: SigV4Verify uses entry 0 as the header-signed request and entry 3 as the
// presigned one, and alters entry 0's second header. Content-Length is missing from SignedHeaders
// in entry 0, so the signature does not cover it.
const Signed kSigned[] = {
    {"PutWithContentType",
     "PUT",
     "/uploads/photos/cat.jpg",
     "",
     {{"Host", "127.0.0.1:9300"},
      {"Content-Type", "image/jpeg"},
      {"X-Amz-Date", "20261217T224320Z"},
      {"X-Amz-Content-SHA256", "404cdd7bc109c432f8cc2443b45bcfe95980f5107215c645236e577929ac3e52"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDFERROBIN/20261217/us-east-1/s3/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=a8709bfda4c6628aef494e24c8d13fdc43a71f4d5dd384f6f1360fb33fd55b59"},
      {"Content-Length", "4"}}},
    // A key with a blank, a character outside ASCII, "+" and "!": each encoded once, "/" kept.
    {"KeyOfEscapes",
     "PUT",
     "/uploads/a%20b/%E1%88%B4%2B%21.txt",
     "",
     {{"Host", "127.0.0.1:9300"},
      {"X-Amz-Date", "20261217T224320Z"},
      {"X-Amz-Content-SHA256", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDFERROBIN/20261217/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=6ebbaeb2facc6686102392e356f12fb651d278e1e5909f819f6079408205ffb5"}}},
    {"PartWithQuery",
     "PUT",
     "/uploads/big.iso",
     "partNumber=3&uploadId=u%2F1",
     {{"Host", "127.0.0.1:9300"},
      {"X-Amz-Date", "20261217T224320Z"},
      {"X-Amz-Content-SHA256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDFERROBIN/20261217/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=cbecd53c048475a3b48c5ecdb5e7b63e96fbf0953c9a0934c0e4146a5b7090f0"}}},
    {"Presigned",
     "PUT",
     "/uploads/pre%20signed.bin",
     "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDFERROBIN%2F20261217%2Fus-east-1%2Fs3"
     "%2Faws4_request&X-Amz-Date=20261217T224320Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-"
     "Amz-Signature=6868002856ece5b4f1af06da11f0544ac07d5d6e17a91f8fff6f9fcb9c5653fd",
     {{"Host", "127.0.0.1:9300"}}},
};

// Matches the name exactly, case included, and returns the first hit. An absent header gives an
// empty string, which rebuild() relies on to recognise a presigned request.
std::string header(const Signed& s, std::string_view name) {
  for (const auto& h : s.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

// Rebuilds the signature of a request under `secret`; the signature the request carries in
// `claimed`.
Result<std::string> rebuild(const Signed& s, std::string_view path, std::string_view secret,
                            std::string* claimed = nullptr) {
  // No Authorization header means that the credential, date and signature are in the query
  // instead.
  const bool presigned = header(s, "Authorization").empty();
  auto auth = presigned
                  ? parsePresignedQuery(s.query)
                  : parseAuthorizationHeader(header(s, "Authorization"), header(s, "X-Amz-Date"));
  if (!auth) return auth.error();
  // Set as soon as parsing succeeds, so a caller has the client's signature even if a later step
  // fails.
  if (claimed) *claimed = auth->signature;
  // A presigned URL is made before the body is known, so a fixed literal stands where the payload
  // hash would be. Otherwise the hash is the one the client declared; no body is hashed here.
  std::string payload = presigned ? "UNSIGNED-PAYLOAD" : header(s, "X-Amz-Content-SHA256");
  auto canonical = canonicalRequest(s.method, path, s.query, s.headers, *auth, payload);
  if (!canonical) return canonical.error();
  return sigV4Signature(secret, *auth, stringToSign(*auth, *canonical));
}

class SigV4 : public ::testing::TestWithParam<Signed> {};

TEST_P(SigV4, RebuildsTheClientsSignature) {
  const Signed& s = GetParam();
  std::string claimed;
  // Path and secret are passed separately from the fixture so that the checks below can vary one
  // of them and leave the rest of the request alone.
  auto rebuilt = rebuild(s, s.path, kSecret, &claimed);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(*rebuilt, claimed);
  // Another secret, or another path, is another signature.
  EXPECT_NE(*rebuild(s, s.path, "another-secret-0123456789"), claimed);
  EXPECT_NE(*rebuild(s, std::string(s.path) + "x", kSecret), claimed);
}

// The entry's name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Clients, SigV4, ::testing::ValuesIn(kSigned),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4Parts, CanonicalPiecesAndRefusals) {
  // Existing escapes are kept rather than encoded a second time, while a bare "+" or "!" becomes
  // %2B or %21.
  EXPECT_EQ(canonicalUri("/a%20b/%E1%88%B4+!"), "/a%20b/%E1%88%B4%2B%21");
  EXPECT_EQ(canonicalUri("//x/./../y/"), "//x/./../y/");  // S3: no normalization
  // With normalization on, the empty segment and "." disappear and ".." removes "x", which leaves
  // "/y/" with its trailing slash.
  EXPECT_EQ(canonicalUri("//x/./../y/", true), "/y/");
  // Pairs are sorted by name and then by value, and "c" without a value gains a "=".
  // X-Amz-Signature is left out, since a signature cannot cover itself.
  EXPECT_EQ(canonicalQuery("b=2&a=&a=1&X-Amz-Signature=ff&c"), "a=&a=1&b=2&c=");
  auto headers =
      canonicalHeaders({{"Host", "h"}, {"X-A", "  1   2 "}, {"x-a", "3"}}, {"host", "x-a"});
  ASSERT_TRUE(headers);
  // Names are matched without regard to case. Outer blanks are trimmed, inner runs shrink to one,
  // and values of a repeated header are joined by a comma in order of arrival: "  1   2 " and "3"
  // become "1 2,3".
  EXPECT_EQ(*headers, "host:h\nx-a:1 2,3\n");
  // A header listed as signed but absent from the request is an error, not an empty value.
  EXPECT_FALSE(canonicalHeaders({{"Host", "h"}}, {"host", "x-amz-date"}));
  // In turn: nothing after the algorithm, another algorithm, a scope date that is not eight
  // digits, and no credential or signature.
  for (const char* bad :
       {"AWS4-HMAC-SHA256",
        "AWS4-HMAC-SHA512 Credential=a/20261217/r/s3/aws4_request, "
        "SignedHeaders=host, Signature="
        "00",
        "AWS4-HMAC-SHA256 Credential=a/2026/r/s3/aws4_request, SignedHeaders=host, Signature=ab",
        "AWS4-HMAC-SHA256 SignedHeaders=host"}) {
    EXPECT_FALSE(parseAuthorizationHeader(bad, "20261217T000000Z")) << bad;
  }
  EXPECT_FALSE(parsePresignedQuery("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=9"));
}

// The whole verification, with the clock of the fixtures' signing (a test's own clock) and
// moved: each refusal as S3 names it.
TEST(SigV4Verify, AcceptsAndRefusesAsS3Does) {
  const int64_t signed_at = 1797547400;  // 20261217T224320Z
  ASSERT_EQ(amzDateSeconds("20261217T224320Z"), signed_at);
  // Month 13 is refused, and so is the dashed form in the next check.
  EXPECT_FALSE(amzDateSeconds("20261317T224320Z"));
  EXPECT_FALSE(amzDateSeconds("2026-12-17T22:43"));
  const std::string secret = kSecret;
  // Returns a pointer to the secret, or null for an unknown key, so the string has to outlive the
  // lambda.
  auto known = [&](std::string_view key) { return key == "AKIDFERROBIN" ? &secret : nullptr; };
  auto verdict = [&](const Signed& s, int64_t now, auto secret_of) {
    SigV4Request r{s.method, s.path, s.query, s.headers};
    return verifySigV4(r, secret_of, now).fault;
  };
  const Signed& header = kSigned[0];
  const Signed& presigned = kSigned[3];
  EXPECT_EQ(verdict(header, signed_at + 60, known), SigV4Fault::kNone);
  // The fixture has X-Amz-Expires=900, so 899 and 901 seconds lie on either side of its end.
  EXPECT_EQ(verdict(presigned, signed_at + 899, known), SigV4Fault::kNone);
  EXPECT_EQ(verdict(presigned, signed_at + 901, known), SigV4Fault::kAccessDenied);  // expired
  // S3 allows the clocks to differ by 15 minutes; 16 is just beyond that in both directions. A
  // presigned request dated in the future fails for its skew, not as expired.
  EXPECT_EQ(verdict(header, signed_at + 16 * 60, known), SigV4Fault::kRequestTimeTooSkewed);
  EXPECT_EQ(verdict(header, signed_at - 16 * 60, known), SigV4Fault::kRequestTimeTooSkewed);
  EXPECT_EQ(verdict(presigned, signed_at - 16 * 60, known), SigV4Fault::kRequestTimeTooSkewed);
  EXPECT_EQ(
      verdict(header, signed_at, [](std::string_view) -> const std::string* { return nullptr; }),
      SigV4Fault::kInvalidAccessKeyId);
  const std::string other = "another-secret-0123456789";
  EXPECT_EQ(verdict(header, signed_at, [&](std::string_view) { return &other; }),
            SigV4Fault::kSignatureDoesNotMatch);
  Signed changed = header;
  // Index 1 is Content-Type, which SignedHeaders lists, so a new value changes the canonical
  // request. The edit is made on a copy because later checks share the fixture.
  changed.headers[1].value = "image/png";  // a signed header changed on the way
  EXPECT_EQ(verdict(changed, signed_at, known), SigV4Fault::kSignatureDoesNotMatch);

  const std::vector<HeaderField> host{{"Host", "127.0.0.1:9300"}};
  // The clock stands at the signing time, so a refusal below cannot come from skew or expiry.
  auto bare = [&](std::string_view query, std::vector<HeaderField> headers) {
    return verifySigV4(SigV4Request{"PUT", "/uploads/k", query, headers}, known, signed_at);
  };
  // A request with no signature at all is denied access; only one that attempts a signature and
  // gets its form wrong is called malformed.
  EXPECT_EQ(bare("", host).fault, SigV4Fault::kAccessDenied);
  auto malformed = host;
  malformed.push_back({"Authorization", "AWS4-HMAC-SHA256 Credential=AKIDFERROBIN"});
  EXPECT_EQ(bare("", malformed).fault, SigV4Fault::kAuthorizationHeaderMalformed);
  // Seven days are 604800 seconds, the longest life S3 grants a presigned URL; this asks for one
  // second more.
  auto too_long = bare(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDFERROBIN%2F20261217%2Fus-east-1%2F"
      "s3%2Faws4_request&X-Amz-Date=20261217T224320Z&X-Amz-Expires=604801&X-Amz-SignedHeaders="
      "host&X-Amz-Signature=" +
          std::string(64, '0'),
      host);
  EXPECT_EQ(too_long.fault, SigV4Fault::kAuthorizationQueryParametersError);
  EXPECT_EQ(sigV4FaultCode(too_long.fault), "AuthorizationQueryParametersError");
}

}  // namespace
}  // namespace ferrobin
