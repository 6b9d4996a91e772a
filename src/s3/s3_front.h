#pragma once

// The S3-compatible front: S3 clients' requests over the one bucket whose objects are the files
// of the upload directory, path-style (/bucket/key), each signed with Signature Version 4 under
// one of the configured credentials. Objects are stored whole (PutObject) or in parts (the
// multipart operations, on the chunk area as the native parted uploads), looked at (HeadObject)
// and deleted; every other operation answers 501 NotImplemented, in S3's XML form like every
// refusal.

#include <string>
#include <string_view>

#include "config/config.h"
#include "http/exchange.h"
#include "s3/s3_operation.h"

namespace ferrobin {

// The handler of every request to the S3 listener.
Task<void> handleS3(Exchange& exchange, const Config& config);

// The operation a request to the front is, for the metrics.
S3Operation s3OperationOf(const Exchange& exchange, const Config& config);

// S3's error body: <Error><Code>, <Message>, <Resource>, <RequestId>.
std::string s3ErrorXml(std::string_view code, std::string_view message, std::string_view resource,
                       std::string_view request_id);

}  // namespace ferrobin
