// Worker-thread sizing from the container's CPU quota.
//
// SetWorkerThreadsFromQuota sets base::WorkerThreads to the cgroup CPU quota
// rounded down (at least 2). PIXTRAND_WORKER_THREADS in the environment fixes
// the count instead; without a quota the count is left as it is. Messages go
// through the given log function. Called once at start-up.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pixtrand::cmd {

inline constexpr const char* kWorkerThreadsEnv = "PIXTRAND_WORKER_THREADS";

// The CPU quota in CPUs from cgroup v2 cpu.max or v1 cfs files under root
// ("/sys/fs/cgroup" in production); 0 when there is none.
base::Result<double> CPUQuota(const std::string& cgroup_root);

base::Status SetWorkerThreadsFromQuota(const std::function<void(const std::string&)>& logf,
                                       const std::string& cgroup_root = "/sys/fs/cgroup");

// Logs a worker-thread sizing message at DEBUG with component=maxprocs.
void maxProcsLog(const std::string& message);

}  // namespace pixtrand::cmd
