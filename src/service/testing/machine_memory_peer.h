// SystemMemoryTestPeer: what only tests read of a SystemMemory, where its
// cgroup figures come from. Header-only.
#pragma once

#include "service/machine_memory.h"

namespace pixtrand::service {

struct SystemMemoryTestPeer {
  static SystemMemory::Source SourceOf(const SystemMemory& m) { return m.source_; }
};

}  // namespace pixtrand::service
