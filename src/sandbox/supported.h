// Supported: whether the sandbox can be set up on this machine.
//
// Runs a sandboxed `true` through the program's own hidden sandbox command
// (/proc/self/exe _internal_sandbox bootstrap ...) and answers yes exactly
// when it succeeds. Each call probes anew; nothing is cached. Callable from
// any thread; blocks until the probe ends or the context ends (the probe is
// then killed and the answer is no).
#pragma once

#include <string>

#include "base/context.h"

namespace pixtrand::sandbox {

bool Supported(const base::Context& ctx);

// Test hook: the program Supported starts instead of /proc/self/exe (for a
// test binary that is not pixtrand, or to simulate a machine that refuses
// user namespaces). The empty path restores /proc/self/exe. Set it before
// any probe runs.
void SetSupportedProgramForTesting(std::string path);

}  // namespace pixtrand::sandbox
