/*
 * Runs the client's sign, health, rm and abort commands and returns their exit statuses. For sign
 * and rm, grantFor sets the expiry and action, the SHA-256 of a body is added to the grant, and
 * only then is the query or URL signed, since the signature has to cover the finished options. The
 * commands that talk to the service read a status of 0 as no HTTP answer and any status but 200 as
 * a refusal, and with the JSON setting report failures as objects on standard output.
 */
#include "cli/commands.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "admission/signature.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "cli/answer.h"
#include "cli/http_client.h"
#include "cli/requests.h"

namespace ferrobin::cli {
// Leaves out members that still hold their defaults. Size is tested against -1 rather than 0, so
// an empty file's length is still written as "Size":0, while a part number of 0 means none.
std::string optionsText(const RequestOptions& options, const Grant& grant) {
  JsonObject o;
  if (!options.key.empty()) o.emplace_back("Key", options.key);
  if (!options.upload_id.empty()) o.emplace_back("UploadId", options.upload_id);
  if (options.part != 0) o.emplace_back("PartNumber", options.part);
  if (!options.content_type.empty()) o.emplace_back("ContentType", options.content_type);
  if (!options.sha256.empty()) o.emplace_back("Sha256", options.sha256);
  if (!options.crc32c.empty()) o.emplace_back("Crc32c", options.crc32c);
  if (options.part_marker != 0) o.emplace_back("PartNumberMarker", options.part_marker);
  if (options.size >= 0) o.emplace_back("Size", options.size);
  if (grant.expires != 0) o.emplace_back("Expires", grant.expires);
  if (!grant.action.empty()) o.emplace_back("Action", grant.action);
  if (!grant.body_sha256.empty()) o.emplace_back("BodySha256", grant.body_sha256);
  return encodeJson(Json(std::move(o)));
}

// Turns a lifetime into an absolute time by this machine's clock: at Unix time 1000 the default
// 900 seconds give an expiry of 1900.
Grant grantFor(Action route, int64_t lifetime_seconds) {
  return Grant{.expires = static_cast<int64_t>(std::time(nullptr)) + lifetime_seconds,
               .action = std::string(routeOf(route).signed_action),
               .route = route};
}

int runSign(const Settings& s, const SignRequest& r) {
  if (s.api_key.empty()) {
    std::fprintf(stderr, "error: no API key is set: set FERROBIN_API_KEY or use --api-key-file\n");
    return kUsage;
  }
  // "put" names the upload route, whose signed action is "upload"; the others are their actions.
  const Route* url_route = routeSigned(r.url_for == "put" ? "upload" : r.url_for);
  // An explicit action wins over the one --url-for implies; the URL's path still comes from
  // --url-for. When the lookup finds no route, the next line falls back to upload.
  const Route* action_route = r.action.empty() ? url_route : routeSigned(r.action);
  if (!action_route) action_route = &routeOf(Action::kUpload);
  // What the signed request cannot go without: a key to store under (a deletion's keys are in its
  // body, a listing names only its upload), and a deletion's body, whose SHA-256 strict servers
  // require in the signature.
  const Action signed_for = action_route->action;
  // These checks run before anything is signed, so a request that lacks a needed part gives a
  // usage error and prints nothing on standard output.
  if (r.key.empty() && signed_for != Action::kDelete && signed_for != Action::kParts) {
    std::fprintf(stderr, "error: sign needs --key for the %s action\n",
                 std::string(action_route->signed_action).c_str());
    return kUsage;
  }
  if (signed_for == Action::kDelete && r.body_file.empty()) {
    std::fprintf(stderr,
                 "error: a deletion's signature needs --body FILE, the exact body it will send\n");
    return kUsage;
  }
  Grant grant = grantFor(signed_for, r.expires);
  // Any action may carry a body file, though only a deletion must. It is opened in binary mode and
  // hashed byte for byte, so a trailing newline in the file counts and has to be sent as well.
  if (!r.body_file.empty()) {
    std::ifstream in(r.body_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "error: cannot read %s\n", r.body_file.c_str());
      return kUsage;
    }
    std::stringstream body;
    body << in.rdbuf();
    grant.body_sha256 = sha256Hex(body.str());
  }
  RequestOptions options{.key = r.key,
                         .upload_id = r.upload_id,
                         .part = r.part,
                         .content_type = r.content_type,
                         .sha256 = r.sha256};
  if (r.url_for.empty()) {
    std::printf("%s\n", signedQuery(s.api_key, optionsText(options, grant)).c_str());
    return kOk;
  }
  // url_route is found here because the command line takes only the names in urlForNames() for
  // --url-for.
  std::printf("%s\n", signedUrl(s, url_route->path, options, grant).c_str());
  return kOk;
}

