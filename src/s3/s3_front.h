#pragma once

// The S3-compatible front: S3 clients' requests over the one bucket whose objects are the files
// of the upload directory, path-style (/bucket/key), each signed with Signature Version 4 under
// one of the configured credentials. Built so far: PutObject, HeadBucket, GetBucketLocation and
// ListBuckets; every other operation answers 501 NotImplemented, in S3's XML form like every
// refusal.

#include <string>
#include <string_view>

#include "config/config.h"
#include "http/exchange.h"

namespace ferrobin {

// The handler of every request to the S3 listener.
Task<void> handleS3(Exchange& exchange, const Config& config);

// S3's error body: <Error><Code>, <Message>, <Resource>, <RequestId>.
std::string s3ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                       std::string_view request_id);

}  // namespace ferrobin
