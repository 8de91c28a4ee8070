// The driver's log output in the service's log: browserLoggers gives the
// render's browser connection three log hooks, each writing one entry through
// the given logger with the render's scope (so the entry carries the trace
// id):
//   information  INFO  "browser called logf"    message=<text>
//   debug        DEBUG "browser called debugf"  message=<text>
//   errors       ERROR "browser called errorf"  message=<text>
// The debug hook receives every DevTools message the driver sends and
// receives. Every argument that is a DevTools message is passed through
// redactDevToolsMessage first (devtools_redaction.h), so no hook logs a
// cookie value, a header value or a megabyte payload. The information and
// debug hooks format nothing unless their level is enabled.
// A browser started before its render is known (a standby browser) gets
// hooks over a BrowserLogScope instead: their entries carry the scope it
// holds, which the render that takes the browser sets to its own.
// The hooks are called on the driver's tasks; thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cdp/browser.h"

namespace pixtrand::service {

// The scope the hooks' entries are written under; Bind replaces it.
// Thread-safe.
class BrowserLogScope {
 public:
  explicit BrowserLogScope(base::Context ctx) : ctx_(std::move(ctx)) {}
  void Bind(base::Context ctx) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }
  base::Context Get() const {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  mutable std::mutex mu_;  // guards ctx_; held for a copy only
  base::Context ctx_;
};

std::vector<cdp::BrowserOption> browserLoggers(const base::Context& ctx, const base::log::Logger& logger);
std::vector<cdp::BrowserOption> browserLoggers(std::shared_ptr<const BrowserLogScope> scope,
                                               const base::log::Logger& logger);

}  // namespace pixtrand::service
