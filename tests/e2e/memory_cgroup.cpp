/*
 * Creates a child directory in the cgroup filesystem with a memory limit, lets a command start
 * inside it, and reads its kernel counters back. Make finds the parent through SystemMemory and
 * yields an object owning the new directory; Wrapper, OOMKills and PeakUsage then work on files in
 * it. Processes inside must be stopped before the object is destroyed, because the destructor
 * waits for them but kills nothing.
 */
#include "memory_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "service/machine_memory.h"
#include "service/testing/machine_memory_peer.h"

namespace pixtrand::e2e {
namespace {

// A file that cannot be opened reads as "", so callers see a missing file as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text to a cgroup file; "" on success, else the reason.
std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  // The flush makes the kernel's refusal of a value show up in the stream state before the check
  // below.
  out << text << std::flush;
  if (!out) return path + ": " + std::strerror(errno);
  return "";
}

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::Make(uint64_t limit, std::string* why) {
  if (::geteuid() != 0) {
    *why = "making a memory cgroup needs root";
    return nullptr;
  }
  const service::SystemMemory self;
  if (service::SystemMemoryTestPeer::SourceOf(self) == service::SystemMemory::Source::kHost) {
    *why =
        "this process is in no memory cgroup (no v2 cgroup with the memory controller, no v1 memory "
        "hierarchy)";
    return nullptr;
  }
  const bool v2 = service::SystemMemoryTestPeer::SourceOf(self) == service::SystemMemory::Source::kCgroupV2;
  const std::string& parent = self.CgroupDir();
  if (v2 && slurp(parent + "/cgroup.subtree_control").find("memory") == std::string::npos) {
    // Handing it down is the parent's owner's choice (and a v2 cgroup that
    // holds processes cannot).
    *why = "the memory controller is not handed down below " + parent;
    return nullptr;
  }
  // The counter keeps names apart within one process: the first two end in -1 and -2 after the
  // pid.
  static int made = 0;
  const std::string dir =
      parent + "/pixtrand-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    *why = "cannot make a memory cgroup: " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  // Owned from here on, so a failure to set the limit below also removes the directory.
  std::unique_ptr<MemoryCgroup> cg(new MemoryCgroup(dir, v2));
  // This limit has to precede the memsw one, since v1 refuses a memory-plus-swap limit lower than
  // the memory limit.
  if (auto err = writeFile(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), std::to_string(limit));
      !err.empty()) {
    *why = "cannot set the limit of a memory cgroup: " + err;
    return nullptr;
  }
  // Swap would let the cgroup go past its limit instead of meeting it;
  // where the kernel accounts swap, it is closed (best effort).
  if (v2) {
    (void)writeFile(dir + "/memory.swap.max", "0");
  } else if (::access((dir + "/memory.memsw.limit_in_bytes").c_str(), W_OK) == 0) {
    (void)writeFile(dir + "/memory.memsw.limit_in_bytes", std::to_string(limit));
  }
  return cg;
}

MemoryCgroup::~MemoryCgroup() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!base::TrimSpace(slurp(dir_ + "/cgroup.procs")).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // rmdir fails while a process is still inside, which then leaves only a warning.
  if (::rmdir(dir_.c_str()) != 0) {
    std::fprintf(stderr, "warning: memory cgroup %s left behind: %s\n", dir_.c_str(), std::strerror(errno));
  }
}

// exec keeps the shell's pid, so the process the caller started becomes the command itself; if the
// move fails, && keeps the command from running outside the limit.
std::vector<std::string> MemoryCgroup::Wrapper() const {
  // $0 is the cgroup's process list; "$@" the command to run inside.
  return {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", dir_ + "/cgroup.procs"};
}

// Gives -1 when the oom_kill field cannot be read, as distinct from 0 kills.
int64_t MemoryCgroup::OOMKills() const {
  const auto kills =
      service::StatField(slurp(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control")), "oom_kill");
  return kills ? static_cast<int64_t>(*kills) : -1;
}

int64_t MemoryCgroup::PeakUsage() const {
  const std::string text(
      base::TrimSpace(slurp(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"))));
  int64_t v = -1;
  // Text without a leading number, such as that of a missing file, leaves v at -1.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace pixtrand::e2e
