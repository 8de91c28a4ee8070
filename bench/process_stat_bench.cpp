// One memory sample of the tracker: the resident memory of a 10-process
// tree on a machine with about 300 processes, read with one pass over the
// process table (the tracker's reader, which keeps the stat records open
// between samples, and a reader that reopens them), against the per-node
// scan it replaces (each node's statm record and a scan of every process's
// stat record per node), side by side.
//
//   process_stat_bench [--processes=N] [benchmark flags]
//
// Idle processes (sleep) are started until the machine has N processes
// (default 300) and ended afterwards.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "service/proc_table.h"
#include "service/process_stat.h"
#include "service/testing/process_stat_peer.h"

extern char** environ;

namespace {

using namespace pixtrand;

pid_t spawn(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

size_t countProcesses() { return service::ProcessTable::Read().size(); }

// The per-node reference: statm of the node, then every process's stat
// record to find its children, recursively.
int64_t perNodeMemory(int32_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  int64_t total = resident * ::sysconf(_SC_PAGESIZE);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return total;
  std::vector<int32_t> children;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long child = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || child <= 0) continue;
    if (auto info = service::ReadProcess(static_cast<int32_t>(child)); info && info->ppid == pid) {
      children.push_back(info->pid);
    }
  }
  ::closedir(dir);
  for (int32_t c : children) total += perNodeMemory(c);
  return total;
}

struct Machine {
  pid_t tree = -1;
  std::vector<pid_t> idle;
  size_t processes = 0;
  size_t tree_size = 0;
};
Machine* g_machine = nullptr;

void BM_OnePass(benchmark::State& state) {
  service::ProcessStatService tracker(config::RateLimitConfig{.TrackerDecay = 5});
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes =
        service::ProcessStatTestPeer::recursiveMemory(tracker, base::Context::Background(), g_machine->tree);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["processes"] = static_cast<double>(g_machine->processes);
  state.counters["tree"] = static_cast<double>(g_machine->tree_size);
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_OnePass)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same without records kept open between samples.
void BM_OnePassReopening(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = service::ProcessTable::Read().TreeMemory(g_machine->tree);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_OnePassReopening)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PerNodeScan(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = perNodeMemory(g_machine->tree);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["processes"] = static_cast<double>(g_machine->processes);
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_PerNodeScan)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  size_t want = 300;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--processes=", 12) == 0) {
      want = std::strtoul(argv[i] + 12, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  Machine machine;
  g_machine = &machine;
  // Ten processes: the top, four children, three grandchildren, two below.
  int out[2];
  if (::pipe(out) != 0) return 1;
  machine.tree = spawn({MEMORY_TREE_HELPER, "1", "1/1/1/1", "1/1/1", "1", "1"}, out[1]);
  ::close(out[1]);
  char buf[16];
  pollfd p{out[0], POLLIN, 0};
  if (machine.tree < 0 || ::poll(&p, 1, 30000) <= 0 || ::read(out[0], buf, sizeof buf) <= 0) {
    std::fprintf(stderr, "memory tree did not start\n");
    return 1;
  }
  ::close(out[0]);
  for (size_t n = countProcesses(); n < want; ++n) machine.idle.push_back(spawn({"/bin/sleep", "3600"}));
  ::usleep(200 * 1000);
  machine.processes = countProcesses();
  {
    const service::ProcessTable table = service::ProcessTable::Read();
    // The tree's size: processes whose chain of parents reaches the top.
    for (int32_t pid = 1; pid < (1 << 22); ++pid) {
      for (const service::ProcessInfo* q = table.Find(pid); q != nullptr; q = table.Find(q->ppid)) {
        if (q->pid == machine.tree) {
          ++machine.tree_size;
          break;
        }
      }
    }
  }

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (pid_t pid : machine.idle) ::kill(pid, SIGKILL);
  ::kill(machine.tree, SIGKILL);
  for (pid_t pid : machine.idle) ::waitpid(pid, nullptr, 0);
  ::waitpid(machine.tree, nullptr, 0);
  return 0;
}
