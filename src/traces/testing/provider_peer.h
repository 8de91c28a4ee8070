// TracerProviderTestPeer: what only tests read of a TracerProvider, the
// resource it describes its spans with. Header-only.
#pragma once

#include "traces/provider.h"
#include "traces/resource.h"

namespace pixtrand::traces {

struct TracerProviderTestPeer {
  static const Resource& ResourceOf(const TracerProvider& p) { return p.resource(); }
};

}  // namespace pixtrand::traces
