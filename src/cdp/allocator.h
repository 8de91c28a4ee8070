// The browser launcher: ExecAllocator starts Chromium as a child process,
// reads the address of its DevTools endpoint from its output, connects to
// it, and cleans up after the process: the browser (with its whole process
// group, see cdp/browser_process.h) is ended when the allocating scope ends,
// and once it is gone the temporary profile directory the launcher created
// is removed.
//
//   auto [actx, endAlloc] = cdp::NewExecAllocator(parent, cdp::DefaultLaunchOptions());
//   auto [ctx, end] = cdp::NewContext(actx);
//
// The child runs with default signal dispositions and an empty signal
// mask, only its standard descriptors open (stdin from /dev/null, stdout
// and stderr on one pipe), in a process group of its own, and with a
// parent-death signal (unless LAMBDA_TASK_ROOT is set). The launcher runs no
// task of its own: Allocate reads the address on the caller's thread, the
// end of a scope only sends signals, and the end operations (the context's,
// or Wait) end and reap the process and remove the profile. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "cdp/context.h"

namespace pixtrand::cdp {

class ExecAllocator;

// A switch value: true gives "--name", false nothing, a string
// "--name=value". Any other kind is refused when a browser is started
// ("invalid exec pool flag").
using FlagValue = std::variant<bool, std::string, int64_t, double>;
using ExecAllocatorOption = std::function<void(ExecAllocator&)>;

class ExecAllocator final : public Allocator {
 public:
  static constexpr base::Duration kDefaultWSURLReadTimeout = std::chrono::seconds(20);

  explicit ExecAllocator(const std::vector<ExecAllocatorOption>& opts);
  ~ExecAllocator() override;
  ExecAllocator(const ExecAllocator&) = delete;
  ExecAllocator& operator=(const ExecAllocator&) = delete;

  base::Result<std::shared_ptr<Browser>> Allocate(const base::Context& ctx,
                                                  const std::vector<BrowserOption>& opts) override;
  void Wait() override;

  // The argument list a browser would get (after initialArgs, switches and
  // the automatic additions), with the temporary profile directory shown as
  // tempDir; for tests. Fails like Allocate's argument step.
  base::Result<std::vector<std::string>> BuildArgs(const std::string& tempDir) const;

  std::string execPath;
  std::vector<std::string> initialArgs;
  std::map<std::string, FlagValue> initFlags;
  std::vector<std::string> initEnv;
  base::Duration wsURLReadTimeout = kDefaultWSURLReadTimeout;
  // Zero: the browser is ended with SIGKILL. Otherwise with SIGTERM, and
  // SIGKILL for its process group after this grace (GracefulStop).
  base::Duration stopGrace{};
  // Removed with the browser's profile (RemoveAfterExit).
  std::vector<std::string> removeAfterExit;

 private:
  struct Launch;
  std::mutex mu_;  // guards launches_
  std::vector<std::shared_ptr<Launch>> launches_;
};

// The browser executable found by the default search ("google-chrome" when none).
std::string findExecPath();

ExecAllocatorOption ExecPath(std::string path);
ExecAllocatorOption InitialArgs(std::vector<std::string> args);
ExecAllocatorOption Flag(std::string name, FlagValue value);
inline ExecAllocatorOption Flag(std::string name, const char* value) {
  return Flag(std::move(name), FlagValue(std::string(value)));
}
ExecAllocatorOption UserDataDir(std::string dir);
ExecAllocatorOption WindowSize(int width, int height);
ExecAllocatorOption Env(std::vector<std::string> entries);
// How long to wait for the endpoint address (20 s by default).
ExecAllocatorOption WSURLReadTimeout(base::Duration d);
// For a program that cleans up after the browser it runs when it is
// terminated (the sandbox's bootstrap): it gets SIGTERM as its parent-death
// signal and when its scope ends, and its process group SIGKILL only when
// it is still there after grace.
ExecAllocatorOption GracefulStop(base::Duration grace);
// Removes dir with everything below it once the browser has exited: when
// the context that started it ends, and also when this program dies while
// the browser runs (the browser's guard does it then). For a directory the
// browser writes into, such as a profile given with UserDataDir.
ExecAllocatorOption RemoveAfterExit(std::string dir);
extern const ExecAllocatorOption NoFirstRun;
extern const ExecAllocatorOption NoDefaultBrowserCheck;
extern const ExecAllocatorOption Headless;
extern const ExecAllocatorOption DisableGPU;
extern const ExecAllocatorOption NoSandbox;

// The 25 default launch options, in order.
const std::vector<ExecAllocatorOption>& DefaultLaunchOptions();

// A child scope of parent carrying a cdp::Context whose only member is the
// new launcher; end() ends the scope and returns once every browser started
// through it has exited and its temporary profile is gone.
[[nodiscard]] ContextScope NewExecAllocator(const base::Context& parent,
                                            const std::vector<ExecAllocatorOption>& opts);

}  // namespace pixtrand::cdp
