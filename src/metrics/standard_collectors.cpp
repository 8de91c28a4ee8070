/*
 * Reports on the running process, the C++ run time and the build as metric families for a
 * registry. In each collector Describe returns fixed Desc constants, and Collect wraps the values
 * in families built on the same constants, through single or valueOf. Facts that hold for the life
 * of the process, such as tick rate, page size, start time and compiler name, are settled in the
 * constructors, while usage figures are read afresh on each collection. A usage source that cannot
 * be read drops its families from the result and leaves the others in place.
 */
#include "metrics/standard_collectors.h"

#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "metrics/procfs.h"

#ifndef PIXTRAND_BUILD_PATH
// The build may define these three macros itself; the values here apply only when it does not.
#define PIXTRAND_BUILD_PATH "pixtrand"
#endif
#ifndef PIXTRAND_BUILD_VERSION
#define PIXTRAND_BUILD_VERSION "(devel)"
#endif
#ifndef PIXTRAND_BUILD_CHECKSUM
#define PIXTRAND_BUILD_CHECKSUM ""
#endif

namespace pixtrand::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Fills the counter slot for Counter and the gauge slot otherwise, so it suits just those two
// types.
ClientMetric valueOf(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

MetricFamily single(const Desc& d, double v) { return {d.name, d.help, d.type, {valueOf(d.type, v)}}; }

// Process collector families, in collection order.
const Desc kCPU{"process_cpu_seconds_total", MetricType::Counter,
                "Total user and system CPU time spent in seconds."};
const Desc kOpenFDs{"process_open_fds", MetricType::Gauge, "Number of open file descriptors."};
const Desc kMaxFDs{"process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors."};
const Desc kVirtual{"process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes."};
const Desc kVirtualMax{"process_virtual_memory_max_bytes", MetricType::Gauge,
                       "Maximum amount of virtual memory available in bytes."};
const Desc kResident{"process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes."};
const Desc kStart{"process_start_time_seconds", MetricType::Gauge,
                  "Start time of the process since unix epoch in seconds."};
const Desc kNetIn{"process_network_receive_bytes_total", MetricType::Counter,
                  "Number of bytes received by the process over the network."};
const Desc kNetOut{"process_network_transmit_bytes_total", MetricType::Counter,
                   "Number of bytes sent by the process over the network."};

// Run-time collector families.
const Desc kThreads{"cpp_threads", MetricType::Gauge, "Number of OS threads in the process."};
const Desc kHeapInUse{"cpp_heap_in_use_bytes", MetricType::Gauge,
                      "Bytes of heap memory allocated and in use, as reported by the allocator."};
const Desc kHeapIdle{"cpp_heap_idle_bytes", MetricType::Gauge,
                     "Bytes of heap memory held by the allocator but not in use."};
const Desc kHeapSys{"cpp_heap_sys_bytes", MetricType::Gauge,
                    "Bytes of memory obtained from the system by the allocator."};
const Desc kCtxSwitches{"cpp_context_switches_total", MetricType::Counter,
                        "Number of context switches of the process's threads, by kind."};
const Desc kPageFaults{"cpp_page_faults_total", MetricType::Counter,
                       "Number of page faults of the process, by kind."};
const Desc kInfo{"cpp_info", MetricType::Gauge,
                 "Information about the toolchain and C library of the program."};

const Desc kBuildInfo{"pixtrand_build_info", MetricType::Gauge, "Build information about the main module."};

// Reads the soft limit, which is the one the kernel enforces, and not the hard ceiling in
// rlim_max.
std::optional<double> limitOf(int resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0) return std::nullopt;
  return static_cast<double>(rl.rlim_cur);  // RLIM_INFINITY reads as 2^64-1
}

}  // namespace

ProcessCollector::ProcessCollector() {
  // A failed sysconf returns -1, and the member then keeps its initial value. The tick rate has to
  // be settled before the start time below is divided by it.
  if (const long t = ::sysconf(_SC_CLK_TCK); t > 0) ticks_per_second_ = static_cast<double>(t);
  if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) page_size_ = static_cast<double>(p);
  const auto boot = procfs::BootTime();
  const auto st = procfs::ReadSelfStat();
  // start_ticks counts from boot: with a boot time of 1700000000, 12345 ticks and 100 ticks a
  // second, the process started at 1700000123.45.
  if (boot && st) start_time_seconds_ = *boot + static_cast<double>(st->start_ticks) / ticks_per_second_;
}

// This list must name every family that Collect can produce, since Registry::Gather fails on one
// that was not described. The reverse is allowed: Collect may leave out a described family.
std::vector<Desc> ProcessCollector::Describe() const {
  return {kCPU, kOpenFDs, kMaxFDs, kVirtual, kVirtualMax, kResident, kStart, kNetIn, kNetOut};
}

