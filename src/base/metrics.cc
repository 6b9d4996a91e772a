/*
 * Keeps the process's Prometheus counters, gauges and histograms and renders them as text. start()
 * builds them, except the per-status request counters, into one State, publishes its pointer and
 * then sets a flag; the recording functions test that flag before they touch the State. A request
 * takes its route's index from routeIndex() and hands it to countRequest(), which updates that
 * route's histogram and the counter for its status. page() joins what the registry collected with
 * the gauges sampled at that moment.
 */
#include "base/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace ferrobin::metrics {

namespace {

// Request durations in seconds: from a health check to a large upload.
const prometheus::Histogram::BucketBoundaries kDurationBuckets{
    0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 60, 300, 1800};

constexpr int kFirstStatus = 100;
constexpr int kStatuses = 500;  // 100 to 599

// The gauges read at every read of the metrics, in the library's own model.
class SampledValues : public prometheus::Collectable {
 public:
  explicit SampledValues(std::vector<Sampled> sampled) : sampled_(std::move(sampled)) {}
  // Runs the read callbacks on the thread that asks for the page and keeps nothing between calls,
  // so a slow callback delays the page.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families;
    for (const auto& s : sampled_) {
      prometheus::ClientMetric metric;
      metric.gauge.value = s.read();
      families.push_back({s.name, s.help, prometheus::MetricType::Gauge, {metric}});
    }
    return families;
  }

 private:
  std::vector<Sampled> sampled_;
};

// The atomics make a Route neither copyable nor movable, hence the unique_ptr in State::routes.
struct Route {
  std::string label;
  // Owned by its family in the registry, as are the other raw metric pointers below.
  prometheus::Histogram* duration = nullptr;
  // The counter of each status, made at its first use.
  std::array<std::atomic<prometheus::Counter*>, kStatuses> by_status{};
};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<SampledValues> sampled;
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  std::vector<std::unique_ptr<Route>> routes;
  prometheus::Counter* stored_bytes = nullptr;
  prometheus::Gauge* uploads_in_progress = nullptr;
  prometheus::Counter* cleaner_passes = nullptr;
  prometheus::Counter* cleaner_removals = nullptr;
  std::array<prometheus::Counter*, 5> notifications{};
  prometheus::Gauge* outbox_age = nullptr;
  std::mutex mutex;  // making a status counter
};

// A plain pointer: the release store to counting and the acquire load in on() make it visible to
// other threads, so read it only after on() has returned true.
State* state = nullptr;
std::atomic<bool> counting{false};

}  // namespace

void start(const std::vector<std::string>& routes, std::vector<Sampled> sampled) {
  auto s = std::make_unique<State>();
  auto& registry = *s->registry;
  s->requests = &prometheus::BuildCounter()
                     .Name("ferrobin_requests_total")
                     .Help("Requests answered, by route and status")
                     .Register(registry);
  auto& durations = prometheus::BuildHistogram()
                        .Name("ferrobin_request_duration_seconds")
                        .Help("Time from a request's head to the end of its answer, by route")
                        .Register(registry);
  std::vector<std::string> labels = routes;
  // Must stay last: routeIndex() returns the last index for a label it does not find.
  labels.emplace_back("none");
  for (const auto& label : labels) {
    auto route = std::make_unique<Route>();
    route->label = label;
    route->duration = &durations.Add({{"route", label}}, kDurationBuckets);
    s->routes.push_back(std::move(route));
  }
  s->stored_bytes = &prometheus::BuildCounter()
                         .Name("ferrobin_stored_bytes_total")
                         .Help("Bytes of request bodies stored, single uploads and parts")
                         .Register(registry)
                         .Add({});
  s->uploads_in_progress = &prometheus::BuildGauge()
                                .Name("ferrobin_uploads_in_progress")
                                .Help("Request bodies being received and stored now")
                                .Register(registry)
                                .Add({});
  s->cleaner_passes = &prometheus::BuildCounter()
                           .Name("ferrobin_cleaner_passes_total")
                           .Help("Passes of the stale chunk cleaner")
                           .Register(registry)
                           .Add({});
  s->cleaner_removals = &prometheus::BuildCounter()
                             .Name("ferrobin_cleaner_removed_directories_total")
                             .Help("Stale chunk directories the cleaner removed")
                             .Register(registry)
                             .Add({});
  auto& notifications = prometheus::BuildCounter()
                            .Name("ferrobin_notifications_total")
                            .Help("Notification events by what became of them")
                            .Register(registry);
  // In the order of NotifyOutcome, whose value is the index: kRefused is 3 and counts as
  // "refused". A new outcome needs an entry here and a larger array in State.
  const char* outcomes[] = {"queued", "delivered", "retried", "refused", "given_up"};
  for (size_t i = 0; i < s->notifications.size(); ++i) {
    s->notifications[i] = &notifications.Add({{"outcome", outcomes[i]}});
  }
  s->outbox_age = &prometheus::BuildGauge()
                       .Name("ferrobin_notify_outbox_age_seconds")
                       .Help("Age of the oldest notification event waiting to be delivered")
                       .Register(registry)
                       .Add({});
  s->sampled = std::make_shared<SampledValues>(std::move(sampled));
  state = s.release();  // for the life of the process
  // Last, after state is set: a thread that sees true also sees the finished State.
  counting.store(true, std::memory_order_release);
}

