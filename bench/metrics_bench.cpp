// GET /metrics cost: gathering every collector and encoding the text
// exposition, with every program metric family populated as a busy server
// would have it. Goal: well under 1 ms per exposition.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "metrics/standard_collectors.h"

namespace {

using namespace pixtrand::metrics;

// Touches the metric families of p with fixed label values and sample values, so each benchmark
// that builds a Setup measures the same set of series. A labelled family gets one child per
// distinct label combination, so the loops decide how many series there are to gather and encode;
// adding a label value here changes the workload and makes timings incomparable with earlier runs.
void Populate(ProgramMetrics& p) {
  for (const char* r : {"missing-header", "invalid-token", "valid-token"}) {
    p.http_authenticated_request_attempts_total.WithLabelValues({r}).Increment();
  }
  for (const char* i : {"0", "1", "2"})
    p.http_authentication_token_usage_total.WithLabelValues({i}).Increment();
  for (const char* r : {"missing-query", "invalid-url", "valid", "invalid-protocol"}) {
    p.http_trusted_url_requests_total.WithLabelValues({r}).Increment();
  }
  // Six reasons with two outcomes each give 12 label combinations in this one family.
  for (const char* why : {"a", "b", "c", "d", "e", "f"}) {
    p.http_rate_limiter_requests_total.WithLabelValues({"accepted", why}).Increment();
    p.http_rate_limiter_requests_total.WithLabelValues({"rejected", why}).Increment();
  }
  p.http_rate_limiter_slots.WithLabelValues({"total"}).Set(8);
  p.http_rate_limiter_slots.WithLabelValues({"free"}).Set(5);
  p.http_requests_in_flight.Set(2);
  p.http_recovered_requests_total.Inc();
  const std::vector<std::string> routes = {
      "GET /render",  "GET /render/csv",     "GET /healthz", "GET /metrics",
      "GET /version", "GET /render/version", "GET /",        ""};
  // Eight routes by four codes give 32 label combinations, and the POST 405 sample after the loop
  // adds a 33rd. The empty route is a label value like the others, so it yields its own series.
  for (const auto& route : routes) {
    for (const char* code : {"200", "400", "429", "500"}) {
      p.http_request_duration.WithLabelValues({"GET", route, code}).Observe(4.2);
    }
  }
  p.http_request_duration.WithLabelValues({"POST", "", "405"}).Observe(0.001);
  for (const char* r : {"success", "error"}) {
    p.http_render_browser_request_duration.WithLabelValues({r}).Observe(3.3);
    p.http_render_csv_request_duration.WithLabelValues({r}).Observe(2.1);
  }
  p.browser_get_version_duration.Observe(0.08);
  p.browser_instances_active.Set(2);
  p.browser_render_duration.Observe(5.5);
  p.browser_render_csv_duration.Observe(6.5);
  // The labels run from action_0 to action_13, which gives 14 children.
  for (int i = 0; i < 14; ++i)
    p.browser_action_duration.WithLabelValues({"action_" + std::to_string(i)}).Observe(0.4);
  for (const char* mime : {"text/html", "text/css", "application/javascript", "application/json", "image/png",
                           "image/svg+xml", "font/woff2", "text/csv"}) {
    p.browser_request_size.WithLabelValues({mime}).Observe(20000);
  }
  p.process_max_memory.Set(7e8);
  p.process_peak_memory_avg.Set(5e8);
  p.process_peak_memory.Observe(6e8);
}

// Wires the metrics to a registry and the registry to a handler. The program member is initialised
// before the constructor body runs, so Populate can dereference it there, and the registry must
// exist before the handler that takes it. The benchmarks build it ahead of their loops, which
// keeps this work out of the timings.
struct Setup {
  std::shared_ptr<ProgramMetrics> program = NewProgramMetrics();
  std::shared_ptr<Registry> registry;
  std::unique_ptr<ExpositionHandler> handler;
  Setup() {
    Populate(*program);
    registry = NewRegistry(program);
    handler = std::make_unique<ExpositionHandler>(registry);
  }
};

void BM_MetricsExposition(benchmark::State& state) {
  Setup s;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = s.handler->Gather();
    if (!text) state.SkipWithError(text.error().Message().c_str());
    // Overwritten on each pass, so the counter reports the size of the last exposition and not a
    // running total.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsExposition)->Unit(benchmark::kMicrosecond);

// Times the registry's gathering without the text encoding. The families are local to the loop
// body, so destroying them is timed as well.
void BM_MetricsGatherOnly(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto families = s.registry->Gather();
    benchmark::DoNotOptimize(families);
  }
}
BENCHMARK(BM_MetricsGatherOnly)->Unit(benchmark::kMicrosecond);

void BM_MetricsEncodeOnly(benchmark::State& state) {
  Setup s;
  // Gathered once before the loop, so each iteration encodes the same snapshot and no collection
  // time enters the figure.
  const auto families = s.registry->Gather().value();
  for (auto _ : state) {
    auto text = EncodeText(families);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MetricsEncodeOnly)->Unit(benchmark::kMicrosecond);

// The share of the three standard collectors (they read /proc and the
// allocator's statistics at every exposition).
void BM_StandardCollectors(benchmark::State& state) {
  // The collectors are constructed once outside the loop and called directly, so neither
  // construction nor the registry is part of the measurement. One iteration covers all three, so
  // the time is their sum.
  const std::vector<std::shared_ptr<Collector>> collectors = {std::make_shared<RuntimeCollector>(),
                                                              std::make_shared<ProcessCollector>(),
                                                              std::make_shared<BuildInfoCollector>()};
  for (auto _ : state) {
    for (const auto& c : collectors) {
      auto families = c->Collect();
      benchmark::DoNotOptimize(families);
    }
  }
}
BENCHMARK(BM_StandardCollectors)->Unit(benchmark::kMicrosecond);

}  // namespace
