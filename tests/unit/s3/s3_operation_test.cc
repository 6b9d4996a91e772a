/*
 * Checks how a request becomes an S3 operation: path, host and configured domain are split into
 * bucket and key, then method, address and query select the operation. Both steps run over tables
 * with EXPECT, so one failing row does not hide the rows after it. The second table uses addresses
 * built by hand and so does not depend on the splitting.
 */
#include "s3/s3_operation.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

TEST(S3Operation, AddressPathStyleAndVirtualHosted) {
  struct Case {
    const char* path;
    const char* host;
    // Without a domain the bucket comes from the path. With one, a host of the form
    // "uploads.s3.example.org", with or without a port, supplies the bucket, and the path after
    // its first slash is the whole key: "/a/b.txt" gives "a/b.txt".
    const char* domain;
    const char* bucket;
    const char* key;
  } cases[] = {
      {"/", "localhost:9300", "", "", ""},
      {"/uploads", "localhost:9300", "", "uploads", ""},
      {"/uploads/", "localhost:9300", "", "uploads", ""},
      {"/uploads/a/b c.txt", "localhost:9300", "", "uploads", "a/b c.txt"},
      {"/a/b.txt", "uploads.s3.example.org:9300", "s3.example.org", "uploads", "a/b.txt"},
      {"/a/b.txt", "uploads.s3.example.org", "s3.example.org", "uploads", "a/b.txt"},
      {"/", "uploads.s3.example.org", "s3.example.org", "uploads", ""},
      // The domain itself, or a host merely ending in its text, is path-style.
      {"/uploads/k", "s3.example.org", "s3.example.org", "uploads", "k"},
      {"/uploads/k", "xs3.example.org", "s3.example.org", "uploads", "k"},
  };
  for (const auto& c : cases) {
    S3Address a = s3AddressOf(c.path, c.host, c.domain);
    EXPECT_EQ(a.bucket, c.bucket) << c.path << " " << c.host;
    EXPECT_EQ(a.key, c.key) << c.path << " " << c.host;
  }
}

TEST(S3Operation, ToldByMethodAddressAndQuery) {
  // An empty bucket stands for the service and an empty key for the bucket itself. The table keeps
  // pointers to these, so they have to outlive it.
  const S3Address service{}, bucket{"uploads", ""}, object{"uploads", "k"};
  struct Case {
    const char* method;
    const S3Address* address;
    const char* query;
    S3Operation op;
  } cases[] = {
      {"GET", &service, "", S3Operation::kListBuckets},
      {"HEAD", &bucket, "", S3Operation::kHeadBucket},
      {"PUT", &bucket, "", S3Operation::kCreateBucket},
      {"PUT", &bucket, "acl", S3Operation::kNotImplemented},
      {"GET", &bucket, "location", S3Operation::kGetBucketLocation},
      {"GET", &bucket, "uploads&prefix=a", S3Operation::kListMultipartUploads},
      {"POST", &bucket, "delete", S3Operation::kDeleteObjects},
      {"GET", &bucket, "list-type=2&prefix=a", S3Operation::kListObjectsV2},
      {"GET", &bucket, "marker=a&encoding-type=url", S3Operation::kListObjects},
      {"GET", &bucket, "versions", S3Operation::kNotImplemented},
      {"GET", &bucket, "list-type=1", S3Operation::kNotImplemented},
      {"PUT", &object, "", S3Operation::kPutObject},
      {"PUT", &object, "x-id=PutObject&X-Amz-Signature=ab", S3Operation::kPutObject},
      {"PUT", &object, "partNumber=1&uploadId=x", S3Operation::kUploadPart},
      {"PUT", &object, "acl", S3Operation::kNotImplemented},
      {"POST", &object, "uploads", S3Operation::kCreateMultipartUpload},
      {"POST", &object, "uploadId=x", S3Operation::kCompleteMultipartUpload},
      {"DELETE", &object, "uploadId=x", S3Operation::kAbortMultipartUpload},
      {"DELETE", &object, "", S3Operation::kDeleteObject},
      {"DELETE", &object, "tagging", S3Operation::kNotImplemented},
      {"GET", &object, "uploadId=x", S3Operation::kListParts},
      {"GET", &object, "", S3Operation::kNotImplemented},  // GetObject: ferrobin does not serve
      {"HEAD", &object, "", S3Operation::kHeadObject},
  };
  for (const auto& c : cases) {
    // A subresource such as "acl" must yield kNotImplemented: taken for a plain PUT, it would
    // store the ACL document as the object's content. Parameters like "x-id" leave the operation
    // as it is.
    EXPECT_EQ(s3OperationOf(c.method, *c.address, QueryParams::parse(c.query), false), c.op)
        << c.method << " ?" << c.query;
  }
  // A copy is no plain put.
  EXPECT_EQ(s3OperationOf("PUT", object, QueryParams::parse(""), true),
            S3Operation::kNotImplemented);
}

}  // namespace
}  // namespace ferrobin
