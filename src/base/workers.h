// The process-wide worker-thread count: how many threads the HTTP server
// runs its I/O on. Start-up sets it once from the container's CPU quota
// before anything serves; readers take it afterwards. Thread-safe.
#pragma once

namespace pixtrand::base {

// The count set by SetWorkerThreads, or the number of CPUs (at least 2).
int WorkerThreads();
void SetWorkerThreads(int n);

}  // namespace pixtrand::base
