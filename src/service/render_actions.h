// The render's own page actions and the wrapper around every action of a
// render.
//
// observingAction runs an action under a span named by its label (status
// error with the error's text, or ok "action completed successfully") and
// observes browser_action_duration{action=<label>} for successful runs.
//
// The actions, each with an inner span of its name:
//   trackProcess       hands the browser's process to the memory tracker;
//   enableNetwork      "Network.enable" (no inner span);
//   setHeaders         "Network.setExtraHTTPHeaders" with every header
//                      (nothing is sent without headers);
//   setCookies         "Network.setCookie" per cookie, in order; a failure
//                      is "failed to set cookie %q: %w";
//   scrollForElements  scrolls down one viewport height at a time, waiting d
//                      before and after each step, then back to the top, so
//                      that content loaded on scrolling is there; it stops
//                      at kMaxFullHeight (png_printer.h), below which the
//                      capture ends anyway. When the whole page is brought
//                      into view afterwards (a full-height capture, which
//                      then waits for readiness with all of it in view),
//                      each wait ends as soon as the page has drawn two
//                      frames at its position (its scroll events and
//                      intersection observers have run), at most d;
//   waitForDuration    waits d.
// Every wait ends with the action's scope, returning its error. Actions run
// on the render's task; thread-safe to build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "cdp/action.h"
#include "config/browser_config.h"
#include "metrics/catalogue.h"
#include "service/process_stat.h"

namespace pixtrand::service {

cdp::Action observingAction(std::string label, cdp::Action action,
                            std::shared_ptr<metrics::ProgramMetrics> metrics = metrics::ProgramShared());

// pid: the browser's process (none when 0); opts: the render's fault and
// memory reservation, for the sampler.
cdp::Action trackProcess(std::shared_ptr<ProcessStatService> processes, int32_t pid,
                         ProcessStatService::TrackOptions opts = {});
cdp::Action enableNetwork();
cdp::Action setHeaders(const std::optional<config::HeaderMap>& headers);
cdp::Action setCookies(const std::vector<config::CookieParam>& cookies);
// viewportHeight: the render's viewport height, which sets how many steps
// reach kMaxFullHeight.
// wholePageFollows: the capture brings the whole page into view afterwards
// (Printer::showsWholePage).
cdp::Action scrollForElements(base::Duration d, int64_t viewportHeight, bool wholePageFollows = false);
cdp::Action waitForDuration(base::Duration d);

}  // namespace pixtrand::service