int runHealth(const Settings& s) {
  HttpClient client;
  HttpResult r = client.get(serviceRoot(s) + std::string(routeOf(Action::kHealth).path));
  // Three outcomes: 0 gives kNetwork, 200 gives kOk, and any other status, such as 503, gives
  // kRefused.
  const int status = r.status == 0 ? kNetwork : r.status == 200 ? kOk : kRefused;
  if (s.json) {
    // The service's own answer when it is an object; else an object saying what went wrong.
    if (status == kOk && parseAnswer(r.body).is_object()) {
      std::printf("%s\n", r.body.c_str());
    } else {
      printJson(JsonObject{{"ok", false}, {"error", failureText(s, r)}});
    }
    return status;
  }
  if (r.status == 0) return reportNetworkFailure(s, r);
  // Without JSON output the body is printed for a refusal too, so an unhealthy service's
  // explanation reaches the user; the exit status tells the two apart.
  std::printf("%s\n", r.body.c_str());
  return status;
}

int runRemove(const Settings& s, const std::vector<std::string>& keys) {
  JsonArray list;
  for (const auto& k : keys) list.emplace_back(k);
  // The body is encoded once and the same string is hashed and sent. Encoding it again after
  // signing could change bytes that the signature binds.
  std::string body = encodeJson(Json(JsonObject{{"keys", std::move(list)}}));
  Grant grant = grantFor(Action::kDelete);
  grant.body_sha256 = sha256Hex(body);
  HttpClient client;
  HttpResult r = client.post(signedUrl(s, {}, grant), body);
  // With JSON output, a request that failed as a whole gives a single object without a key, in
  // place of the objects per key.
  if (r.status != 200 && s.json) {
    printJson(JsonObject{{"ok", false}, {"error", failureText(s, r)}});
    return r.status == 0 ? kNetwork : kRefused;
  }
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  boost::json::value answer = parseAnswer(r.body);
  const boost::json::value* data = memberOf(answer, "data");
  // Reached with no data when the body is not JSON, is no object or lacks the member, as
  // parseAnswer gives null and memberOf then finds nothing.
  if (!data) {
    std::fprintf(stderr, "error: unexpected answer: %s\n", r.body.c_str());
    return kRefused;
  }
  // A 200 can still report keys that were not deleted. One entry in "failed" makes the exit status
  // kRefused, even when the other keys went through.
  bool all = true;
  if (const auto* deleted = memberOf(*data, "deleted"); deleted && deleted->is_array()) {
    for (const auto& k : deleted->as_array()) {
      // An entry that is no string is skipped, as it names no key to print.
      if (!k.is_string()) continue;
      if (s.json) {
        printJson(JsonObject{{"key", std::string(k.as_string())}, {"deleted", true}});
      } else {
        std::printf("deleted: %s\n", k.as_string().c_str());
      }
    }
  }
  if (const auto* failed = memberOf(*data, "failed"); failed && failed->is_array()) {
    for (const auto& f : failed->as_array()) {
      all = false;
      // memberText gives empty text for a missing member; the plain line shows "?" for it, while
      // the JSON object carries the empty string.
      std::string key = memberText(f, "key"), reason = memberText(f, "reason");
      if (s.json) {
        printJson(JsonObject{{"key", key}, {"deleted", false}, {"reason", reason}});
        continue;
      }
      std::printf("failed: %s: %s\n", key.empty() ? "?" : key.c_str(),
                  reason.empty() ? "?" : reason.c_str());
    }
  }
  return all ? kOk : kRefused;
}

int runAbort(const Settings& s, const std::string& key, const std::string& upload_id) {
  HttpClient client;
  HttpResult r = abortUpload(client, s, key, upload_id);
  if (s.json) {
    // The object names the key and upload id in both outcomes, so a script can match the result to
    // its request; "error" is added only when the abort failed.
    JsonObject o{{"key", key}, {"uploadId", upload_id}, {"aborted", r.status == 200}};
    if (r.status != 200) o.emplace_back("error", failureText(s, r));
    printJson(std::move(o));
    return r.status == 200 ? kOk : r.status == 0 ? kNetwork : kRefused;
  }
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  std::printf("aborted upload %s of %s\n", upload_id.c_str(), key.c_str());
  return kOk;
}

}  // namespace ferrobin::cli
