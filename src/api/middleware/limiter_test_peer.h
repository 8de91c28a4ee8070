// LimiterTestPeer: a processBasedLimiter's decide-and-take step on its own,
// without a request, for tests and benchmarks. Header-only.
#pragma once

#include "api/middleware/limiter.h"
#include "base/context.h"

namespace pixtrand::api::middleware {

struct LimiterTestPeer {
  static processBasedLimiter::Admission Admit(processBasedLimiter& l, const base::Context& ctx) {
    return l.admit(ctx);
  }
};

}  // namespace pixtrand::api::middleware