bool on() { return counting.load(std::memory_order_acquire); }

std::string page() {
  if (!on()) return "";
  auto families = state->registry->Collect();
  for (auto& family : state->sampled->Collect()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

size_t routeIndex(std::string_view route) {
  // Ask after start(): an index taken before it is 0, which names the first entry once counting is
  // on.
  if (!on()) return 0;
  // Stops short of the final entry, "none". With three routes given, 0 to 2 are compared and
  // anything else gets 3.
  for (size_t i = 0; i + 1 < state->routes.size(); ++i) {
    if (state->routes[i]->label == route) return i;
  }
  return state->routes.size() - 1;
}

void countRequest(size_t route_index, int status, std::chrono::nanoseconds duration) {
  if (!on() || route_index >= state->routes.size()) return;
  Route& route = *state->routes[route_index];
  // In fractional seconds, the unit of the buckets: 250 ms is observed as 0.25. This comes before
  // the status check, so a status outside 100 to 599 still counts in the histogram.
  route.duration->Observe(std::chrono::duration<double>(duration).count());
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) return;
  auto& slot = route.by_status[status - kFirstStatus];
  prometheus::Counter* counter = slot.load(std::memory_order_acquire);
  if (!counter) {
    // Two threads may both find the slot empty. Add() returns the existing counter for labels it
    // already has, so both store the same pointer.
    std::lock_guard lock(state->mutex);
    counter = &state->requests->Add({{"route", route.label}, {"status", std::to_string(status)}});
    slot.store(counter, std::memory_order_release);
  }
  counter->Increment();
}

void countStoredBytes(uint64_t bytes) {
  if (on()) state->stored_bytes->Increment(static_cast<double>(bytes));
}

// The answer of on() is kept so that an object made before start() does not lower a gauge it never
// raised.
UploadInProgress::UploadInProgress() : counted_(on()) {
  if (counted_) state->uploads_in_progress->Increment();
}

UploadInProgress::~UploadInProgress() {
  if (counted_) state->uploads_in_progress->Decrement();
}

void countNotification(NotifyOutcome outcome) {
  if (!on()) return;
  state->notifications[static_cast<size_t>(outcome)]->Increment();
}

void setOutboxAge(double seconds) {
  if (!on()) return;
  state->outbox_age->Set(seconds);
}

void countCleanerPass(uint64_t removed) {
  if (!on()) return;
  // A pass that removed nothing still counts as a pass.
  state->cleaner_passes->Increment();
  state->cleaner_removals->Increment(static_cast<double>(removed));
}

}  // namespace ferrobin::metrics
