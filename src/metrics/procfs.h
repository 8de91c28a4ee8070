// Readers of this process's /proc records, for the process and run-time
// collectors. Internal to package metrics. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrand::metrics::procfs {

// The whole content of a (small) /proc file, or nullopt if it cannot be read.
std::optional<std::string> ReadFile(const char* path);

// The fields of /proc/self/stat that the collectors publish.
struct Stat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  int64_t num_threads = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  int64_t rss_pages = 0;
};
std::optional<Stat> ParseStat(std::string_view content);
std::optional<Stat> ReadSelfStat();

// The number of open file descriptors of this process, not counting the one
// used to list them; nullopt if /proc/self/fd cannot be listed.
std::optional<int64_t> CountOpenFDs();

// IpExt InOctets and OutOctets of /proc/self/net/netstat (the totals of the
// process's network namespace, as the conventional process collector reports).
struct NetBytes {
  double received = 0;
  double transmitted = 0;
};
std::optional<NetBytes> ParseNetstat(std::string_view content);

// The system boot time in seconds since the epoch (btime of /proc/stat).
std::optional<double> BootTime();

}  // namespace pixtrand::metrics::procfs
