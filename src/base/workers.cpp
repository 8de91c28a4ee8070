/*
 * Stores the count in an atomic; zero or less means not set, and the hardware is then asked on
 * each call.
 */
#include "base/workers.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace pixtrand::base {
namespace {
std::atomic<int> g_workers{0};
}

int WorkerThreads() {
  const int n = g_workers.load();
  if (n > 0) return n;
  // hardware_concurrency returns 0 when it cannot tell; the minimum covers that too.
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

void SetWorkerThreads(int n) { g_workers.store(n); }

}  // namespace pixtrand::base
