// The page readiness wait: decides when a loaded dashboard page is done, by
// polling three signals, at once and then every ReadinessIterationInterval,
// until they agree:
//   - network: no request of the page is in flight;
//   - queries: the dashboard application reports no running query (the page
//     globals __vorlaneSceneContext and __vorlaneRunningQueryCount), and
//     at least one has run on the page or the first-query give-up has
//     passed;
//   - document: a fingerprint of the body, computed in the page, is the same
//     in two consecutive iterations.
// So a page already quiet when the wait begins is ready one interval later
// (its baseline fingerprint is taken at once); with every check off the
// wait ends at once.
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
// A query has run when a poll finds one running, or when the page recorded
// one since its document started: watchQueries, run before the navigation,
// adds a script for every new document of the page that, before the page's
// own scripts, puts accessors on window for the two globals. They keep the
// values the page gives them and record when the running-queries
// expression first holds at an assignment. So queries that ran and ended
// before the wait began (during the prior wait, say, or between two polls)
// count as seen. The polls add what they see to the same record (while the
// check decides on running now as before), so a later wait in the same
// document (the full-height pass of the PNG printer) starts with what an
// earlier one saw. A page that never runs a query, or has no such globals,
// records nothing and waits out the first-query give-up as before.
//
// What the page reads and writes through the globals stays as it was: a
// global declared with var, assigned, defined late or by defineProperty,
// shadowed by let or const, or deleted, reads back what the page put there,
// and is enumerable once the page gave it a value. What a page can tell:
// before it gives a global a value, the global exists on window (undefined
// and not enumerable), so "in" and hasOwnProperty report it, a bare read
// gives undefined instead of a ReferenceError and strict code may assign it
// undeclared; a var-declared global can be deleted; its property descriptor
// is an accessor's. A global the page deletes or redefines itself is
// watched no more (the polls still read it). With the query wait off, no
// script is added.
//
// Building the action already registers the network listener on the
// render's page, so that a wait built before the navigation sees every
// request from the first one. The listener lives until the action has run
// (on every way out) or ctx ends. It runs on the driver's task and only
// updates the set of in-flight requests under a lock (a failure in it goes
// to the render's fault); the polling loop runs on the task that runs the
// actions.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cdp/action.h"
#include "config/browser_config.h"
#include "service/render_page.h"

namespace pixtrand::service {

// "timed out waiting for readiness".
extern const base::Error ErrReadinessTimeout;

// Whether the dashboard application runs queries, as a truth value.
inline constexpr std::string_view kRunningQueriesExpression =
    "!!(window.__vorlaneSceneContext && window.__vorlaneRunningQueryCount > 0)";

// The script that watchQueries adds for new documents (see above). Its
// record is window[Symbol.for(kQueryRecordKey)].
extern const std::string_view kQueryWatchScript;
inline constexpr std::string_view kQueryRecordKey = "pixtrand.querySeen";

// The body's fingerprint, as an integer: h = 31·h + c over the UTF-16 code
// units of the body's markup (its outerHTML, so attribute and style changes
// count too), with 32-bit wrap-around; in a document without a body (SVG,
// XML) the document element's (content_element.h); 0 while there is none.
extern const std::string_view kBodyFingerprintExpression;

// Adds kQueryWatchScript for the page's new documents
// ("Page.addScriptToEvaluateOnNewDocument"); does nothing with the query
// wait off. Run it before the navigation. Failure: "failed to watch running
// queries: %w".
cdp::Action watchQueries(const config::BrowserConfig& cfg);

// The readiness wait over a snapshot of cfg (see above), listening to page.
cdp::Action waitForReady(const base::Context& ctx, const RenderPage& page, const config::BrowserConfig& cfg);

}  // namespace pixtrand::service
