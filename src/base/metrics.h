#pragma once

// What the service counts for the metrics listener (server/metricsPort). Until start() is called
// nothing is counted: every recording call is then one relaxed load and a branch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrobin::metrics {

// A value read each time the metrics are read (a gauge): open connections, the chunk area.
struct Sampled {
  std::string name;
  std::string help;
  std::function<double()> read;
};

// Starts counting, once for the process. `routes` are the route labels requests are counted under
// (requests matching none count under "none"); `sampled` are read at every read of the metrics.
void start(const std::vector<std::string>& routes, std::vector<Sampled> sampled);

// Whether start() has been called.
bool on();

// Every metric in the Prometheus text format (version 0.0.4); empty before start().
std::string page();
inline constexpr const char* kPageContentType = "text/plain; version=0.0.4; charset=utf-8";

// The index of a route label given to start(), or that of "none".
size_t routeIndex(std::string_view route);

// One answered request: its route (by index), status and duration.
void countRequest(size_t route, int status, std::chrono::nanoseconds duration);

// Bytes of a request body stored under a key or as a part.
void countStoredBytes(uint64_t bytes);

// A request body being stored, for the life of the object.
class UploadInProgress {
 public:
  UploadInProgress();
  ~UploadInProgress();
  UploadInProgress(const UploadInProgress&) = delete;
  UploadInProgress& operator=(const UploadInProgress&) = delete;

 private:
  bool counted_;
};

// One pass of the stale chunk cleaner, and the chunk directories it removed.
void countCleanerPass(uint64_t removed);

// What became of notification events.
enum class NotifyOutcome { kQueued, kDelivered, kRetried, kRefused, kGivenUp };
void countNotification(NotifyOutcome outcome);

// The age in seconds of the oldest event waiting in the outbox (0 when none waits).
void setOutboxAge(double seconds);

}  // namespace ferrobin::metrics
