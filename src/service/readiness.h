// The page readiness wait: decides when a loaded dashboard page is done, by
// polling three signals every ReadinessIterationInterval until they agree:
//   - network: no request of the page is in flight;
//   - queries: the dashboard application reports no running query (the page
//     globals __vorlaneSceneContext and __vorlaneRunningQueryCount), and
//     at least one was seen running or the first-query give-up has passed;
//   - document: a fingerprint of the body, computed in the page, is the same
//     in two consecutive iterations.
// Each check has its own switch and give-up time; the whole wait ends with
// ErrReadinessTimeout after ReadinessTimeout (when positive). Every decision
// is recorded as an event of the "waitForReady" span.
//
// In-flight requests are tracked by request identifier: a redirect (a
// further "Network.requestWillBeSent" for the same request) is the same
// request, and the end of a request the wait never saw start (one that
// began before the wait was built) changes nothing, so the count can
// neither stick above zero nor go below it.
//
// Building the action already registers the network listener on the page
// target of the driver context in ctx (attached when the page is created if
// it does not exist yet), so that a wait built before the browser starts
// sees every request from the first one. The listener lives until the
// action has run (on every way out) or ctx ends. It runs on the driver's
// task and only updates the set of in-flight requests under a lock; the
// polling loop runs on the task that runs the actions.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cdp/context.h"
#include "config/browser_config.h"

namespace pixtrand::service {

// "timed out waiting for readiness".
extern const base::Error ErrReadinessTimeout;

// Whether the dashboard application runs queries, as a truth value.
inline constexpr std::string_view kRunningQueriesExpression =
    "!!(window.__vorlaneSceneContext && window.__vorlaneRunningQueryCount > 0)";

// The body's fingerprint, as an integer: h = 31·h + c over the UTF-16 code
// units of the body's markup (its outerHTML, so attribute and style changes
// count too), with 32-bit wrap-around; 0 while there is no body.
extern const std::string_view kBodyFingerprintExpression;

// The readiness wait over a snapshot of cfg (see above). ctx must carry a
// driver context (cdp::NewContext); otherwise std::logic_error.
cdp::Action waitForReady(const base::Context& ctx, const config::BrowserConfig& cfg);

}  // namespace pixtrand::service
