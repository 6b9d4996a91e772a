/*
 * Checks the hex HMAC-SHA256 digest, the comparison of two digests, and the check of a whole query
 * string. The query cases sign the decoded options text with the key "k" through sig(), put the
 * digest beside a hand-encoded copy of that text, and pass the parsed query to verifySignature
 * with the same key. The expected text picks the branch: empty demands success, other text must
 * begin the error message.
 */
#include "admission/signature.h"

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace ferrobin {
namespace {

TEST(HmacSha256Hex, KnownVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 6: a key longer than the block is hashed first.
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // HMAC pads a short key with zeros to the block size, so an empty key is a defined input and not
  // an error.
  EXPECT_EQ(hmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The keyed context kept between calls starts each MAC afresh, and follows a change of key.
TEST(HmacSha256Hex, RepeatedAndAlternatingKeys) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The empty key must replace "Jefe" as a longer one would; taken for "no new key", it would
    // sign with the key before.
    EXPECT_EQ(hmacSha256Hex("", "hello"),
              "4352b26e33fe0d769a8922a6ba29004109f01688e26acc9e6cb347e5a5afc4da");
  }
}

TEST(SignatureMatches, LengthAndContent) {
  std::string s = hmacSha256Hex("k", "m");
  EXPECT_TRUE(signatureMatches(s, s));
  // The digest has 64 hex digits, so 63 are one short and s + "0" is one too long; comparing just
  // the common length would accept both.
  EXPECT_FALSE(signatureMatches(s.substr(0, 63), s));
  EXPECT_FALSE(signatureMatches(s + "0", s));
  std::string upper = s;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(signatureMatches(upper, s));
}

struct VerifyCase {
  const char* name;
  std::string query;
  std::string expected;  // error text, or "" for success
};
std::ostream& operator<<(std::ostream& os, const VerifyCase& c) { return os << c.name; }

class VerifySignature : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifySignature, Refuses) {
  auto r = verifySignature(QueryParams::parse(GetParam().query), "k");
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    // ASSERT stops here on an unexpected success, since r.error() may be read only after a
    // failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, GetParam().expected.size()), GetParam().expected);
  }
}

std::string sig(const std::string& options) { return hmacSha256Hex("k", options); }

// The digest is taken over the decoded text. Signed as a+b but sent with a bare plus, the value
// decodes to "a b" and fails; sent as %2B it verifies. The pair with %zz is dropped in parsing, so
// its options count as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifySignature,
    ::testing::Values(
        VerifyCase{"NoQuery", "", kMissingSignature},
        VerifyCase{"EmptyOptions", "signature=" + sig("") + "&options=", kMissingSignature},
        VerifyCase{"NoSignature", "options=%7B%7D", kMissingSignature},
        VerifyCase{"DroppedByBadEscape", "signature=" + sig("{}") + "&options=%7B%7D%zz",
                   kMissingSignature},
        VerifyCase{"WrongSignatureBeforeBadJson", "signature=" + sig("x") + "&options=nope",
                   kInvalidSignature},
        VerifyCase{"UnencodedPlusIsBlank",
                   "signature=" + sig("{\"Key\":\"a+b\"}") + "&options=%7B%22Key%22:%22a+b%22%7D",
                   kInvalidSignature},
        VerifyCase{"EncodedPlusVerifies",
                   "signature=" + sig("{\"Key\":\"a+b\"}") + "&options=%7B%22Key%22:%22a%2Bb%22%7D",
                   ""},
        VerifyCase{"BlankAsPlusVerifies", "signature=" + sig("{ }") + "&options=%7B+%7D", ""},
        VerifyCase{"SignedArray", "signature=" + sig("[]") + "&options=%5B%5D",
                   kInvalidOptionsPrefix},
        VerifyCase{"SignedTrailingByte", "signature=" + sig("{}x") + "&options=%7B%7Dx",
                   kInvalidOptionsPrefix},
        VerifyCase{"SecondOptionsIgnored",
                   "signature=" + sig("null") + "&options=null&options=%5B%5D", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrobin
