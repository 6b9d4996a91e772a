/*
 * Shapes answers in S3's form and reads small pieces of a request. Errors funnel into one XML
 * answer, whether named by the caller or derived from a store error. Metadata makes a round trip:
 * request headers become lines of one string, and such a string becomes response headers again.
 * The element helpers return text for the caller to join into a document.
 */
#include "s3/s3_call.h"

#include <cctype>
#include <ctime>

#include "base/log_text.h"
#include "base/process_log.h"
#include "base/text.h"
#include "s3/s3_front.h"

namespace ferrobin {

namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string formatTime(int64_t unix_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return {text, n};
}

}  // namespace

// (Every text handed to a co_await is named first: g++ 12 may destroy a temporary argument of a
// co_await twice.)
Task<void> S3Call::fail(int status, std::string_view code, std::string_view message) {
  // An answer to HEAD carries no body, so the status alone tells of the error.
  std::string type = ex.method() == "HEAD" ? "" : "application/xml";
  std::string body = ex.method() == "HEAD" ? "" : s3ErrorXml(code, message, resource, id);
  co_await ex.send(status, std::move(type), std::move(body));
}

Task<void> S3Call::answerXml(std::string body) {
  std::string type = "application/xml";
  std::string whole = kXmlHead + body;
  co_await ex.send(200, std::move(type), std::move(whole));
}

Task<void> S3Call::answerEmpty(int status) {
  std::string none;
  co_await ex.send(status, none, none);
}

// Three kinds are handled on their own, and a client that is gone gets no answer. The rest are
// logged with their message while the client sees a fixed text.
Task<void> S3Call::failStore(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kTooLarge:
      co_return co_await fail(400, "EntityTooLarge",
                              "Your proposed upload exceeds the maximum allowed size");
    case ErrorKind::kClientGone:
      co_return;
    case ErrorKind::kRefused:
      co_return co_await fail(403, "AccessDenied", error.message);
    default:
      break;
  }
  logLine("s3: " + std::string(s3OperationName(operation)) + " " + logText(address.key) + ": " +
          error.message);
  co_await fail(500, "InternalError", "We encountered an internal error. Please try again.");
}

Task<Result<std::string>> readSmallBody(Exchange& exchange, size_t limit) {
  std::string body;
  char buffer[16384];
  while (true) {
    auto n = co_await exchange.readBody(std::span<char>(buffer, sizeof buffer));
    if (!n) co_return n.error();
    if (*n == 0) break;
    // Tested before appending, so a body of exactly `limit` bytes passes and `body` never exceeds
    // it.
    if (body.size() + *n > limit) co_return makeError(ErrorKind::kTooLarge, "body too large");
    body.append(buffer, *n);
  }
  co_return body;
}

Result<std::string> requestMetadata(const Exchange& exchange) {
  constexpr std::string_view kPrefix = "x-amz-meta-";
  constexpr size_t kLargest = 2048;
  std::string metadata;
  size_t size = 0;
  for (const auto& field : exchange.headers()) {
    if (field.name.size() <= kPrefix.size()) continue;
    std::string name;
    for (char c : field.name)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    name.erase(0, kPrefix.size());
    // "x-amz-meta-Color: red" is kept as "color:red" and a newline, and counts 5 + 3 = 8 bytes:
    // the separators are left out. A total of exactly 2048 passes.
    size += name.size() + field.value.size();
    metadata += name + ":" + field.value + "\n";
  }
  if (size > kLargest) {
    return makeError("Your metadata headers exceed the maximum allowed metadata size.");
  }
  return metadata;
}

void addMetadataHeaders(Exchange& exchange, std::string_view metadata) {
  while (!metadata.empty()) {
    const size_t end = metadata.find('\n');
    const std::string_view line = metadata.substr(0, end);
    // The first colon splits the line, so colons in the value survive.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      exchange.addResponseHeader("x-amz-meta-" + std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 1)));
    }
    // npos + 1 wraps to 0, so without this break a last line lacking its newline would loop
    // forever.
    if (end == std::string_view::npos) break;
    metadata.remove_prefix(end + 1);
  }
}

// Only `text` is escaped; `name` goes in as it is. The 5 extra characters reserved are the
// brackets and the slash of both tags.
std::string xmlElement(std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(name.size() * 2 + text.size() + 5);
  out += '<';
  out += name;
  out += '>';
  out += markupEscape(text);
  out += "</";
  out += name;
  out += '>';
  return out;
}

// Gives the opening tag alone; the closing one is left to the caller.
std::string xmlRoot(std::string_view name) {
  std::string root = "<";
  root += name;
  root += " xmlns=\"";
  root += kS3XmlNamespace;
  root += "\">";
  return root;
}

// 0 gives "1970-01-01T00:00:00.000Z"; the milliseconds are fixed because the input has whole
// seconds.
std::string isoTime(int64_t unix_seconds) {
  return formatTime(unix_seconds, "%Y-%m-%dT%H:%M:%S.000Z");
}

std::string httpTime(int64_t unix_seconds) {
  return formatTime(unix_seconds, "%a, %d %b %Y %H:%M:%S GMT");
}

}  // namespace ferrobin
