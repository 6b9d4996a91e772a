// The S3 front on a loopback port: requests signed as S3 clients sign them (Signature Version 4,
// built from the same canonical pieces the verifier checks, which tests/unit/s3 holds against a
// client library's own signatures).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "admission/signature.h"
#include "base/sha256.h"
#include "http/request_log.h"
#include "s3/s3_listener.h"
#include "s3/sigv4.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

constexpr const char* kKeyId = "AKIDFERROBINTEST";
constexpr const char* kSecret = "s3-test-secret-0123456789";

class S3Front : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testConfig(dir.path());
    config.Upload.MaxSize = 1 << 20;
    config.S3.Region = "us-east-1";
    config.S3.Bucket = "uploads";
    config.S3.Credentials = {{kKeyId, kSecret}};
    config.S3.Cors = {.AllowedOrigins = {"https://app.example"}, .MaxAge = 600};
    auto log = std::make_shared<RequestLogSettings>();
    log->fd = log_fd;
    auto started = listener.start(config, ServerSettings{}, log, 0);
    ASSERT_TRUE(started) << started.error().message;
    port = *started;
  }
  void TearDown() override { ::close(log_fd); }

  // A request signed in its Authorization header, `seconds_off` from now, under `secret`.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& secret = kSecret, int64_t seconds_off = 0,
                    const std::string& query = "", const std::string& key_id = kKeyId) {
    std::time_t now = std::time(nullptr) + seconds_off;
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    SigV4Auth auth{.access_key = key_id,
                   .date = std::string(stamp, 8),
                   .region = "us-east-1",
                   .service = "s3",
                   .signed_headers = {"host", "x-amz-content-sha256", "x-amz-date"},
                   .amz_date = stamp};
    const std::string payload = sha256Hex(body);
    std::vector<HeaderField> headers{
        {"Host", "localhost"}, {"X-Amz-Content-Sha256", payload}, {"X-Amz-Date", stamp}};
    auto canonical = canonicalRequest(method, path, query, headers, auth, payload);
    EXPECT_TRUE(canonical);
    const std::string signature = sigV4Signature(secret, auth, stringToSign(auth, *canonical));
    return request(
        port, method, path + (query.empty() ? "" : "?" + query), body,
        {"X-Amz-Content-Sha256: " + payload, std::string("X-Amz-Date: ") + stamp,
         "Authorization: AWS4-HMAC-SHA256 Credential=" + key_id + "/" + auth.scope() +
             ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + signature});
  }

  TempDir dir;
  Config config;
  int log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  S3Listener listener;
  int port = 0;
};

std::string codeOf(const HttpResponse& r) {
  size_t at = r.body.find("<Code>");
  return at == std::string::npos ? "" : r.body.substr(at + 6, r.body.find("</Code>") - at - 6);
}

// PutObject stores the object under the upload directory, byte for byte; the bucket answers
// HeadBucket, its location and ListBuckets; what is not built yet answers 501 NotImplemented.
TEST_F(S3Front, StoresObjectsAndAnswersTheBucket) {
  auto put = call("PUT", "/uploads/photos/a%20cat.txt", "meow");
  ASSERT_EQ(put.status, 200) << put.body;
  Md5 md5;
  md5.update("meow", 4);
  EXPECT_EQ(put.header("ETag"), "\"" + md5.finishHex() + "\"");  // what S3 clients compare
  EXPECT_EQ(put.header("ETag"), "\"4a4be40c96ac6314e91d93f38043a634\"");
  EXPECT_FALSE(put.header("x-amz-request-id").empty());
  EXPECT_EQ(readFile(dir / "photos/a cat.txt"), "meow");
  EXPECT_EQ(call("HEAD", "/uploads", "").status, 200);
  auto location = call("GET", "/uploads", "", kSecret, 0, "location");
  EXPECT_NE(location.body.find("<LocationConstraint"), std::string::npos) << location.body;
  auto buckets = call("GET", "/", "");
  EXPECT_NE(buckets.body.find("<Name>uploads</Name>"), std::string::npos) << buckets.body;
  auto get = call("GET", "/uploads/photos/a%20cat.txt", "");
  EXPECT_EQ(get.status, 501);
  EXPECT_EQ(codeOf(get), "NotImplemented");
  auto other = call("PUT", "/other/x.txt", "x");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(codeOf(other), "NoSuchBucket");
}

// Each refusal as an S3 client sees it, and nothing stored.
TEST_F(S3Front, RefusesWhatIsNotSignedRight) {
  auto wrong = call("PUT", "/uploads/w.txt", "x", "another-secret-0123456789");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(codeOf(wrong), "SignatureDoesNotMatch");
  EXPECT_NE(wrong.body.find("<Resource>/uploads/w.txt</Resource>"), std::string::npos);
  auto skewed = call("PUT", "/uploads/w.txt", "x", kSecret, -20 * 60);
  EXPECT_EQ(codeOf(skewed), "RequestTimeTooSkewed");
  auto anonymous = request(port, "PUT", "/uploads/w.txt", "x");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(codeOf(anonymous), "AccessDenied");
  EXPECT_EQ(codeOf(call("PUT", "/uploads/w.txt", "x", kSecret, 0, "", "SOMEONE-ELSE")),
            "InvalidAccessKeyId");
  auto escape = call("PUT", "/uploads/..%2F..%2Fw.txt", "x");
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(codeOf(escape), "InvalidArgument");
  auto large = call("PUT", "/uploads/big.bin", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(codeOf(large), "EntityTooLarge");
  EXPECT_FALSE(std::filesystem::exists(dir / "w.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bin"));
}

// Browsers: a preflight of any operation from the allowed origin, with the headers S3 clients in
// pages set (and no other); the answers expose what those clients read. Another origin gets
// no CORS headers, so its browser refuses.
TEST_F(S3Front, AnswersBrowsersOfTheAllowedOrigin) {
  auto preflight = request(port, "OPTIONS", "/uploads/photos/cat.jpg?uploadId=x&partNumber=1", "",
                           {"Origin: https://app.example", "Access-Control-Request-Method: PUT",
                            "Access-Control-Request-Headers: content-type,x-amz-date,"
                            "x-amz-content-sha256,authorization,x-unknown,Content-MD5"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, HEAD");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"),
            "Content-Type, x-amz-date, x-amz-content-sha256, authorization, content-md5");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  auto stranger = request(port, "OPTIONS", "/uploads/cat.jpg", "",
                          {"Origin: https://evil.example", "Access-Control-Request-Method: PUT"});
  EXPECT_NE(stranger.status, 204);
  EXPECT_EQ(stranger.header("Access-Control-Allow-Origin"), "");

  // Every answer to the page exposes what S3 clients read, a refusal too.
  auto put = request(port, "PUT", "/uploads/cors.txt", "x", {"Origin: https://app.example"});
  EXPECT_EQ(put.status, 403);
  EXPECT_NE(put.header("Access-Control-Expose-Headers").find("ETag, x-amz-request-id"),
            std::string::npos);
  EXPECT_NE(put.header("Access-Control-Expose-Headers").find("x-amz-checksum-crc32c"),
            std::string::npos);
}

}  // namespace
}  // namespace ferrobin
