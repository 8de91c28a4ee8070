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
// The hooks are called on the driver's tasks; thread-safe.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cdp/browser.h"

namespace pixtrand::service {

std::vector<cdp::BrowserOption> browserLoggers(const base::Context& ctx, const base::log::Logger& logger);

}  // namespace pixtrand::service
