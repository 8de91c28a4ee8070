// Cost of tracing per request: GET /healthz through NewHandler's chain with
// tracing off against tracing on, exporting to a local OTLP receiver, in the
// same run. Goal: tracing on answers at least 0.8 of the requests per second
// of tracing off.
//
// 1. Google Benchmark, in-process: one request through the chain with
//    tracing off, and on with a batching processor in front of an exporter
//    that drops what it gets (the cost of making, writing and queueing the
//    spans); and the OTLP encoding of a full batch of 512 such spans:
//    through the protobuf messages, straight from the span data, and the
//    exporter's part, joining the messages written as the spans ended.
// 2. Whole-server figure (with wrk and --otlp_endpoint): one server of this
//    process, switched between tracing off and on between wrk runs, rounds
//    interleaved; tracing on uses the provider of NewTracerProvider (OTLP
//    over HTTP or gRPC to the endpoint, the default batching). Prints
//    requests per second, the CPU time per request, medians and ratios.
//    bench/tracing_bench.sh runs it against nginx as the OTLP/HTTP receiver
//    (it answers 200 to every export).
//
// Switching: with tracing on, the process-wide provider and propagator are
// set and each request's scope gets the provider (one more scope value per
// request than the real start-up needs, which stores it once in the run
// scope); with tracing off neither is there, as in a server started without
// an endpoint.
//
// Usage: tracing_bench [google benchmark flags] [--otlp_endpoint=URL]
//        [--wrk_seconds=5] [--wrk_rounds=3] [--wrk_connections=64]
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/http/request.h"
#include "api/http/response_writer.h"
#include "api/http/status.h"
#include "api/test_service.h"
#include "metrics/registry.h"
#include "traces/batch_processor.h"
#include "traces/global.h"
#include "traces/in_memory_exporter.h"
#include "traces/log_trace_ids.h"
#include "traces/otlp_provider.h"
#include "traces/otlp_transform.h"
#include "traces/otlp_wire.h"
#include "traces/propagation.h"
#include "traces/tracer_lookup.h"
#include "wrk_support.h"

