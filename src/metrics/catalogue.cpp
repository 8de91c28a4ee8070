/*
 * Builds the set of Prometheus metrics the service updates and owns the one process-wide instance
 * of it. The constructor gives the families their names, help, labels and buckets; All then hands
 * out pointers to the members so that a registry can collect them. The order of definitions
 * matters: variables in one source file are initialised from top to bottom, and the last one
 * constructs the process-wide set before main, using the constants above it. The count of clean-up
 * failures is not stored in a set but read from base at each collection.
 */
#include "metrics/catalogue.h"

#include "base/cleanup_failures.h"

namespace pixtrand::metrics {

// Bounds must ascend, as the histogram constructors throw on a list such as {2, 1}. A bound is
// inclusive and buckets are cumulative: a request of 0.3 s counts under 0.5 and each larger bound,
// but not under 0.1. Keep these lists above kCreatedAtStart, since defined below it they would
// still be empty when it constructs the set. The metrics test holds its own copies, which have to
// change along with these.
const std::vector<double> kRequestDurationBuckets = {0.1, 0.5, 1,   3,   4,   5,   7,    9,    10,  11,
                                                     15,  19,  20,  21,  24,  27,  29,   30,   31,  35,
                                                     55,  95,  125, 305, 605, 905, 1205, 1800, 3600};
// The request bounds without 0.1 and without the steps above 605: renders of 0.2 s and 0.4 s share
// the first bucket, and one of 700 s shows only under +Inf.
const std::vector<double> kEndpointRenderDurationBuckets = {
    0.5, 1, 3, 4, 5, 7, 9, 10, 11, 15, 19, 20, 21, 24, 27, 29, 30, 31, 35, 55, 95, 125, 305, 605};
const std::vector<double> kBrowserRenderDurationBuckets = {
    0.1, 0.5, 1, 3, 4, 5, 7, 9, 10, 11, 15, 19, 20, 21, 24, 27, 29, 30, 31, 35, 55, 95, 125, 305, 605};
const std::vector<double> kDefaultDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Reaches from 10 ms to 5 minutes, finer at the low end than the render bounds because one render
// is made up of shorter actions.
const std::vector<double> kActionDurationBuckets = {0.01, 0.03, 0.05, 0.1, 0.3, 0.5, 1,   3,   5,  7,
                                                    10,   15,   20,   30,  50,  70,  100, 150, 300};
// The first bound separates empty bodies from the rest: a size of 0 counts under 1, while 5000
// bytes count first under 16384.
const std::vector<double> kResponseSizeBuckets = {1,       1024,     4096,     16384,    1048576,
                                                  4194304, 16777216, 67108864, 268435456};
// Spans 1 KiB to 8 GiB. A peak of 3e8 bytes counts first under 385875968 (368 MiB).
const std::vector<double> kPeakMemoryBuckets = {
    1024,      1048576,   16777216,   33554432,   67108864,   134217728,  268435456,  385875968,
    536870912, 805306368, 1073741824, 1610612736, 2147483648, 4294967296, 6442450944, 8589934592};

namespace {

// Describe and Collect both use this constant. The names must agree, because gathering fails on a
// collected family that was not described.
constexpr char kCleanupFailuresName[] = "cleanup_failures_total";
constexpr char kCleanupFailuresHelp[] =
    "How many clean-ups failed (a temporary directory left behind, a browser that did not end)?";

// Constant labels are part of every series of a metric, so they are not passed to WithLabelValues.
// Like the buckets, they must be defined before kCreatedAtStart.
const prometheus::Labels kSeconds = {{"unit", "seconds"}};
const prometheus::Labels kBytes = {{"unit", "bytes"}};

}  // namespace

// Members are constructed in the order the class declares them, so keep this list in that order.
// An omitted help stays empty, and the exposition then writes no HELP line for the family. The
// order of label_names is the order in which callers pass values to WithLabelValues.
// cleanup_failures_total has no entry because it holds no state.
ProgramMetrics::ProgramMetrics()
    : http_authenticated_request_attempts_total({
          .name = "http_authenticated_request_attempts_total",
          .help = "Counts the attempts of authenticated requests",
          .label_names = {"result"},
      }),
      http_authentication_token_usage_total({
          .name = "http_authentication_token_usage_total",
          .help = "Counts how many times each authentication token is used",
          .label_names = {"token_index"},
      }),
      http_trusted_url_requests_total({
          .name = "http_trusted_url_requests_total",
          .help = "Counts the requests with URL queries",
          .label_names = {"result"},
      }),
      http_rate_limiter_requests_total({
          .name = "http_rate_limiter_requests_total",
          .help = "Number of HTTP requests that pass through the rate-limiter, and their outcomes.",
          .label_names = {"result", "why"},
      }),
      http_rate_limiter_slots({
          .name = "http_rate_limiter_slots",
          .help = "The number of total available slots for handling requests, based on memory.",
          .label_names = {"type"},
      }),
      http_requests_in_flight({
          .name = "http_requests_in_flight",
          .help = "How many expensive requests are in flight?",
      }),
      http_recovered_requests_total({
          .name = "http_recovered_requests_total",
          .help = "How many HTTP requests have panicked but recovered to not crash the application?",
      }),
      http_request_duration(
          {
              .name = "http_request_duration",
              .help = "How long does a request take?",
              .label_names = {"method", "path", "status_code"},
              .const_labels = kSeconds,
          },
          kRequestDurationBuckets),
      http_render_browser_request_duration(
          {
              .name = "http_render_browser_request_duration",
              .help = "How long does a single render take, limited to the browser?",
              .label_names = {"result"},
              .const_labels = kSeconds,
          },
          kEndpointRenderDurationBuckets),
      http_render_csv_request_duration(
          {
              .name = "http_render_csv_request_duration",
              .help = "How long does a single CSV render take?",
              .label_names = {"result"},
              .const_labels = kSeconds,
          },
          kEndpointRenderDurationBuckets),
      browser_get_version_duration({.name = "browser_get_version_duration", .const_labels = kSeconds},
                                   kDefaultDurationBuckets),
      browser_instances_active({
          .name = "browser_instances_active",
          .help = "How many browser instances are currently launched at any given time?",
      }),
      browser_instances_standby({
          .name = "browser_instances_standby",
          .help = "How many browsers started ahead of need wait for a render?",
      }),
      browser_render_duration({.name = "browser_render_duration", .const_labels = kSeconds},
                              kBrowserRenderDurationBuckets),
      browser_render_csv_duration({.name = "browser_render_csv_duration", .const_labels = kSeconds},
                                  kBrowserRenderDurationBuckets),
      browser_action_duration(
          {.name = "browser_action_duration", .label_names = {"action"}, .const_labels = kSeconds},
          kActionDurationBuckets),
      browser_request_size(
          {
              .name = "browser_request_size",
              .help =
                  "How large is the average response from a browser request? This is a best-effort measure, "
                  "and may not be entirely accurate.",
              .label_names = {"mime_type"},
              .const_labels = kBytes,
          },
          kResponseSizeBuckets),
      process_max_memory({
          .name = "process_max_memory",
          .help = "Maximum memory used by the Chromium process in bytes. This is the max of all tracked "
                  "processes.",
          .const_labels = kBytes,
      }),
      process_peak_memory_avg({
          .name = "process_peak_memory_avg",
          .help = "Peak memory used by the Chromium process in bytes. This is a slow-moving average of all "
                  "tracked "
                  "processes.",
          .const_labels = kBytes,
      }),
      process_peak_memory(
          {
              .name = "process_peak_memory",
              .help = "Peak memory used by any Chromium process in bytes. This is marked for every process.",
              .const_labels = kBytes,
          },
          kPeakMemoryBuckets) {}

std::vector<Desc> CleanupFailuresCounter::Describe() const {
  return {{kCleanupFailuresName, prometheus::MetricType::Counter, kCleanupFailuresHelp}};
}

std::vector<prometheus::MetricFamily> CleanupFailuresCounter::Collect() const {
  prometheus::ClientMetric sample;
  // The conversion to double is exact up to 2^53.
  sample.counter.value = static_cast<double>(base::CleanupFailures());
  return {prometheus::MetricFamily{
      .name = kCleanupFailuresName,
      .help = kCleanupFailuresHelp,
      .type = prometheus::MetricType::Counter,
      .metric = {sample},
  }};
}

// The pointers lead into this object, so whoever registers them must keep the set alive as long as
// the registry uses them. A new member is not collected until it is also listed here, and the test
// compares this order position by position.
std::vector<const Collector*> ProgramMetrics::All() const {
  return {
      &http_authenticated_request_attempts_total,
      &http_authentication_token_usage_total,
      &http_trusted_url_requests_total,
      &http_rate_limiter_requests_total,
      &http_rate_limiter_slots,
      &http_requests_in_flight,
      &http_recovered_requests_total,
      &http_request_duration,
      &http_render_browser_request_duration,
      &http_render_csv_request_duration,
      &browser_get_version_duration,
      &browser_instances_active,
      &browser_instances_standby,
      &browser_render_duration,
      &browser_render_csv_duration,
      &browser_action_duration,
      &browser_request_size,
      &process_max_memory,
      &process_peak_memory_avg,
      &process_peak_memory,
      &cleanup_failures_total,
  };
}

std::shared_ptr<ProgramMetrics> ProgramShared() {
  // Leaked on purpose: the metrics are updated until the very end of the
  // process, also from static destructors of other components.
  static const auto* const program = new std::shared_ptr<ProgramMetrics>(std::make_shared<ProgramMetrics>());
  // Returns a copy of the handle. The one kept on the heap is never released, so the use count
  // cannot fall to zero.
  return *program;
}

ProgramMetrics& Program() {
  // The raw pointer may be cached for good because ProgramShared never lets go of its handle.
  // Later calls then need no reference counting.
  static ProgramMetrics* const program = ProgramShared().get();
  return *program;
}

// The stored metrics start at zero in each set, but cleanup_failures_total may not, as it shows
// what the process has counted so far.
std::shared_ptr<ProgramMetrics> NewProgramMetrics() { return std::make_shared<ProgramMetrics>(); }

namespace {
// Creates the process-wide metrics at program start, before main runs.
[[maybe_unused]] const ProgramMetrics& kCreatedAtStart = Program();
}  // namespace

}  // namespace pixtrand::metrics
