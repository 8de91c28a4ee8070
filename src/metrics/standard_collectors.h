// The three standard collectors registered before the program's metrics.
//
// ProcessCollector: the conventional process_* series for this process, read
// from /proc at every collection:
//   process_cpu_seconds_total, process_open_fds, process_max_fds,
//   process_virtual_memory_bytes, process_virtual_memory_max_bytes,
//   process_resident_memory_bytes, process_start_time_seconds,
//   process_network_receive_bytes_total, process_network_transmit_bytes_total.
// A record that cannot be read leaves its series out of that collection. The
// network totals are those of the process's network namespace (IpExt of
// /proc/self/net/netstat), as in the conventional collector.
//
// RuntimeCollector: what the C++ run time can report about itself, under the
// prefix "cpp_":
//   cpp_threads                      gauge, OS threads of the process
//   cpp_heap_in_use_bytes            gauge, allocated heap in use (mallinfo2)
//   cpp_heap_idle_bytes              gauge, heap held by the allocator, free
//   cpp_heap_sys_bytes               gauge, memory the allocator got from the system
//   cpp_context_switches_total{kind} counter, kind = voluntary | involuntary
//   cpp_page_faults_total{kind}      counter, kind = minor | major
//   cpp_info{compiler,libc}          gauge 1, the toolchain and C library
//
// BuildInfoCollector: pixtrand_build_info{checksum,path,version} 1; path and
// version are fixed when the program is built, checksum is the build's
// PIXTRAND_BUILD_CHECKSUM cache value (empty by default).
//
// All three are stateless after construction and safe to collect from any
// thread.
#pragma once

#include <string>

#include "metrics/collector.h"

namespace pixtrand::metrics {

class ProcessCollector final : public Collector {
 public:
  ProcessCollector();
  std::vector<Desc> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  double start_time_seconds_ = 0;  // 0 if unknown
  double ticks_per_second_ = 100;
  double page_size_ = 4096;
};

class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector();
  std::vector<Desc> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string compiler_;
  std::string libc_;
};

struct BuildInfo {
  std::string path;
  std::string version;
  std::string checksum;
};

// The build information compiled into the program.
BuildInfo ProgramBuildInfo();

class BuildInfoCollector final : public Collector {
 public:
  explicit BuildInfoCollector(BuildInfo info = ProgramBuildInfo());
  std::vector<Desc> Describe() const override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  BuildInfo info_;
};

}  // namespace pixtrand::metrics
