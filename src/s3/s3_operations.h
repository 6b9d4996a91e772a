#pragma once

// The S3 operations the front does, each answering its request once.

#include "s3/s3_call.h"

namespace ferrobin {

// Objects (s3_objects.cc).
Task<void> putObject(S3Call& call);
Task<void> headObject(S3Call& call);
Task<void> deleteObject(S3Call& call);
Task<void> deleteObjects(S3Call& call);

// Listings (s3_listing.cc): ListObjectsV2, or ListObjects (v1, with its marker).
Task<void> listObjects(S3Call& call, bool v2);

// Multipart uploads (s3_multipart.cc).
Task<void> createMultipartUpload(S3Call& call);
Task<void> uploadPart(S3Call& call);
Task<void> completeMultipartUpload(S3Call& call);
Task<void> abortMultipartUpload(S3Call& call);
Task<void> listParts(S3Call& call);
Task<void> listMultipartUploads(S3Call& call);

}  // namespace ferrobin
