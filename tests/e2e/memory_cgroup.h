// Test helper: a memory cgroup of the test's own with a limit, for running
// the server inside it. It is made below the memory cgroup this test
// process is in (so it counts within whatever holds the test), of the kind
// the machine lets root write: v2 where this process's v2 cgroup has the
// memory controller and hands it down to children, else v1. Processes started
// through Wrapper() run inside it, with all their children. The destructor
// waits (up to 10 s) for it to empty, then removes it. Used from one test
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pixtrand::e2e {

class MemoryCgroup {
 public:
  // A new cgroup limited to limit bytes, or null with *why set to the
  // reason none can be made here (for GTEST_SKIP).
  static std::unique_ptr<MemoryCgroup> Make(uint64_t limit, std::string* why);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // A command prefix that moves itself into the cgroup and then runs the
  // rest of its arguments.
  std::vector<std::string> Wrapper() const;
  // Processes the kernel's OOM killer has killed in the cgroup.
  int64_t OOMKills() const;
  // The largest usage seen so far (v1 memory.max_usage_in_bytes, v2
  // memory.peak where the kernel has it); -1 when unknown.
  int64_t PeakUsage() const;
  const std::string& dir() const { return dir_; }
  bool v2() const { return v2_; }

 private:
  MemoryCgroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}
  std::string dir_;
  bool v2_;
};

}  // namespace pixtrand::e2e
