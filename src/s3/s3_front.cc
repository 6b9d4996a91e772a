#include "s3/s3_front.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "admission/name_rules.h"
#include "base/log_text.h"
#include "base/process_log.h"
#include "base/text.h"
#include "s3/sigv4.h"
#include "store/body_store.h"

namespace ferrobin {
namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kXmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

std::string requestId() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(rng()));
  return id;
}

// One request to the front: its id, its raw path, and the answers it can give.
struct S3Call {
  Exchange& ex;
  const Config& config;
  std::string id = requestId();
  std::string_view raw_path = {};

  // (Every text handed to a co_await is named first: g++ 12 may destroy a temporary argument
  // of a co_await twice.)
  Task<void> fail(int status, std::string_view code, std::string_view message) {
    std::string type = ex.method() == "HEAD" ? "" : "application/xml";
    std::string body = ex.method() == "HEAD" ? "" : s3ErrorXml(code, message, raw_path, id);
    co_await ex.send(status, std::move(type), std::move(body));
  }
  Task<void> answerXml(std::string body) {
    std::string type = "application/xml";
    std::string whole = kXmlHead + body;
    co_await ex.send(200, std::move(type), std::move(whole));
  }
  Task<void> answerEmpty() {
    std::string none;
    co_await ex.send(200, none, none);
  }
};

const std::string* secretOf(const Config& config, std::string_view access_key) {
  for (const auto& credential : config.S3.Credentials) {
    if (credential.AccessKeyId == access_key) return &credential.SecretAccessKey;
  }
  return nullptr;
}

int faultStatus(SigV4Fault fault) {
  return fault == SigV4Fault::kAuthorizationHeaderMalformed ||
                 fault == SigV4Fault::kAuthorizationQueryParametersError
             ? 400
             : 403;
}

bool isHexSha256(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Task<void> putObject(S3Call& call, const std::string& key) {
  const Config& config = call.config;
  std::string payload(call.ex.header("x-amz-content-sha256"));
  if (payload.rfind("STREAMING-", 0) == 0) {
    co_return co_await call.fail(501, "NotImplemented", "aws-chunked bodies are not supported yet");
  }
  auto target = safePath(config.Upload.Dir, key);
  if (target) {
    if (auto r = checkChunkAreaKey(key, config.Upload.PrivateChunkArea); !r) target = r.error();
  }
  if (target) {
    if (auto r = validateFormat(key, config.Upload.AllowedFormats); !r) target = r.error();
  }
  if (!target) co_return co_await call.fail(400, "InvalidArgument", target.error().message);
  std::string directory = target->substr(0, target->find_last_of('/'));
  if (directory.empty()) directory = "/";
  std::string md5;  // the object's ETag, taken in the store's pass
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  BodyTarget to{.target = *target,
                .directory = directory,
                .temp_area = temporaryAreaPath(config.Upload.Dir),
                .limited = true,
                .limit = config.Upload.MaxSize,
                .use = BodyUse::kKept,
                .sha256 = isHexSha256(payload) ? payload : "",
                .durable = config.Upload.Durable,
                .md5_hex = &md5};
  auto stored = co_await storeBody(call.ex, std::move(to));
  if (!stored) {
    switch (stored.error().kind) {
      case ErrorKind::kTooLarge:
        co_return co_await call.fail(400, "EntityTooLarge",
                                     "Your proposed upload exceeds the maximum allowed size");
      case ErrorKind::kChecksumMismatch:
        co_return co_await call.fail(
            400, "XAmzContentSHA256Mismatch",
            "The provided 'x-amz-content-sha256' header does not match what was computed.");
      case ErrorKind::kClientGone:
        co_return;
      default:
        logLine("s3: storing " + logText(key) + ": " + stored.error().message);
        co_return co_await call.fail(500, "InternalError",
                                     "We encountered an internal error. Please try again.");
    }
  }
  logLine("s3: put object " + logText(key) + " (" + std::to_string(*stored) + " bytes)");
  call.ex.addResponseHeader("ETag", "\"" + md5 + "\"");
  co_await call.answerEmpty();
}

Task<void> bucketRequest(S3Call& call) {
  const std::string_view method = call.ex.method();
  const std::string_view query = call.ex.head().raw_query;
  if (method == "HEAD") co_return co_await call.answerEmpty();
  if (method == "GET" && (query == "location" || query.rfind("location&", 0) == 0 ||
                          query.find("&location") != std::string_view::npos)) {
    const std::string& region = call.config.S3.Region;
    std::string body = std::string("<LocationConstraint xmlns=\"") + kXmlNamespace + "\">" +
                       (region == "us-east-1" ? "" : markupEscape(region)) +
                       "</LocationConstraint>";
    co_return co_await call.answerXml(std::move(body));
  }
  co_await call.fail(501, "NotImplemented",
                     "A header you provided implies functionality that is not implemented");
}

}  // namespace

