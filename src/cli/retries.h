#pragma once

// How a put's requests are made and tried again: each attempt signed anew, failures of the
// network and the service retried with backoff, Ctrl-C on a stream's put stopping them all.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/http_client.h"
#include "cli/progress.h"
#include "cli/requests.h"

namespace ferrobin::cli {

// Set by a first Ctrl-C on a stream's put: transfers under way stop and nothing is tried again.
extern std::atomic<bool> stopping;
// Requests being made now: the stream's remover waits for them to end.
extern std::atomic<int> requests_in_flight;

// Once Ctrl-C stops a stream's put, the remover ends the process: the put's own thread waits
// for it rather than report the transfers it cut as failures.
void holdWhileStopping();

// A grant for one attempt of a put's request: 15 minutes, or the seconds a test sets.
Grant attemptGrant(Action route);

// The retries' unit of waiting: a second, or the milliseconds a test sets
// (FERROBIN_CLI_RETRY_UNIT_MS), so that an outage of many retries takes moments.
double retryUnitSeconds();

// Why a request failed, in a few words.
std::string failureReason(const HttpResult& r, const PutRequest& req);

// A client for the requests of a put: a transfer in which nothing moves for --stall-timeout
// seconds fails, to be tried again.
struct PutClient : HttpClient {
  explicit PutClient(const PutRequest& req) {
    setStallTimeout(static_cast<long>(req.stall_timeout));
    setCancel(&stopping);
  }
};

// Runs `attempt` (one request, signed by itself, so that no retry meets an expired signature)
// until it is answered with anything but a server failure, or
// --retry-for seconds are over: network failures, stalls and 5xx answers are tried again after
// about 1, 2, 4, then every 8 s (each a random 50-100 % of that, so that parallel senders do not
// come back at the same moment; a service back from a restart is found within seconds), and each
// retry is noted as "<what>: <why>; retrying in N s".
template <typename Attempt>
HttpResult withRetries(const PutRequest& req, const std::string& what, Attempt attempt,
                       bool (*retryable)(const HttpResult&) = nullptr) {
  thread_local std::mt19937 rng(std::random_device{}());
  const auto start = Clock::now();
  for (int i = 0;; ++i) {
    requests_in_flight.fetch_add(1);
    HttpResult r = attempt();
    requests_in_flight.fetch_sub(1);
    if (stopping.load()) return r;
    if (retryable ? !retryable(r) : r.status != 0 && r.status < 500) return r;
    double delay = retryUnitSeconds() * std::min(8.0, static_cast<double>(1 << std::min(i, 3)));
    delay *= std::uniform_real_distribution<double>(0.5, 1.0)(rng);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed + delay > static_cast<double>(req.retry_for)) return r;
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.0f", std::max(1.0, delay));
    note(what + ": " + failureReason(r, req) + "; retrying in " + wait + " s");
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

// A completion is tried again only when it never reached the service: one that did may have
// merged the upload, and a second would find no upload left.
bool neverArrived(const HttpResult& r);

// Completes the upload; `sha256` or `crc32c` is the whole file's checksum.
HttpResult completeUpload(const Settings& s, const PutRequest& req, const std::string& upload_id,
                          const std::string& sha256, const std::string& crc32c);

// A 413 is final: the service takes no file this large, however often it is sent. Removes what
// was sent of the upload (and the journal that would resume it) and says so; when the removal
// fails, prints the command that does it.
void abortTooLarge(const Settings& s, const std::string& key, const std::string& upload_id,
                   const std::string& journal_path = "");

}  // namespace ferrobin::cli
