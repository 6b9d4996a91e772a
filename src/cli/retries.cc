/*
 * Holds the state and rules shared by a put's requests: how long a signature lasts, the unit of
 * waiting, how failures are worded and how an upload is completed or given up. Completion runs
 * through withRetries with neverArrived as its filter, while the abort after a 413 is sent just
 * once, by a plain HttpClient without PutClient's stall limit and cancel flag.
 */
#include "cli/retries.h"

#include <unistd.h>

#include <cstdlib>

namespace ferrobin::cli {

std::atomic<bool> stopping{false};
std::atomic<int> requests_in_flight{0};

void holdWhileStopping() {
  while (stopping.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

Grant attemptGrant(Action route) {
  static const int64_t seconds = [] {
    // Read once, at the first call: later changes to the variable have no effect.
    const char* v = std::getenv("FERROBIN_CLI_GRANT_SECONDS");
    return v ? std::atoll(v) : int64_t{900};
  }();
  return grantFor(route, seconds);
}

double retryUnitSeconds() {
  static const double unit = [] {
    const char* v = std::getenv("FERROBIN_CLI_RETRY_UNIT_MS");
    // A value of 250 makes the unit 0.25 s, so the longest wait of 8 units is 2 s.
    return v ? std::atof(v) / 1000 : 1.0;
  }();
  return unit;
}

std::string failureReason(const HttpResult& r, const PutRequest& req) {
  if (r.status != 0) return refusalText(r);
  if (r.refused) return "connection refused";
  if (r.stalled) return "stalled for " + std::to_string(req.stall_timeout) + " s";
  return r.network_error;
}

bool neverArrived(const HttpResult& r) { return r.status == 0 && r.refused; }

// Completes the upload; `sha256` is the whole file's digest.
HttpResult completeUpload(const Settings& s, const PutRequest& req, const std::string& upload_id,
                          const std::string& sha256, const std::string& crc32c) {
  PutClient client(req);
  RequestOptions options{
      .key = req.key, .upload_id = upload_id, .sha256 = sha256, .crc32c = crc32c};
  // With this filter a refused connection is tried again, but a 503 or a stall is returned at
  // once.
  return withRetries(
      req, "completion",
      [&] { return client.post(signedUrl(s, options, attemptGrant(Action::kComplete)), ""); },
      neverArrived);
}

void abortTooLarge(const Settings& s, const std::string& key, const std::string& upload_id,
                   const std::string& journal_path) {
  HttpClient client;
  HttpResult r = abortUpload(client, s, key, upload_id);
  // A 404 counts as removed too. On other answers the journal stays, so the upload id is still on
  // disk.
  if (r.status == 200 || r.status == 404) {
    if (!journal_path.empty()) ::unlink(journal_path.c_str());
    std::fprintf(stderr,
                 "the service takes no file this large: what was sent of upload %s is removed\n",
                 upload_id.c_str());
    return;
  }
  std::fprintf(stderr,
               "the service takes no file this large; remove what was sent of upload %s with\n"
               "  ferrobin-cli abort %s --upload-id %s\n",
               upload_id.c_str(), key.c_str(), upload_id.c_str());
}

}  // namespace ferrobin::cli
