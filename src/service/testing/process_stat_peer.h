// ProcessStatTestPeer: the parts of a ProcessStatService that only tests
// and benchmarks reach: one pass over a process tree, and folding a peak
// without a sampling task. Header-only.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "service/process_stat.h"

namespace pixtrand::service {

struct ProcessStatTestPeer {
  static int64_t recursiveMemory(ProcessStatService& s, const base::Context& ctx, int32_t pid) {
    return s.recursiveMemory(ctx, pid);
  }
  static void recordPeak(ProcessStatService& s, int64_t peak) { s.recordPeak(peak); }
};

}  // namespace pixtrand::service
