// Cost of the four request-wide layers (Tracing, Recovery, RequestLogger,
// RequestMetrics) with tracing off, on GET /healthz, against the bare router
// with the same routes, in the same run. Goal: the wrapped server answers at
// least 0.85 of the bare server's requests per second.
//
// 1. Google Benchmark, in-process: one request pushed through the handler
//    chain (request object, router, endpoint, and for the wrapped chain the
//    four layers and a log line formatted and written to /dev/null).
// 2. Whole-server figure (when wrk is installed): a server of this process on
//    127.0.0.1 answering with the bare router or NewHandler's chain, switched
//    between wrk runs (keep-alive connections), rounds interleaved; prints
//    requests per second, the CPU time per request, the medians and ratios.
//
// Figures (2026-12-16, the 2-core development VM, quiet, Release build,
// wrk -t1 -c64, 5 interleaved 5 s rounds per level): see bench/README.md.
//   in-process per request: bare router 0.20 us; wrapped, log level warn
//   0.64 us; wrapped, log level info 3.6 us, of which the "request complete"
//   line alone (formatting and one write(2)) is 2.2 us, about half of it the
//   system call.
//   wrk, log level info: wrapped/bare requests per second 0.88, CPU time per
//   request 31.4 vs 38.5 us (capacity ratio 0.82).
//   wrk, log level warn: requests per second 0.93, capacity ratio 0.90.
//
// Usage: middleware_bench [google benchmark flags] [--wrk_seconds=5]
//        [--wrk_rounds=3] [--wrk_connections=64]  (--wrk_seconds=0 skips wrk)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/endpoints/health.h"
#include "api/http/status.h"
#include "api/server/router.h"
#include "api/server/server.h"
#include "api/test_service.h"
#include "base/log.h"
#include "metrics/registry.h"
#include "traces/log_trace_ids.h"
#include "wrk_support.h"

namespace {

using namespace pixtrand;
using namespace pixtrand::bench;

// The routes of NewHandler without any wrapper.
api::Handler bareRouter() {
  auto router = std::make_shared<api::Router>();
  (void)router->Handle("GET /", api::HandleGetGreeting);
  (void)router->Handle("GET /metrics",
                       [](api::ResponseWriter& w, api::Request&) { (void)w.Write("metrics"); });
  (void)router->Handle("GET /healthz", api::HandleGetHealthz);
  return api::RouterHandler(router);
}

api::Handler wrappedHandler() {
  static const auto handler = *api::testing::TestService().NewHandler();
  return handler;
}

void runChain(benchmark::State& state, const api::Handler& h) {
  for (auto _ : state) {
    api::Request r("GET", "/healthz");
    discardWriter w;
    h(w, r);
    if (w.status() != api::kStatusOK) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HealthzBareRouter(benchmark::State& state) { runChain(state, bareRouter()); }
BENCHMARK(BM_HealthzBareRouter);

void BM_HealthzWrappedLogInfo(benchmark::State& state) {
  installDevNullLogger(base::log::Level::kInfo);
  runChain(state, wrappedHandler());
}
BENCHMARK(BM_HealthzWrappedLogInfo);

void BM_HealthzWrappedLogWarn(benchmark::State& state) {
  installDevNullLogger(base::log::Level::kWarn);
  runChain(state, wrappedHandler());
  installDevNullLogger(base::log::Level::kInfo);
}
BENCHMARK(BM_HealthzWrappedLogWarn);

// The share of the request line: one "request complete" record like
// RequestLogger's, formatted by the process-wide logger and written to
// /dev/null, without any request.
void BM_RequestCompleteLineOnly(benchmark::State& state) {
  installDevNullLogger(base::log::Level::kInfo);
  const base::Context ctx;
  for (auto _ : state) {
    base::log::Default().Info(ctx, "request complete",
                              {{"method", "GET"},
                               {"mux_pattern", "GET /healthz"},
                               {"uri", "/healthz"},
                               {"status", 200},
                               {"status_text", "OK"},
                               {"duration", std::chrono::nanoseconds(48211)}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestCompleteLineOnly);

// Prints the console table and then the ratios of the in-process figures.
class ratioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the run itself, or the median of repetitions.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        ns_per_request_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto bare = ns_per_request_.find("BM_HealthzBareRouter");
    if (bare == ns_per_request_.end()) return;
    for (const auto& [name, ns] : ns_per_request_) {
      if (name == bare->first || name == "BM_RequestCompleteLineOnly") continue;
      std::printf("in-process %s: %.0f ns per request, %.2f of the bare router's requests per second\n",
                  name.c_str(), ns, bare->second / ns);
    }
  }

 private:
  std::map<std::string, double> ns_per_request_;
};

// --- whole-server figure with wrk ---------------------------------------

// One server answers with either chain, switched between wrk runs: two
// server instances in one process turned out to differ by up to 30% in
// throughput with the very same handler, which would drown the figure.
struct switchedHandler {
  api::Handler bare = bareRouter();
  api::Handler wrapped = wrappedHandler();
  std::atomic<bool> use_wrapped{false};
  api::Handler handler() {
    return [this](api::ResponseWriter& w, api::Request& r) {
      if (use_wrapped.load(std::memory_order_relaxed)) {
        wrapped(w, r);
      } else {
        bare(w, r);
      }
    };
  }
};

// Interleaved wrk runs of the two chains with the process-wide log level set
// to level.
void compareChains(switchedHandler& chains, int port, base::log::Level level, int seconds, int rounds,
                   int connections) {
  installDevNullLogger(level);
  const char* level_name = level == base::log::Level::kInfo ? "info" : "warn";
  auto run = [&](bool wrapped) {
    chains.use_wrapped = wrapped;
    return wrk(port, seconds, connections);
  };
  std::printf("\nGET /healthz over loopback, wrk -t1 -c%d, %ds per run, log level %s (lines to /dev/null)\n",
              connections, seconds, level_name);
  const comparison c = interleave(rounds, "bare", "wrapped", run);
  if (!c.ok) return;
  const double mb = c.a_rps, mw = c.b_rps, cb = c.a_cpu, cw = c.b_cpu;
  std::printf("log=%s healthz_rps_median bare=%.0f wrapped=%.0f ratio=%.3f (goal >= 0.85)\n", level_name, mb,
              mw, mw / mb);
  std::printf(
      "log=%s healthz_cpu_us_per_request_median bare=%.1f wrapped=%.1f capacity_ratio=%.3f (goal >= 0.85)\n",
      level_name, cb, cw, cb / cw);
}

void wrkComparison(int seconds, int rounds, int connections) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not installed: whole-server figure skipped\n");
    return;
  }
  switchedHandler chains;
  runningServer server(chains.handler());
  // info: the default, one "request complete" line per request; warn: the
  // line is skipped (as in bench/server_bench.sh).
  compareChains(chains, server.port, base::log::Level::kInfo, seconds, rounds, connections);
  compareChains(chains, server.port, base::log::Level::kWarn, seconds, rounds, connections);
}

}  // namespace

int main(int argc, char** argv) {
  const int wrk_seconds = intFlag(argc, argv, "wrk_seconds", 5);
  const int wrk_rounds = intFlag(argc, argv, "wrk_rounds", 3);
  const int wrk_connections = intFlag(argc, argv, "wrk_connections", 64);
  traces::InstallLogTraceIDs();
  installDevNullLogger(base::log::Level::kInfo);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (wrk_seconds > 0 && wrk_rounds > 0) wrkComparison(wrk_seconds, wrk_rounds, wrk_connections);
  return 0;
}
