#pragma once

// One request to the S3 front as its operations see it: the exchange, the configuration, the
// request's id and address, and the answers S3 gives (XML bodies, errors in S3's XML form).

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/exchange.h"
#include "s3/s3_operation.h"
#include "s3/sigv4.h"

namespace ferrobin {

inline constexpr const char* kS3XmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

struct S3Call {
  Exchange& ex;
  const Config& config;
  std::string id;             // x-amz-request-id
  std::string resource = {};  // the raw path, for errors' <Resource>
  S3Address address = {};     // the bucket and the key
  S3Operation operation = S3Operation::kNotImplemented;
  SigV4Auth auth = {};                  // what the request's signature claims
  const std::string* secret = nullptr;  // the secret it was verified with

  // An S3 error: its status, code and message (no body for HEAD).
  Task<void> fail(int status, std::string_view code, std::string_view message);
  // 200 with `body` after the XML declaration.
  Task<void> answerXml(std::string body);
  // `status` with no body.
  Task<void> answerEmpty(int status = 200);
  // The S3 error for a failure of the store: sizes and checksums as S3 names them, a client gone
  // (nothing is sent), anything else logged and answered as InternalError.
  Task<void> failStore(const Error& error);
};

// Reads a whole request body of at most `limit` bytes; an error of kind kTooLarge past it.
Task<Result<std::string>> readSmallBody(Exchange& exchange, size_t limit);

// The object metadata a request gives (its x-amz-meta-* headers) as "name:value\n" each, the
// names in lower case without the prefix; an error when they pass S3's 2 KB.
[[nodiscard]] Result<std::string> requestMetadata(const Exchange& exchange);

// The answer headers of kept metadata: x-amz-meta-<name>: <value>.
void addMetadataHeaders(Exchange& exchange, std::string_view metadata);

// "<name>text</name>", the text escaped.
std::string xmlElement(std::string_view name, std::string_view text);

// The opening tag of an answer's root element, with S3's namespace.
std::string xmlRoot(std::string_view name);

// A time as S3's listings write it: "2026-12-17T22:43:20.000Z".
std::string isoTime(int64_t unix_seconds);

// A time as HTTP headers write it: "Thu, 17 Dec 2026 22:43:20 GMT".
std::string httpTime(int64_t unix_seconds);

}  // namespace ferrobin