std::string s3ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                       std::string_view request_id) {
  return std::string(kXmlHead) + "<Error><Code>" + markupEscape(code) + "</Code><Message>" +
         markupEscape(message) + "</Message><Resource>" + markupEscape(resource) +
         "</Resource><RequestId>" + markupEscape(request_id) + "</RequestId></Error>";
}

Task<void> handleS3(Exchange& ex, const Config& config) {
  S3Call call{ex, config};
  const std::string_view target = ex.head().target;
  call.raw_path = target.substr(0, target.find('?'));
  ex.addResponseHeader("x-amz-request-id", call.id);
  SigV4Request request{ex.method(), call.raw_path, ex.head().raw_query, ex.headers()};
  auto secret = [&config](std::string_view key) { return secretOf(config, key); };
  SigV4Verdict verdict = verifySigV4(request, secret, static_cast<int64_t>(std::time(nullptr)));
  if (verdict.fault != SigV4Fault::kNone) {
    co_return co_await call.fail(faultStatus(verdict.fault), sigV4FaultCode(verdict.fault),
                                 verdict.message);
  }
  if (verdict.auth.region != config.S3.Region) {
    const std::string message =
        "the region '" + verdict.auth.region + "' is wrong; expecting '" + config.S3.Region + "'";
    co_return co_await call.fail(400, "AuthorizationHeaderMalformed", message);
  }
  // Path-style: "/", "/bucket", "/bucket/key".
  const std::string_view path = ex.path();
  if (path == "/") {
    if (ex.method() != "GET") {
      co_return co_await call.fail(405, "MethodNotAllowed",
                                   "The specified method is not allowed against this resource.");
    }
    std::string body =
        std::string("<ListAllMyBucketsResult xmlns=\"") + kXmlNamespace +
        "\"><Owner><ID>ferrobin</ID><DisplayName>ferrobin</DisplayName></Owner><Buckets><Bucket>"
        "<Name>" +
        markupEscape(config.S3.Bucket) +
        "</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
        "</ListAllMyBucketsResult>";
    co_return co_await call.answerXml(std::move(body));
  }
  const size_t slash = path.find('/', 1);
  const std::string_view bucket =
      path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
  const std::string key =
      slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  if (bucket != config.S3.Bucket) {
    co_return co_await call.fail(404, "NoSuchBucket", "The specified bucket does not exist");
  }
  if (key.empty()) co_return co_await bucketRequest(call);
  const std::string_view query = ex.head().raw_query;
  const bool plain_put = ex.method() == "PUT" && query.find("uploadId") == std::string_view::npos &&
                         query.find("partNumber") == std::string_view::npos &&
                         ex.header("x-amz-copy-source").empty();
  if (plain_put) co_return co_await putObject(call, key);
  co_await call.fail(501, "NotImplemented",
                     "A header you provided implies functionality that is not implemented");
}

}  // namespace ferrobin
