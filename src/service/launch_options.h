// Browser launch options: the ordered list of launcher options that starts a
// render's browser with the switches, environment and profile its
// configuration asks for.
//
// The list starts from the driver's defaults, then adds the GPU and sandbox
// switches, the executable (the browser itself, or the program's own sandbox
// command when the browser is namespaced), the profile directory, the window
// size, the TZ entry, the browser's lower CPU priority (cfg.Nice, when not
// 0) and finally the configured flags, which therefore override every
// switch set before them. The browser's environment gets TZ and a TMPDIR
// inside the render's directory. The launcher applies the list in
// order; a later switch of the same name replaces an earlier one, and a
// switch set to false produces no argument.
//
// A namespaced launch runs, in outline:
//   /proc/self/exe _internal_sandbox bootstrap --tmp <dir> --cwd /tmp
//       --trace <trace id or ""> -- <browser path> <switches...> about:blank
// and the browser keeps its profile in /tmp, where the sandbox mounts the
// render's directory. Bootstrap makes its temporary root inside the
// render's directory too (kSandboxRootParentVariable), so that the root
// goes with that directory on every way out, bootstrap killed included.
//
// What a request adds to the launch (the time zone, the trace identifier of
// a namespaced launch's log lines) comes in LaunchInputs, apart from what
// the service's configuration and the directory decide. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cdp/launch_settings.h"
#include "config/browser_config.h"

namespace pixtrand::service {

// The program started for a namespaced browser, and its hidden sandbox command.
inline constexpr char kSelfExecutable[] = "/proc/self/exe";
inline constexpr char kSandboxCommand[] = "_internal_sandbox";
// How long a namespaced browser's sandbox may take to end (and remove its
// root) after it is asked to, before it is killed.
inline constexpr base::Duration kSandboxStopGrace = std::chrono::seconds(2);
// The environment variable that tells the sandbox's bootstrap where to make
// its temporary root (the render's directory); without it, the temporary
// location.
inline constexpr char kSandboxRootParentVariable[] = "PIXTRAND_SANDBOX_ROOT_PARENT";

// What one request adds to a launch.
struct LaunchInputs {
  // The trace identifier a namespaced launch's sandbox puts on its log
  // lines; "" for none.
  std::string traceID{};
  // The name of the browser's time zone ("UTC" when empty).
  std::string timeZone{};
};

// The request's inputs: the trace identifier of ctx's span, when it is a
// valid one, and cfg's time zone.
LaunchInputs RequestLaunchInputs(const base::Context& ctx, const config::BrowserConfig& cfg);

// The launch options of a browser in tmp_dir (an absolute host path) with
// cfg and the request's inputs.
std::vector<cdp::ExecAllocatorOption> LaunchOptions(const std::string& tmp_dir,
                                                    const config::BrowserConfig& cfg,
                                                    const LaunchInputs& inputs);

// The time zone a browser launched with these inputs runs in: the value of
// its TZ ("UTC" for none).
std::string LaunchTimeZone(const LaunchInputs& inputs);

// The size of the window a browser launched with these options gets: the
// value of its window-size switch ("1000,500"), "" when it has none.
std::string LaunchWindowSize(const std::vector<cdp::ExecAllocatorOption>& launch);

// The launch options of one render: LaunchOptions with the inputs of ctx
// and cfg. Never fails today; callers still check, as the list may one day
// depend on the system.
base::Result<std::vector<cdp::ExecAllocatorOption>> createAllocatorOptions(const base::Context& ctx,
                                                                           const std::string& tmp_dir,
                                                                           const config::BrowserConfig& cfg);

}  // namespace pixtrand::service
