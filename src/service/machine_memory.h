// SystemMemory: how much memory the server's machine, or the container it
// runs in, has and has left, as the admission limiter weighs it.
//
// Host figures come from /proc/meminfo: total is MemTotal, free is
// MemAvailable, the kernel's estimate of what new work can take without
// swapping, page cache it can drop included. (MemFree leaves that cache out;
// on a host that has run for a day it is a few percent of memory while
// gigabytes are available.)
//
// Under a cgroup memory limit the cgroup's figures count too: the limit is
// memory.max (cgroup v2) or, where this process's v2 cgroup has no memory
// controller, memory.limit_in_bytes (v1); what the cgroup has left is the
// limit less its usage (memory.current, memory.usage_in_bytes) that the
// kernel cannot hand back at once, i.e. less the reclaimable file cache of
// memory.stat (inactive_file; total_inactive_file in v1, which covers child
// cgroups as the v1 usage does), and at least 0. Total is then the smaller
// of MemTotal and the limit, free the smaller of MemAvailable and what the
// cgroup has left. A limit of "max" (v2) or v1's "no limit" figure is no
// limit. The cgroup is the one this process is in when the object is made
// (/proc/self/cgroup, found in the file system through
// /proc/self/mountinfo); only that cgroup's own limit is read, not one set
// on a parent alone (a container's own cgroup carries its limit).
//
// A figure that cannot be read is unknown (nullopt), never 0: a cgroup at
// its limit has 0 free, and that must refuse, not skip, a memory test.
//
// The files are opened once and read with one pread(2) each per Read, which
// is about half the cost of opening them every time. Owned by the limiter
// that reads it; Read is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace pixtrand::service {

// Memory figures in bytes; nullopt for a figure that could not be read.
struct MachineMemory {
  std::optional<uint64_t> total;
  std::optional<uint64_t> free;  // what new work may still take
};

class SystemMemory {
 public:
  enum class Source { kHost, kCgroupV2, kCgroupV1 };

  // Finds this process's memory cgroup. root prefixes every path read
  // (/proc/... and the mount points of mountinfo); "" is the real file
  // system, a directory laid out like it is a test's. Never fails: what
  // cannot be found leaves the host figures.
  explicit SystemMemory(const std::string& root = "");
  SystemMemory(const SystemMemory&) = delete;
  SystemMemory& operator=(const SystemMemory&) = delete;

  MachineMemory Read() const;

  const std::string& CgroupDir() const { return cgroup_dir_; }
  // "host", "cgroup v2 <dir>" or "cgroup v1 <dir>", for the start-up log.
  std::string Describe() const;

 private:
  friend struct SystemMemoryTestPeer;

  base::Fd meminfo_;
  // Where the cgroup figures come from: kHost (none) or the cgroup's
  // version (and CgroupDir).
  Source source_ = Source::kHost;
  std::string cgroup_dir_;
  base::Fd limit_, usage_, stat_;
};

// The value of the "name value" line of a memory.stat text, or of the
// "Name: value kB" line of a meminfo text (times 1024): nullopt when absent
// or not a number.
std::optional<uint64_t> StatField(std::string_view text, std::string_view name);
std::optional<uint64_t> MeminfoField(std::string_view text, std::string_view name);

// The directory of the cgroup at path (as /proc/self/cgroup gives it) below
// a mount of that hierarchy whose root (mountinfo's fourth field) is
// mount_root and whose mount point is mount_point; nullopt when the mount
// does not show that cgroup.
std::optional<std::string> CgroupDirBelowMount(std::string_view path, std::string_view mount_root,
                                               std::string_view mount_point);

}  // namespace pixtrand::service
