// The admission decision with the machine's memory read included: one
// decision of the limiter as a render request meets it (an admission whose
// slot and reservation are given back at once, and a refusal at the last,
// free-memory test), and the memory read alone, beside the sysinfo(2) call
// that the limiter read before, in one run. The decisions read memory as in
// a container with a memory limit, the most a read costs: /proc/meminfo,
// a limit, and the real usage and memory.stat files of this process's
// cgroup (linked into a directory laid out like a cgroup v2 mount with a
// limit; without a cgroup of its own, the bench reads the host alone). The
// reads alone: that limited layout, this process as it is, and
// /proc/meminfo alone. Goal: a decision under 50 us at the
// median and the 99th percentile, so that a refusal stays far under the
// 5 ms goal for a 429 answer.
//
//   limiter_bench [--decisions=N] [benchmark flags]
//
// After Google Benchmark's figures (means per call), N single decisions of
// each kind (default 20000) are timed one by one and their median and 99th
// percentile printed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/middleware/limiter.h"
#include "api/middleware/limiter_test_peer.h"
#include "base/temp_dir.h"
#include "metrics/catalogue.h"
#include "service/machine_memory.h"
#include "service/process_stat.h"
#include "service/testing/machine_memory_peer.h"
#include "service/testing/process_stat_peer.h"

namespace {

using namespace pixtrand;
using api::middleware::processBasedLimiter;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A tracker whose browsers are expected to need peak bytes.
std::shared_ptr<service::ProcessStatService> trackerWithPeak(int64_t peak) {
  auto svc = std::make_shared<service::ProcessStatService>(config::RateLimitConfig{.TrackerDecay = 5},
                                                           metrics::NewProgramMetrics());
  service::ProcessStatTestPeer::recordPeak(*svc, peak);
  return svc;
}

// The default limits without the minimum, so that every decision runs
// every test.
config::RateLimitConfig limits() {
  return {.MinLimit = 0,
          .MaxLimit = 0,
          .MaxAvailable = 0,
          .MinMemoryPerBrowser = 64 * kMiB,
          .Headroom = 32 * kMiB};
}

std::shared_ptr<const service::SystemMemory> machine() {
  static const auto mem = std::make_shared<const service::SystemMemory>();
  return mem;
}

// The host's figures alone: a root whose proc/meminfo is the real one and
// that has no cgroup files.
std::shared_ptr<const service::SystemMemory> hostOnly() {
  static const auto mem = [] {
    static auto dir = base::TempDir::Make("limiter-bench-");
    if (!dir) std::abort();
    ::mkdir((dir->path() + "/proc").c_str(), 0700);
    if (::symlink("/proc/meminfo", (dir->path() + "/proc/meminfo").c_str()) != 0) std::abort();
    return std::make_shared<const service::SystemMemory>(dir->path());
  }();
  return mem;
}

// A cgroup v2 layout with a 2 GiB limit whose usage and memory.stat are
// this process's real cgroup files; the host's figures alone when this
// process has no memory cgroup.
std::shared_ptr<const service::SystemMemory> limited() {
  static const auto mem = [] {
    const service::SystemMemory self;
    if (service::SystemMemoryTestPeer::SourceOf(self) == service::SystemMemory::Source::kHost)
      return hostOnly();
    static auto dir = base::TempDir::Make("limiter-bench-cg-");
    if (!dir) std::abort();
    const std::string root = dir->path();
    const bool v2 = service::SystemMemoryTestPeer::SourceOf(self) == service::SystemMemory::Source::kCgroupV2;
    ::mkdir((root + "/proc").c_str(), 0700);
    ::mkdir((root + "/proc/self").c_str(), 0700);
    ::mkdir((root + "/cg").c_str(), 0700);
    const auto write = [](const std::string& path, const std::string& text) {
      FILE* f = std::fopen(path.c_str(), "w");
      if (f == nullptr || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) std::abort();
    };
    const auto link = [](const std::string& target, const std::string& path) {
      if (::symlink(target.c_str(), path.c_str()) != 0) std::abort();
    };
    link("/proc/meminfo", root + "/proc/meminfo");
    write(root + "/proc/self/cgroup", "0::/\n");
    write(root + "/proc/self/mountinfo", "30 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n");
    write(root + "/cg/memory.max", "2147483648\n");
    link(self.CgroupDir() + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), root + "/cg/memory.current");
    link(self.CgroupDir() + "/memory.stat", root + "/cg/memory.stat");
    return std::make_shared<const service::SystemMemory>(root);
  }();
  return mem;
}

