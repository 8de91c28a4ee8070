// Browser launch options: the ordered list of launcher options that starts a
// render's browser with the switches, environment and profile its
// configuration asks for.
//
// The list starts from the driver's defaults, then adds the GPU and sandbox
// switches, the executable (the browser itself, or the program's own sandbox
// command when the browser is namespaced), the profile directory, the window
// size, the TZ entry and finally the configured flags, which therefore
// override every switch set before them. The browser's environment gets TZ
// and a TMPDIR inside the render's directory. The launcher applies the list in
// order; a later switch of the same name replaces an earlier one, and a
// switch set to false produces no argument.
//
// A namespaced launch runs, in outline:
//   /proc/self/exe _internal_sandbox bootstrap --tmp <dir> --cwd /tmp
//       --trace <trace id or ""> -- <browser path> <switches...> about:blank
// and the browser keeps its profile in /tmp, where the sandbox mounts the
// render's directory. Pure function; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cdp/allocator.h"
#include "config/browser_config.h"

namespace pixtrand::service {

// The program started for a namespaced browser, and its hidden sandbox command.
inline constexpr char kSelfExecutable[] = "/proc/self/exe";
inline constexpr char kSandboxCommand[] = "_internal_sandbox";
// How long a namespaced browser's sandbox may take to end (and remove its
// root) after it is asked to, before it is killed.
inline constexpr base::Duration kSandboxStopGrace = std::chrono::seconds(2);

// The launch options of one render: ctx only lends its trace identifier (to
// the sandbox's log lines), tmp_dir is the render's directory (an absolute
// host path) and cfg the render's configuration copy. Never fails today;
// callers still check, as the list may one day depend on the system.
base::Result<std::vector<cdp::ExecAllocatorOption>> createAllocatorOptions(const base::Context& ctx,
                                                                           const std::string& tmp_dir,
                                                                           const config::BrowserConfig& cfg);

}  // namespace pixtrand::service
