#pragma once

// A request body stored through the S3 front: with the checks the request asks for (the signed
// payload's SHA-256, Content-MD5, an x-amz-checksum-* header), its MD5 taken as the ETag in the
// same pass, every refusal answered as S3 answers it.

#include <optional>
#include <string>

#include "s3/s3_call.h"
#include "s3/s3_checksum.h"
#include "store/body_store.h"

namespace ferrobin {

struct S3Stored {
  uint64_t size = 0;
  std::string etag;  // the body's MD5, without quotes
  std::optional<ChecksumAlgorithm> algorithm = {};
  std::string checksum = {};  // base64, when a checksum was taken
};

// Stores the body into `to` (its checks are set from the request here), taking the checksum
// `algorithm` too when given. Nothing when the request was answered already: a refusal, or a
// client gone.
Task<std::optional<S3Stored>> storeS3Body(S3Call& call, BodyTarget to,
                                          std::optional<ChecksumAlgorithm> algorithm = {});

// The ETag and checksum headers of an answer to a stored body.
void addStoredHeaders(S3Call& call, const S3Stored& stored);

}  // namespace ferrobin
