#pragma once

// The service's routes as the client calls them: signed URLs, answers turned into messages, and
// the requests on a whole upload (its part listing, its abort).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/http_client.h"

namespace ferrobin::cli {

// The service's URL without trailing slashes.
std::string serviceRoot(const Settings& settings);

// The URL of `path` on the service with a query signed for `grant` over `options`.
std::string signedUrl(const Settings& settings, std::string_view path,
                      const RequestOptions& options, const Grant& grant);

// The URL of the grant's route on the service, signed for `grant` over `options`.
std::string signedUrl(const Settings& settings, const RequestOptions& options, const Grant& grant);

// The envelope's message with the status, or the raw body when it is no envelope.
std::string refusalText(const HttpResult& result);

// refusalText, and on a line of its own what to do about a refused signature.
std::string refusalReport(const Settings& settings, const HttpResult& result);

// Prints "error: " and the refusal's report; the exit status for it.
int reportRefusal(const Settings& settings, const HttpResult& result);

// Writes "error: <text>" to standard error and keeps the text for --json (lastError).
void reportError(const std::string& text);
// The text of the last error reported, "" when none was.
const std::string& lastError();

// Writes `object` as one line of JSON on standard output.
void printJson(JsonObject object);

// Why a request failed: the refusal's report, or why the service could not be reached.
std::string failureText(const Settings& settings, const HttpResult& result);

// Prints that the service could not be reached, and why; the exit status for it.
int reportNetworkFailure(const Settings& settings, const HttpResult& result);

// What the service holds of an upload: part number to size.
struct StoredParts {
  HttpResult answer;   // the answer that ended the listing (status 0: none came)
  bool known = false;  // the service said what it holds (nothing, when `sizes` is empty)
  std::map<int64_t, uint64_t> sizes;
};

// Lists the parts the service holds of `upload_id`, page by page. Not known when the service
// could not be reached or does not list parts.
StoredParts listStoredParts(HttpClient& client, const Settings& settings, const std::string& key,
                            const std::string& upload_id);

// Asks the service to remove the parts of `upload_id`.
HttpResult abortUpload(HttpClient& client, const Settings& settings, const std::string& key,
                       const std::string& upload_id);

}  // namespace ferrobin::cli
