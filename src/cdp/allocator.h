// The browser launcher: ExecAllocator starts Chromium as a child process
// for the first Run of a browsing context, with the launch settings its
// options make (cdp/launch_settings.h): a BrowserSession (cdp/browser_session.h)
// that reads the address of the browser's DevTools endpoint from its
// output, connects to it, and ends the browser (with its whole process
// group) and removes the temporary profile it made when it is closed.
//
//   auto [actx, endAlloc] = cdp::NewExecAllocator(parent, cdp::DefaultLaunchOptions());
//   auto [ctx, end] = cdp::NewContext(actx);
//
// The child runs with default signal dispositions and an empty signal
// mask, only its standard descriptors open (stdin from /dev/null, stdout
// and stderr on one pipe), in a process group of its own, and with a
// parent-death signal (unless LAMBDA_TASK_ROOT is set). The launcher runs no
// task of its own: Allocate reads the address on the caller's thread, the
// end of a browsing context's scope only sends signals, and the end
// operations (the context's, or Wait) close the sessions, each within
// kTeardownLimit. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "cdp/browser_session.h"
#include "cdp/context.h"
#include "cdp/launch_settings.h"

namespace pixtrand::cdp {

class ExecAllocator final : public Allocator {
 public:
  explicit ExecAllocator(const std::vector<ExecAllocatorOption>& opts)
      : ExecAllocator(NewLaunchSettings(opts)) {}
  explicit ExecAllocator(LaunchSettings settings) : settings_(std::move(settings)) {}
  // Wait.
  ~ExecAllocator() override;
  ExecAllocator(const ExecAllocator&) = delete;
  ExecAllocator& operator=(const ExecAllocator&) = delete;

  base::Result<std::shared_ptr<BrowserSession>> Allocate(const base::Context& ctx,
                                                         const std::vector<BrowserOption>& opts) override;
  void Wait() override;

 private:
  const LaunchSettings settings_;
  std::mutex mu_;  // guards sessions_
  std::vector<std::shared_ptr<BrowserSession>> sessions_;
};

// A child scope of parent carrying a cdp::Context whose only member is the
// new launcher; end() ends the scope and returns once every browser started
// through it has exited and its temporary profile is gone (or, for a
// browser that would not end, once it has been left to its guard).
[[nodiscard]] ContextScope NewExecAllocator(const base::Context& parent,
                                            const std::vector<ExecAllocatorOption>& opts);

}  // namespace pixtrand::cdp
