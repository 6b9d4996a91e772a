/*
 * Works out which S3 operation a request asks for and gives that operation its text names. Data
 * goes one way: s3AddressOf turns host and path into a bucket and a key, s3OperationOf combines
 * that address with the method and the query, and s3RouteLabel builds on s3OperationName. An empty
 * bucket or key carries meaning between the steps, as it tells a service or bucket request from an
 * object one. No state is kept between calls.
 */
#include "s3/s3_operation.h"

namespace ferrobin {

std::string_view s3OperationName(S3Operation op) {
  // With no default label, a compiler that warns about unhandled enumerators can point out one
  // added without a name.
  switch (op) {
    case S3Operation::kListBuckets:
      return "ListBuckets";
    case S3Operation::kHeadBucket:
      return "HeadBucket";
    case S3Operation::kCreateBucket:
      return "CreateBucket";
    case S3Operation::kGetBucketLocation:
      return "GetBucketLocation";
    case S3Operation::kListMultipartUploads:
      return "ListMultipartUploads";
    case S3Operation::kListObjectsV2:
      return "ListObjectsV2";
    case S3Operation::kListObjects:
      return "ListObjects";
    case S3Operation::kDeleteObjects:
      return "DeleteObjects";
    case S3Operation::kPutObject:
      return "PutObject";
    case S3Operation::kHeadObject:
      return "HeadObject";
    case S3Operation::kDeleteObject:
      return "DeleteObject";
    case S3Operation::kCreateMultipartUpload:
      return "CreateMultipartUpload";
    case S3Operation::kUploadPart:
      return "UploadPart";
    case S3Operation::kCompleteMultipartUpload:
      return "CompleteMultipartUpload";
    case S3Operation::kAbortMultipartUpload:
      return "AbortMultipartUpload";
    case S3Operation::kListParts:
      return "ListParts";
    case S3Operation::kNotImplemented:
      break;
  }
  return "NotImplemented";
}

S3Address s3AddressOf(std::string_view path, std::string_view host, std::string_view domain) {
  if (!domain.empty()) {
    std::string_view name = host;
    // The last colon starts the port, except in a host with "]": a bracketed IPv6 address has
    // colons of its own and is left whole.
    if (const size_t colon = name.rfind(':');
        colon != std::string_view::npos && name.find(']') == std::string_view::npos) {
      name = name.substr(0, colon);  // the port
    }
    // Demands at least one character before the dot. With domain "s3.local", "photos.s3.local" has
    // its dot at 15 - 8 - 1 = 6, so the bucket is "photos"; "mys3.local" has no dot there and
    // falls through to path-style.
    if (name.size() > domain.size() + 1 && name.ends_with(domain) &&
        name[name.size() - domain.size() - 1] == '.') {
      // Drops the leading slash, so "/" leaves an empty key and addresses the bucket. The empty
      // check is needed because substr(1) throws on an empty view.
      std::string_view key = path.empty() ? path : path.substr(1);
      return {std::string(name.substr(0, name.size() - domain.size() - 1)), std::string(key)};
    }
  }
  if (path.size() <= 1) return {};
  const size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return {std::string(path.substr(1)), ""};
  // Only the slash after the bucket splits: "/b/x/y" gives key "x/y", and "/b/" gives an empty
  // key, the same address as "/b".
  return {std::string(path.substr(1, slash - 1)), std::string(path.substr(slash + 1))};
}

namespace {

// Query names that make a request to an object another operation than the plain one, none of
// which the front does.
constexpr std::string_view kSubresources[] = {"acl",       "tagging", "retention", "legal-hold",
                                              "torrent",   "restore", "select",    "attributes",
                                              "versionId", "uploads", "uploadId",  "partNumber"};

}  // namespace

// Tests run from the service to the bucket to the object, and the first match wins, so their order
// is part of the rules.
S3Operation s3OperationOf(std::string_view method, const S3Address& address,
                          const QueryParams& query, bool copy_source) {
  auto has = [&query](std::string_view name) { return query.get(name).has_value(); };
  if (address.bucket.empty()) {
    return method == "GET" ? S3Operation::kListBuckets : S3Operation::kNotImplemented;
  }
  if (address.key.empty()) {
    if (method == "HEAD") return S3Operation::kHeadBucket;
    if (method == "PUT" && query.size() == 0) return S3Operation::kCreateBucket;
    if (method == "GET" && has("location")) return S3Operation::kGetBucketLocation;
    if (method == "GET" && has("uploads")) return S3Operation::kListMultipartUploads;
    if (method == "POST" && has("delete")) return S3Operation::kDeleteObjects;
    // Any other list-type falls to the loop below, whose list holds the name too, and ends as
    // kNotImplemented.
    if (method == "GET" && query.get("list-type") == "2") return S3Operation::kListObjectsV2;
    bool listing = method == "GET";
    for (auto name : {"acl", "cors", "policy", "versioning", "lifecycle", "tagging", "website",
                      "logging", "notification", "encryption", "versions", "list-type"}) {
      listing = listing && !has(name);
    }
    if (listing) return S3Operation::kListObjects;
    return S3Operation::kNotImplemented;
  }
  const bool upload = has("uploadId");
  // Must come before the plain test, since uploadId and partNumber both count as subresources
  // there. A copy source rules out both kinds of PUT.
  if (method == "PUT" && upload && has("partNumber") && !copy_source) {
    return S3Operation::kUploadPart;
  }
  bool plain = true;
  for (auto name : kSubresources) plain = plain && !has(name);
  if (method == "PUT" && plain && !copy_source) return S3Operation::kPutObject;
  if (method == "POST" && has("uploads")) return S3Operation::kCreateMultipartUpload;
  if (method == "POST" && upload) return S3Operation::kCompleteMultipartUpload;
  if (method == "DELETE" && upload) return S3Operation::kAbortMultipartUpload;
  if (method == "DELETE" && plain) return S3Operation::kDeleteObject;
  if (method == "GET" && upload) return S3Operation::kListParts;
  if (method == "HEAD" && plain) return S3Operation::kHeadObject;
  // A GET of an object without uploadId ends here, as does a DELETE or HEAD with versionId.
  return S3Operation::kNotImplemented;
}

std::string s3RouteLabel(S3Operation op) { return "s3 " + std::string(s3OperationName(op)); }

}  // namespace ferrobin