api::middleware::MemorySource sourceOf(std::shared_ptr<const service::SystemMemory> mem) {
  return [mem] { return mem->Read(); };
}

// An admission (of the default need) given back at once.
processBasedLimiter& admitting() {
  static processBasedLimiter lim(metrics::NewProgramMetrics(), trackerWithPeak(0), limits(),
                                 sourceOf(limited()));
  return lim;
}
// A refusal at the free-memory test: the browsers are expected to need more
// than any machine has.
processBasedLimiter& refusing() {
  static processBasedLimiter lim(metrics::NewProgramMetrics(), trackerWithPeak(int64_t{1} << 50), limits(),
                                 sourceOf(limited()));
  return lim;
}

void admitOnce() {
  auto a = api::middleware::LimiterTestPeer::Admit(admitting(), base::Context::Background());
  if (!a.taken) std::abort();
}
void refuseOnce() {
  auto a = api::middleware::LimiterTestPeer::Admit(refusing(), base::Context::Background());
  if (a.taken || a.decision.reason != api::middleware::kReasonNoRoom) std::abort();
}
void readLimited() { benchmark::DoNotOptimize(limited()->Read()); }
void readMachine() { benchmark::DoNotOptimize(machine()->Read()); }
void readHost() { benchmark::DoNotOptimize(hostOnly()->Read()); }
void callSysinfo() {
  struct sysinfo info {};
  benchmark::DoNotOptimize(::sysinfo(&info));
  benchmark::DoNotOptimize(info);
}

template <void (*F)()>
void run(benchmark::State& state) {
  for (auto _ : state) F();
}
BENCHMARK(run<admitOnce>)->Name("BM_AdmitAndGiveBack");
BENCHMARK(run<refuseOnce>)->Name("BM_RefuseForMemory");
BENCHMARK(run<readLimited>)->Name("BM_MemoryReadLimitedCgroup");
BENCHMARK(run<readMachine>)->Name("BM_MemoryReadThisProcess");
BENCHMARK(run<readHost>)->Name("BM_MemoryReadHostOnly");
BENCHMARK(run<callSysinfo>)->Name("BM_SysinfoBefore");

void percentiles(const char* name, void (*f)(), int n) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%-28s median %7.2f us  p99 %7.2f us  max %8.2f us  (%d calls)\n", name, us[us.size() / 2],
              us[us.size() * 99 / 100], us.back(), n);
}

}  // namespace

int main(int argc, char** argv) {
  int decisions = 20000;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--decisions=", 12) == 0) {
      decisions = std::max(100, std::atoi(argv[i] + 12));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  std::printf("this process's memory figures from: %s; the decisions' from: %s\n",
              machine()->Describe().c_str(), limited()->Describe().c_str());
  const auto m = limited()->Read();
  if (!m.total || !m.free) std::abort();
  std::printf("the decisions see total %llu MiB, free %llu MiB\n",
              static_cast<unsigned long long>(*m.total / kMiB),
              static_cast<unsigned long long>(*m.free / kMiB));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  percentiles("admission, given back", admitOnce, decisions);
  percentiles("refusal for memory", refuseOnce, decisions);
  percentiles("memory read, limited cgroup", readLimited, decisions);
  percentiles("memory read, this process", readMachine, decisions);
  percentiles("memory read, host only", readHost, decisions);
  percentiles("sysinfo(2), the read before", callSysinfo, decisions);
  return 0;
}
