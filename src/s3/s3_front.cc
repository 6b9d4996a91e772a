/*
 * Takes a request to the S3 front from signature check to answer. handleS3 builds one S3Call,
 * verifies the signature and then the region, works out the address and the operation, checks the
 * bucket, and hands the call to answer, which picks the operation's function. A failed step ends
 * the request with an S3 error, so the operations run only for a verified caller and, apart from
 * the bucket listing, on the configured bucket. The S3Call lives in handleS3's coroutine frame,
 * and the functions below borrow it by reference while handleS3 awaits them.
 */
#include "s3/s3_front.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "base/text.h"
#include "s3/s3_call.h"
#include "s3/s3_operations.h"
#include "s3/sigv4.h"

namespace ferrobin {
namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Sixteen hex digits and the closing NUL fill the 17 characters. Each thread seeds its own
// generator once, so drawing an id takes no lock.
std::string requestId() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(rng()));
  return id;
}

// Returns a pointer into the configuration, which must outlive the call that keeps it. The loop
// goes by reference for that reason: the address of a copy would dangle. An unknown key gives
// null.
const std::string* secretOf(const Config& config, std::string_view access_key) {
  for (const auto& credential : config.S3.Credentials) {
    if (credential.AccessKeyId == access_key) return &credential.SecretAccessKey;
  }
  return nullptr;
}

// A signature that cannot be read as one is a bad request (400); the remaining faults refuse
// access (403).
int faultStatus(SigV4Fault fault) {
  return fault == SigV4Fault::kAuthorizationHeaderMalformed ||
                 fault == SigV4Fault::kAuthorizationQueryParametersError
             ? 400
             : 403;
}

Task<void> listBuckets(S3Call& call) {
  std::string body = xmlRoot("ListAllMyBucketsResult") +
                     "<Owner><ID>ferrobin</ID><DisplayName>ferrobin</DisplayName></Owner>"
                     "<Buckets><Bucket>" +
                     xmlElement("Name", call.config.S3.Bucket) +
                     "<CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
                     "</ListAllMyBucketsResult>";
  co_await call.answerXml(std::move(body));
}

Task<void> bucketLocation(S3Call& call) {
  const std::string& region = call.config.S3.Region;
  // S3 reports us-east-1 as an empty LocationConstraint, and clients expect that; another region
  // is written out.
  std::string body = xmlRoot("LocationConstraint") +
                     (region == "us-east-1" ? "" : markupEscape(region)) + "</LocationConstraint>";
  co_await call.answerXml(std::move(body));
}

// No coroutine itself: it returns the chosen operation's task, which does its work when handleS3
// awaits it. The switch has no default, so a compiler can warn about an operation that was added
// but not handled.
Task<void> answer(S3Call& call) {
  switch (call.operation) {
    case S3Operation::kListBuckets:
      return listBuckets(call);
    case S3Operation::kHeadBucket:
      // Nothing is left to look up, as handleS3 has already compared the bucket's name with the
      // configured one.
      return call.answerEmpty();
    case S3Operation::kCreateBucket:
      return call.fail(409, "BucketAlreadyOwnedByYou",
                       "Your previous request to create the named bucket succeeded and you "
                       "already own it.");
    case S3Operation::kGetBucketLocation:
      return bucketLocation(call);
    case S3Operation::kListMultipartUploads:
      return listMultipartUploads(call);
    case S3Operation::kListObjectsV2:
      return listObjects(call, true);
    case S3Operation::kListObjects:
      return listObjects(call, false);
    case S3Operation::kDeleteObjects:
      return deleteObjects(call);
    case S3Operation::kPutObject:
      return putObject(call);
    case S3Operation::kHeadObject:
      return headObject(call);
    case S3Operation::kDeleteObject:
      return deleteObject(call);
    case S3Operation::kCreateMultipartUpload:
      return createMultipartUpload(call);
    case S3Operation::kUploadPart:
      return uploadPart(call);
    case S3Operation::kCompleteMultipartUpload:
      return completeMultipartUpload(call);
    case S3Operation::kAbortMultipartUpload:
      return abortMultipartUpload(call);
    case S3Operation::kListParts:
      return listParts(call);
    case S3Operation::kNotImplemented:
      break;
  }
  return call.fail(501, "NotImplemented",
                   "A header you provided implies functionality that is not implemented");
}

}  // namespace

std::string s3ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                       std::string_view request_id) {
  return std::string(kXmlHead) + "<Error>" + xmlElement("Code", code) +
         xmlElement("Message", message) + xmlElement("Resource", resource) +
         xmlElement("RequestId", request_id) + "</Error>";
}

// Works from the exchange alone, with the same inputs as handleS3, so the metrics can also label a
// request that was refused before its operation was determined.
S3Operation s3OperationOf(const Exchange& ex, const Config& config) {
  return s3OperationOf(ex.method(), s3AddressOf(ex.path(), ex.header("host"), config.S3.Domain),
                       QueryParams::parse(ex.rawQuery()), !ex.header("x-amz-copy-source").empty());
}

Task<void> handleS3(Exchange& ex, const Config& config) {
  S3Call call{.ex = ex, .config = config, .id = requestId()};
  const std::string_view target = ex.head().target;
  // Without a '?' find gives npos, and substr then keeps the whole target. This raw path serves
  // both the signature check and the errors' Resource element.
  call.resource = std::string(target.substr(0, target.find('?')));
  // Set before the first check that can fail, so refusals carry the id as well.
  ex.addResponseHeader("x-amz-request-id", call.id);
  SigV4Request request{ex.method(), call.resource, ex.rawQuery(), ex.headers()};
  auto secret = [&config](std::string_view key) { return secretOf(config, key); };
  SigV4Verdict verdict = verifySigV4(request, secret, static_cast<int64_t>(std::time(nullptr)));
  if (verdict.fault != SigV4Fault::kNone) {
    co_return co_await call.fail(faultStatus(verdict.fault), sigV4FaultCode(verdict.fault),
                                 verdict.message);
  }
  // The signature proves knowledge of the secret for whatever region the client named, so the
  // region is compared separately. The message names the expected one, which lets a client correct
  // itself.
  if (verdict.auth.region != config.S3.Region) {
    const std::string message =
        "the region '" + verdict.auth.region + "' is wrong; expecting '" + config.S3.Region + "'";
    co_return co_await call.fail(400, "AuthorizationHeaderMalformed", message);
  }
  call.auth = std::move(verdict.auth);
  // The key is read from call.auth because verdict.auth has just been moved from.
  call.secret = secretOf(config, call.auth.access_key);
  call.address = s3AddressOf(ex.path(), ex.header("host"), config.S3.Domain);
  call.operation =
      s3OperationOf(ex.method(), call.address, ex.query(), !ex.header("x-amz-copy-source").empty());
  // Without a bucket only the listing of buckets makes sense. This goes before the name comparison
  // so that such a request gets 405 and not NoSuchBucket.
  if (call.address.bucket.empty() && call.operation != S3Operation::kListBuckets) {
    co_return co_await call.fail(405, "MethodNotAllowed",
                                 "The specified method is not allowed against this resource.");
  }
  if (!call.address.bucket.empty() && call.address.bucket != config.S3.Bucket) {
    co_return co_await call.fail(404, "NoSuchBucket", "The specified bucket does not exist");
  }
  co_await answer(call);
}

}  // namespace ferrobin
