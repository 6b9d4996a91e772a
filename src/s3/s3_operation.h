#pragma once

// Which S3 operation a request is: told from its method, its address (the bucket and the key,
// path-style or virtual-hosted) and the names in its query, as S3 tells them. The front answers
// by it and the metrics count by it.

#include <array>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace ferrobin {

enum class S3Operation {
  kListBuckets,
  kHeadBucket,
  kCreateBucket,  // of the one bucket, which exists: BucketAlreadyOwnedByYou
  kGetBucketLocation,
  kListMultipartUploads,
  kListObjectsV2,
  kListObjects,
  kDeleteObjects,
  kPutObject,
  kHeadObject,
  kDeleteObject,
  kCreateMultipartUpload,
  kUploadPart,
  kCompleteMultipartUpload,
  kAbortMultipartUpload,
  kListParts,
  kNotImplemented,  // an operation the front does not do (GetObject among them)
};

inline constexpr std::array<S3Operation, 17> kS3Operations = {
    S3Operation::kListBuckets,
    S3Operation::kHeadBucket,
    S3Operation::kCreateBucket,
    S3Operation::kGetBucketLocation,
    S3Operation::kListMultipartUploads,
    S3Operation::kListObjectsV2,
    S3Operation::kListObjects,
    S3Operation::kDeleteObjects,
    S3Operation::kPutObject,
    S3Operation::kHeadObject,
    S3Operation::kDeleteObject,
    S3Operation::kCreateMultipartUpload,
    S3Operation::kUploadPart,
    S3Operation::kCompleteMultipartUpload,
    S3Operation::kAbortMultipartUpload,
    S3Operation::kListParts,
    S3Operation::kNotImplemented,
};

// S3's name of the operation ("PutObject"); "NotImplemented" for the rest.
std::string_view s3OperationName(S3Operation op);

// Where a request points: the service (no bucket), a bucket, or an object of it. `bucket` and
// `key` are decoded.
struct S3Address {
  std::string bucket;
  std::string key;
};

// The address of a request to `path` (decoded) with the Host header `host`: virtual-hosted
// ("<bucket>.<domain>[:port]") when `domain` is set and the host is below it, path-style
// ("/<bucket>/<key>") otherwise.
S3Address s3AddressOf(std::string_view path, std::string_view host, std::string_view domain);

// The operation of a request with `method` to `address`, its query as given.
S3Operation s3OperationOf(std::string_view method, const S3Address& address,
                          const QueryParams& query, bool copy_source);

// The metrics' route labels of the S3 operations, "s3 PutObject" and so on.
std::string s3RouteLabel(S3Operation op);

}  // namespace ferrobin
