/*
 * Builds signed URLs, sends the listing and abort requests, and turns answers into error text and
 * exit statuses. failureText chooses between the service's refusal and the network's error, and
 * the reporting functions pass their text to reportError, which prints it and keeps it for
 * lastError. The listing follows page markers in a loop, with a newly signed URL for each page.
 */
#include "cli/requests.h"

#include <cstdio>

#include "admission/signature.h"
#include "cli/answer.h"

namespace ferrobin::cli {

std::string serviceRoot(const Settings& settings) {
  std::string url = settings.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string signedUrl(const Settings& settings, std::string_view path,
                      const RequestOptions& options, const Grant& grant) {
  // The path is appended as it is and must bring its own leading slash, since serviceRoot has
  // removed those at the end of the URL.
  return serviceRoot(settings) + std::string(path) + "?" +
         signedQuery(settings.api_key, optionsText(options, grant));
}

std::string signedUrl(const Settings& settings, const RequestOptions& options, const Grant& grant) {
  return signedUrl(settings, routeOf(grant.route).path, options, grant);
}

std::string refusalText(const HttpResult& r) {
  boost::json::value answer = parseAnswer(r.body);
  std::string message =
      memberOf(answer, "message") ? memberText(answer, "message") : plainText(r.body);
  return message + " (HTTP " + std::to_string(r.status) + ")";
}

std::string refusalReport(const Settings& settings, const HttpResult& r) {
  std::string text = refusalText(r);
  // Only a 403 with this exact message gets the hint about the key; other refusals, other 403s
  // included, keep their plain text.
  if (r.status == 403 && memberText(parseAnswer(r.body), "message") == kInvalidSignature) {
    text += settings.api_key.empty()
                ? "\nno API key is set: set FERROBIN_API_KEY or use --api-key-file"
                : "\ncheck that FERROBIN_API_KEY matches the server's apikey";
  }
  return text;
}

namespace {
std::string last_error;
}  // namespace

void reportError(const std::string& text) {
  last_error = text;
  std::fprintf(stderr, "error: %s\n", text.c_str());
}

const std::string& lastError() { return last_error; }

int reportRefusal(const Settings& settings, const HttpResult& r) {
  reportError(refusalReport(settings, r));
  return kRefused;
}

void printJson(JsonObject object) {
  std::printf("%s\n", encodeJson(Json(std::move(object))).c_str());
  std::fflush(stdout);
}

std::string failureText(const Settings& settings, const HttpResult& r) {
  // Status 0 means that no HTTP answer came; only then is network_error used.
  if (r.status != 0) return refusalReport(settings, r);
  return "cannot reach " + serviceRoot(settings) + ": " + r.network_error;
}

int reportNetworkFailure(const Settings& settings, const HttpResult& r) {
  reportError(failureText(settings, r));
  return kNetwork;
}

namespace {

// Reads one page of a listing into `parts`; the marker of the next page, 0 when it was the last,
// -1 when the answer is not a listing.
int64_t readPage(const std::string& body, std::map<int64_t, uint64_t>& parts) {
  boost::json::value answer = parseAnswer(body);
  const auto* data = memberOf(answer, "data");
  const auto* listed = data ? memberOf(*data, "parts") : nullptr;
  if (!listed || !listed->is_array()) return -1;
  for (const auto& p : listed->as_array()) {
    const auto* number = memberOf(p, "part");
    const auto* size = memberOf(p, "size");
    // One malformed entry rejects the page, though entries before it are already in `parts`: the
    // caller must go by the return value.
    if (!number || !size || !number->is_int64() || !size->is_int64()) return -1;
    parts[number->as_int64()] = static_cast<uint64_t>(size->as_int64());
  }
  const auto* truncated = memberOf(*data, "truncated");
  // A missing or non-boolean flag counts as the last page.
  if (!truncated || !truncated->is_bool() || !truncated->as_bool()) return 0;
  const auto* next = memberOf(*data, "nextPartNumberMarker");
  // A page that says more follows but gives no positive marker is an error, because 0 would pass
  // for a complete listing.
  return next && next->is_int64() && next->as_int64() > 0 ? next->as_int64() : -1;
}

}  // namespace

StoredParts listStoredParts(HttpClient& client, const Settings& settings, const std::string& key,
                            const std::string& upload_id) {
  StoredParts stored;
  RequestOptions options{.key = key, .upload_id = upload_id};
  while (true) {
    stored.answer = client.get(signedUrl(settings, options, grantFor(Action::kParts)));
    if (stored.answer.status == 404 &&
        memberText(parseAnswer(stored.answer.body), "message") == kUploadIdNotFound) {
      stored.known = true;  // nothing stored under the id
      stored.sizes.clear();
      return stored;
    }
    // `known` stays false here and on a bad page below, so `sizes` may then hold earlier pages but
    // is no full listing.
    if (stored.answer.status != 200) return stored;
    int64_t next = readPage(stored.answer.body, stored.sizes);
    // Markers must grow: if the page after marker 1000 named 1000 again, the loop would request it
    // forever.
    if (next < 0 || (next > 0 && next <= options.part_marker)) return stored;
    if (next == 0) {
      stored.known = true;
      return stored;
    }
    options.part_marker = next;
  }
}

HttpResult abortUpload(HttpClient& client, const Settings& settings, const std::string& key,
                       const std::string& upload_id) {
  RequestOptions options{.key = key, .upload_id = upload_id};
  return client.post(signedUrl(settings, options, grantFor(Action::kAbort)), "");
}

}  // namespace ferrobin::cli