namespace {

using namespace pixtrand;
using namespace pixtrand::bench;
using namespace std::chrono_literals;

api::Handler chain() {
  static const auto handler = *api::testing::TestService().NewHandler();
  return handler;
}

// Drops every batch; counts the spans. Takes them written as they end, as
// the OTLP exporters do.
class discardExporter final : public traces::OTLPSpanExporter {
 public:
  base::Status ExportEncoded(const base::Context&, const traces::EncodedSpans& b) override {
    spans += b.size();
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  std::atomic<uint64_t> spans{0};
};

// A chain that runs with or without tracing, switched between requests.
struct switchedTracing {
  std::shared_ptr<traces::TracerProvider> provider;
  std::atomic<bool> on{false};
  api::Handler next = chain();
  void Set(bool tracing) {
    on = tracing;
    traces::SetTracerProvider(tracing ? provider : nullptr);
    traces::SetTextMapPropagator(tracing ? std::make_shared<traces::TraceContextPropagator>() : nullptr);
  }
  api::Handler handler() {
    return [this](api::ResponseWriter& w, api::Request& r) {
      if (on.load(std::memory_order_relaxed)) r.SetContext(traces::WithTracerProvider(r.Context(), provider));
      next(w, r);
    };
  }
};

void runChain(benchmark::State& state, bool tracing) {
  auto exporter = std::make_shared<discardExporter>();
  switchedTracing s;
  s.provider = std::make_shared<traces::TracerProvider>(
      traces::TracerProviderOptions{.processors = {std::make_shared<traces::BatchSpanProcessor>(exporter)}});
  s.Set(tracing);
  const api::Handler h = s.handler();
  for (auto _ : state) {
    api::Request r("GET", "/healthz");
    discardWriter w;
    h(w, r);
    if (w.status() != api::kStatusOK) state.SkipWithError("unexpected status");
  }
  s.Set(false);
  (void)s.provider->Shutdown(base::Context::Background());
  state.SetItemsProcessed(state.iterations());
  if (tracing) state.counters["spans_per_request"] = double(exporter->spans) / double(state.iterations());
}

void BM_HealthzTracingOff(benchmark::State& state) { runChain(state, false); }
BENCHMARK(BM_HealthzTracingOff);

// The same chain run by two threads at once, as a two-processor server
// runs requests: what sharing the provider, its tracers and the batch
// between processors adds.
void runChainTwoThreads(benchmark::State& state, bool tracing) {
  static std::shared_ptr<discardExporter> exporter;
  static std::unique_ptr<switchedTracing> s;
  static api::Handler h;
  if (state.thread_index() == 0) {
    exporter = std::make_shared<discardExporter>();
    s = std::make_unique<switchedTracing>();
    s->provider = std::make_shared<traces::TracerProvider>(traces::TracerProviderOptions{
        .processors = {std::make_shared<traces::BatchSpanProcessor>(exporter)}});
    s->Set(tracing);
    h = s->handler();
  }
  for (auto _ : state) {
    api::Request r("GET", "/healthz");
    discardWriter w;
    h(w, r);
    if (w.status() != api::kStatusOK) state.SkipWithError("unexpected status");
  }
  if (state.thread_index() == 0) {
    s->Set(false);
    (void)s->provider->Shutdown(base::Context::Background());
    h = nullptr;
    s.reset();
    exporter.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_HealthzTracingOffTwoThreads(benchmark::State& state) { runChainTwoThreads(state, false); }
BENCHMARK(BM_HealthzTracingOffTwoThreads)->Threads(2)->UseRealTime();
void BM_HealthzTracingOnTwoThreads(benchmark::State& state) { runChainTwoThreads(state, true); }
BENCHMARK(BM_HealthzTracingOnTwoThreads)->Threads(2)->UseRealTime();
void BM_HealthzTracingOn(benchmark::State& state) { runChain(state, true); }
BENCHMARK(BM_HealthzTracingOn);

// OTLP encoding of one full batch of 512 request spans: through the
// protobuf messages, straight from the span data, and joining the messages
// written as the spans ended (what the exporter thread does per export now,
// before compression and sending).
std::vector<std::shared_ptr<const traces::SpanData>> batchOf512() {
  auto exporter = std::make_shared<traces::InMemoryExporter>();
  switchedTracing s;
  s.provider = std::make_shared<traces::TracerProvider>(
      traces::TracerProviderOptions{.processors = {std::make_shared<traces::BatchSpanProcessor>(exporter)}});
  s.Set(true);
  const api::Handler h = s.handler();
  while (exporter->Spans().size() < 512) {
    api::Request r("GET", "/healthz");
    discardWriter w;
    h(w, r);
    (void)s.provider->ForceFlush(base::Context::Background());
  }
  s.Set(false);
  auto spans = exporter->Spans();
  spans.resize(512);
  return spans;
}

// Through the protobuf messages.
void BM_EncodeBatchOf512(benchmark::State& state) {
  const auto spans = batchOf512();
  size_t bytes = 0;
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* req = google::protobuf::Arena::CreateMessage<traces::OTLPRequest>(&arena);
    traces::ToOTLP(spans, *req);
    bytes = req->SerializeAsString().size();
  }
  state.SetItemsProcessed(state.iterations() * 512);
  state.counters["bytes_per_batch"] = double(bytes);
}
BENCHMARK(BM_EncodeBatchOf512);

// Straight from the span data.
void BM_EncodeBatchOf512Direct(benchmark::State& state) {
  const auto spans = batchOf512();
  size_t bytes = 0;
  for (auto _ : state) bytes = traces::EncodeOTLP(spans).size();
  state.SetItemsProcessed(state.iterations() * 512);
  state.counters["bytes_per_batch"] = double(bytes);
}
BENCHMARK(BM_EncodeBatchOf512Direct);

// The messages written as the spans ended, joined into one request.
void BM_JoinBatchOf512(benchmark::State& state) {
  const traces::EncodedSpans encoded = traces::EncodeSpans(batchOf512());
  size_t bytes = 0;
  for (auto _ : state) bytes = traces::EncodeOTLP(encoded).size();
  state.SetItemsProcessed(state.iterations() * 512);
  state.counters["bytes_per_batch"] = double(bytes);
}
BENCHMARK(BM_JoinBatchOf512);

void wrkComparison(const std::string& endpoint, int seconds, int rounds, int connections) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not installed: whole-server figure skipped\n");
    return;
  }
  auto provider =
      traces::NewTracerProvider(base::Context::Background(), endpoint, std::nullopt, {}, "none", 10s, "", "",
                                "", "tracing-bench", traces::ProcessEnv(), traces::LinkedOTLPExporter);
  if (!provider || !*provider) {
    std::printf("no provider: %s\n", provider ? "empty endpoint" : provider.error().Message().c_str());
    return;
  }
  switchedTracing s;
  s.provider = *provider;
  runningServer server(s.handler());
  std::printf("\nGET /healthz over loopback, wrk -t1 -c%d, %ds per run, tracing to %s\n", connections,
              seconds, endpoint.c_str());
  const comparison c = interleave(rounds, "off", "on", [&](bool tracing) {
    s.Set(tracing);
    auto r = wrk(server.port, seconds, connections);
    s.Set(false);
    return r;
  });
  auto limit = base::WithTimeout(base::Context::Background(), 10s);
  const auto st = (*provider)->Shutdown(limit.ctx);
  limit.cancel();
  if (!c.ok) return;
  const double mo = c.a_rps, mn = c.b_rps, co = c.a_cpu, cn = c.b_cpu;
  std::printf("healthz_rps_median off=%.0f on=%.0f ratio=%.3f (goal >= 0.8)\n", mo, mn, mn / mo);
  std::printf("healthz_cpu_us_per_request_median off=%.1f on=%.1f capacity_ratio=%.3f\n", co, cn, co / cn);
  std::printf("provider shut-down: %s\n", st ? "ok" : st.error().Message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string endpoint = stringFlag(argc, argv, "otlp_endpoint");
  const int wrk_seconds = intFlag(argc, argv, "wrk_seconds", 5);
  const int wrk_rounds = intFlag(argc, argv, "wrk_rounds", 3);
  const int wrk_connections = intFlag(argc, argv, "wrk_connections", 64);
  traces::InstallLogTraceIDs();
  // The default level: one request line per request, as a server logs.
  installDevNullLogger(base::log::Level::kInfo);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!endpoint.empty() && wrk_seconds > 0 && wrk_rounds > 0) {
    wrkComparison(endpoint, wrk_seconds, wrk_rounds, wrk_connections);
  }
  return 0;
}
