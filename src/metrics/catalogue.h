// The program's own metrics: every metric the service updates, with its exact
// name, help text, labels, constant unit label and buckets.
//
// Program() is the process-wide set, created once during static
// initialisation (before main) and never destroyed. The components that
// update metrics are given a set as a shared handle (the program's one,
// ProgramShared(), from the server command) and update that, e.g.
//   metrics->http_request_duration.WithLabelValues({method, path, code}).Observe(s);
// Separate sets (NewProgramMetrics) exist for tests and benchmarks, which
// read what their own components counted.
// Every update is atomic and safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "metrics/vec.h"

namespace pixtrand::metrics {

// Bucket upper bounds; the +Inf bucket is implied.
extern const std::vector<double> kRequestDurationBuckets;         // request durations, seconds
extern const std::vector<double> kEndpointRenderDurationBuckets;  // endpoint render durations, seconds
extern const std::vector<double> kBrowserRenderDurationBuckets;   // browser render durations, seconds
extern const std::vector<double> kDefaultDurationBuckets;         // the conventional default buckets, seconds
extern const std::vector<double> kActionDurationBuckets;          // browser action durations, seconds
extern const std::vector<double> kResponseSizeBuckets;            // browser response sizes, bytes
extern const std::vector<double> kPeakMemoryBuckets;              // browser peak memory, bytes

// cleanup_failures_total: the clean-up failures of the whole process
// (base/cleanup_failures.h), read at every collection. Every set of
// program metrics reports the same process-wide count.
class CleanupFailuresCounter final : public Collector {
 public:
  std::vector<Desc> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;
};

class ProgramMetrics {
 public:
  ProgramMetrics();
  ProgramMetrics(const ProgramMetrics&) = delete;
  ProgramMetrics& operator=(const ProgramMetrics&) = delete;

  // Access checks. result: "missing-header", "invalid-token", "valid-token".
  CounterVec http_authenticated_request_attempts_total;
  // token_index: the 0-based position of the accepted token.
  CounterVec http_authentication_token_usage_total;
  // result: "missing-query", "invalid-url", "valid", "invalid-protocol".
  CounterVec http_trusted_url_requests_total;
  // Admission limiter. result: "accepted", "rejected"; why: the decision reason.
  CounterVec http_rate_limiter_requests_total;
  // type: "total", "free".
  GaugeVec http_rate_limiter_slots;
  // Request observability.
  Gauge http_requests_in_flight;
  Counter http_recovered_requests_total;
  // method, path (the matched route pattern, "" if none), status_code.
  HistogramVec http_request_duration;
  // result: "success", "error".
  HistogramVec http_render_browser_request_duration;
  HistogramVec http_render_csv_request_duration;
  // Rendering service.
  Histogram browser_get_version_duration;
  Gauge browser_instances_active;
  Gauge browser_instances_standby;
  Histogram browser_render_duration;
  Histogram browser_render_csv_duration;
  // action: the render action's label.
  HistogramVec browser_action_duration;
  // mime_type: the response's MIME type.
  HistogramVec browser_request_size;
  // Browser memory tracker.
  Gauge process_max_memory;
  Gauge process_peak_memory_avg;
  Histogram process_peak_memory;
  // Clean-ups that failed (a temporary directory left behind, a browser that
  // did not end), each also logged as "clean-up failed".
  CleanupFailuresCounter cleanup_failures_total;

  // The metrics above in catalogue order, for registration.
  std::vector<const Collector*> All() const;
};

// The process-wide metrics.
ProgramMetrics& Program();
// The process-wide metrics as a shared handle (never expires).
std::shared_ptr<ProgramMetrics> ProgramShared();
// A separate, fresh set (tests, benchmarks).
std::shared_ptr<ProgramMetrics> NewProgramMetrics();

}  // namespace pixtrand::metrics