std::vector<MetricFamily> ProcessCollector::Collect() const {
  std::vector<MetricFamily> out;
  out.reserve(9);
  // One reading serves CPU time, virtual size and resident size, so the three come from the same
  // record. With 250 user and 50 system ticks at 100 a second, the CPU total is 3 seconds.
  const auto st = procfs::ReadSelfStat();
  if (st)
    out.push_back(single(kCPU, static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks_per_second_));
  if (auto fds = procfs::CountOpenFDs()) out.push_back(single(kOpenFDs, static_cast<double>(*fds)));
  if (auto max = limitOf(RLIMIT_NOFILE)) out.push_back(single(kMaxFDs, *max));
  if (st) out.push_back(single(kVirtual, static_cast<double>(st->vsize_bytes)));
  if (auto max = limitOf(RLIMIT_AS)) out.push_back(single(kVirtualMax, *max));
  // The kernel gives resident size in pages: 1000 pages of 4096 bytes are published as 4096000.
  if (st) out.push_back(single(kResident, static_cast<double>(st->rss_pages) * page_size_));
  // The constructor does not set the start time when the boot time or the stat record was
  // unreadable, so only a positive value is published.
  if (start_time_seconds_ > 0) out.push_back(single(kStart, start_time_seconds_));
  if (auto content = procfs::ReadFile("/proc/self/net/netstat")) {
    // ParseNetstat yields both totals or nothing, so the two families appear or vanish together.
    if (auto net = procfs::ParseNetstat(*content)) {
      out.push_back(single(kNetIn, net->received));
      out.push_back(single(kNetOut, net->transmitted));
    }
  }
  return out;
}

// clang defines __GNUC__ too, so it is tested first; in the other order a clang build would be
// labelled g++.
RuntimeCollector::RuntimeCollector()
    : compiler_(
#if defined(__clang__)
          std::string("clang ") + __clang_version__
#elif defined(__GNUC__)
          std::string("g++ ") + __VERSION__
#else
          "unknown"
#endif
          ),
      libc_(std::string("glibc ") + ::gnu_get_libc_version()) {
}

std::vector<Desc> RuntimeCollector::Describe() const {
  return {kThreads, kHeapInUse, kHeapIdle, kHeapSys, kCtxSwitches, kPageFaults, kInfo};
}

std::vector<MetricFamily> RuntimeCollector::Collect() const {
  std::vector<MetricFamily> out;
  out.reserve(7);
  if (auto st = procfs::ReadSelfStat()) out.push_back(single(kThreads, static_cast<double>(st->num_threads)));
  const struct mallinfo2 mi = ::mallinfo2();
  // glibc counts directly mapped blocks in hblkhd, outside both arena and uordblks, so they are
  // added to the in-use and the system figure alike. With arena 1000, uordblks 700, fordblks 300
  // and hblkhd 500, in use is 1200 and idle 300, which add up to the 1500 obtained from the
  // system.
  out.push_back(single(kHeapInUse, static_cast<double>(mi.uordblks + mi.hblkhd)));
  out.push_back(single(kHeapIdle, static_cast<double>(mi.fordblks)));
  out.push_back(single(kHeapSys, static_cast<double>(mi.arena + mi.hblkhd)));
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // Each of these families carries two samples told apart by the kind label, so it is built by
    // hand; single makes one sample without labels.
    out.push_back(
        {kCtxSwitches.name,
         kCtxSwitches.help,
         kCtxSwitches.type,
         {valueOf(MetricType::Counter, static_cast<double>(ru.ru_nvcsw), {{"kind", "voluntary"}}),
          valueOf(MetricType::Counter, static_cast<double>(ru.ru_nivcsw), {{"kind", "involuntary"}})}});
    out.push_back({kPageFaults.name,
                   kPageFaults.help,
                   kPageFaults.type,
                   {valueOf(MetricType::Counter, static_cast<double>(ru.ru_minflt), {{"kind", "minor"}}),
                    valueOf(MetricType::Counter, static_cast<double>(ru.ru_majflt), {{"kind", "major"}})}});
  }
  // The value is a constant 1 and the information sits in the labels, so a query can join on them.
  out.push_back({kInfo.name,
                 kInfo.help,
                 kInfo.type,
                 {valueOf(MetricType::Gauge, 1, {{"compiler", compiler_}, {"libc", libc_}})}});
  return out;
}

BuildInfo ProgramBuildInfo() {
  return {PIXTRAND_BUILD_PATH, PIXTRAND_BUILD_VERSION, PIXTRAND_BUILD_CHECKSUM};
}

BuildInfoCollector::BuildInfoCollector(BuildInfo info) : info_(std::move(info)) {}

std::vector<Desc> BuildInfoCollector::Describe() const { return {kBuildInfo}; }

// The strings were fixed at construction, so repeated calls return the same single sample.
std::vector<MetricFamily> BuildInfoCollector::Collect() const {
  return {{kBuildInfo.name,
           kBuildInfo.help,
           kBuildInfo.type,
           {valueOf(MetricType::Gauge, 1,
                    {{"checksum", info_.checksum}, {"path", info_.path}, {"version", info_.version}})}}};
}

}  // namespace pixtrand::metrics
