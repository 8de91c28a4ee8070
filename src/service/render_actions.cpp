/*
 * Builds the actions that a render hands to its browser. Each builder copies or moves its inputs
 * into a lambda and returns at once, so nothing is sent to the page until the action is run with a
 * context. observingAction is the outer layer: it passes its span's context inward, so that spans
 * opened by the inner actions nest below it. Failures travel outward as a base::Status, and a wait
 * cut short returns its context's error.
 */
#include "service/render_actions.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/defer.h"
#include "base/text.h"
#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/network.h"
#include "cdp/proto/runtime.h"
#include "service/content_element.h"
#include "service/png_printer.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

traces::StartedSpan startSpan(const base::Context& ctx, std::string name, traces::Attributes attrs = {}) {
  return traces::TracerFromContext(ctx, traces::kServiceTracerName)
      ->Start(ctx, std::move(name), {.attributes = std::move(attrs)});
}

// An optional field left unset is recorded in the span as false but is not set in the command:
// with Secure empty the span says secure=false while params.secure is not touched. The cookie's
// value is kept out of the span.
base::Status setCookie(const base::Context& ctx, const config::CookieParam& c) {
  auto [sctx, span] = startSpan(ctx, "setCookie",
                                {{"name", c.Name},
                                 {"domain", c.Domain},
                                 {"httpOnly", c.HTTPOnly.value_or(false)},
                                 {"secure", c.Secure.value_or(false)}});
  cdp::network::SetCookieParams params{.name = c.Name, .value = c.Value, .domain = c.Domain};
  if (c.Path) params.path = *c.Path;
  if (c.Secure) params.secure = *c.Secure;
  if (c.HTTPOnly) params.httpOnly = *c.HTTPOnly;
  if (auto st = cdp::Execute(sctx, params); !st) {
    span->SetStatus(traces::StatusCode::kError, st.error().Message());
    return base::Fail(base::Error::Wrap("failed to set cookie " + base::Quote(c.Name), st.error()));
  }
  span->SetStatus(traces::StatusCode::kOk, "cookie set successfully");
  return base::Ok();
}

}  // namespace

// metrics must not be null, as a successful run dereferences it. The error goes back unwrapped,
// and RenderCSV relies on the end of its message to recognise a navigation that became a download.
cdp::Action observingAction(std::string label, cdp::Action action,
                            std::shared_ptr<metrics::ProgramMetrics> metrics) {
  return cdp::ActionFunc([label = std::move(label), action = std::move(action),
                          metrics = std::move(metrics)](const base::Context& ctx) -> base::Status {
    auto [sctx, span] = startSpan(ctx, label);
    const auto start = base::Clock::now();
    if (auto st = action.Do(sctx); !st) {
      traces::SetError(*span, st.error());
      return st;
    }
    span->SetStatus(traces::StatusCode::kOk, "action completed successfully");
    metrics->browser_action_duration.WithLabelValues({label}).Observe(
        std::chrono::duration<double>(base::Clock::now() - start).count());
    return base::Ok();
  });
}

cdp::Action trackProcess(std::shared_ptr<ProcessStatService> processes, int32_t pid,
                         ProcessStatService::TrackOptions opts) {
  return cdp::ActionFunc(
      [processes = std::move(processes), pid, opts = std::move(opts)](const base::Context& ctx) {
        // Without a tracker, or with a pid of 0 or less, nothing is tracked; the step reports
        // success either way, so it cannot stop the actions after it.
        if (processes && pid > 0) processes->TrackProcess(ctx, pid, opts);
        return base::Ok();
      });
}

cdp::Action enableNetwork() {
  return cdp::ActionFunc(
      [](const base::Context& ctx) { return cdp::Execute(ctx, cdp::network::EnableParams{}); });
}

cdp::Action setHeaders(const std::optional<config::HeaderMap>& headers) {
  cdp::network::Headers all;
  if (headers) {
    for (const auto& [name, value] : *headers) all[name] = value;
  }
  return cdp::ActionFunc([all = std::move(all)](const base::Context& ctx) -> base::Status {
    // The span is opened before the empty check, so a render without headers still shows this
    // step, with count 0.
    auto [sctx, span] = startSpan(ctx, "setHeaders", {{"count", static_cast<int64_t>(all.size())}});
    if (all.empty()) return base::Ok();
    return cdp::Execute(sctx, cdp::network::SetExtraHTTPHeadersParams{.headers = all});
  });
}

cdp::Action setCookies(const std::vector<config::CookieParam>& cookies) {
  return cdp::ActionFunc([cookies](const base::Context& ctx) -> base::Status {
    auto [sctx, span] = startSpan(ctx, "setCookies", {{"count", static_cast<int64_t>(cookies.size())}});
    for (const auto& c : cookies) {
      // The first refused cookie ends the loop; those set before it stay in the browser.
      if (auto st = setCookie(sctx, c); !st) return st;
    }
    return base::Ok();
  });
}

namespace {

// A pause at the page's current scroll position: d, or with untilDrawn only
// until the page has drawn two frames there (its scroll events fire and its
// intersection observers take note at the first), at most d. True when ctx
// ended first.
bool pause(const base::Context& ctx, base::Duration d, bool untilDrawn) {
  if (!untilDrawn) return ctx.WaitFor(d);
  const base::CancelScope bounded = base::WithDeadline(ctx, base::Clock::now() + d);
  base::Defer end(bounded.cancel);
  // setTimeout gets whole milliseconds, so a finer d is cut down, 1.5 ms to 1. The timer and the
  // second frame race for one promise, which settles once, so the later call of drawn has no
  // effect.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The page's answer is not awaited past d (a page whose timers or frames
  // never come, or that is busy). A page that cannot tell (its frames or
  // timers replaced by something that throws) gets the whole pause.
  const auto drawn = cdp::Execute(
      bounded.ctx, cdp::runtime::EvaluateParams{
                       .expression = "new Promise((drawn) => { setTimeout(drawn, " + std::to_string(ms) +
                                     "); requestAnimationFrame(() => requestAnimationFrame(drawn)); })",
                       .awaitPromise = true,
                   });
  if (!drawn || drawn->exceptionDetails) bounded.ctx.Wait();
  // ctx is asked rather than bounded.ctx: passing the deadline is an ordinary end of the pause,
  // and only the end of the caller's scope counts as a cut.
  return ctx.Done();
}

}  // namespace

// maxScrolls rounds up so that the last step reaches the height limit: with a limit of 10000, say,
// and a viewport of 768, (10000 + 767) / 768 gives 14 steps, as 13 would reach only 9984. A height
// below 1 counts as 1, which avoids dividing by zero.
cdp::Action scrollForElements(base::Duration d, int64_t viewportHeight, bool wholePageFollows) {
  // Steps beyond the tallest capture would only cost time.
  const int64_t maxScrolls =
      (kMaxFullHeight + std::max<int64_t>(viewportHeight, 1) - 1) / std::max<int64_t>(viewportHeight, 1);
  return cdp::ActionFunc([d, maxScrolls,
                          untilDrawn = wholePageFollows](const base::Context& ctx) -> base::Status {
    auto [sctx, span] = startSpan(ctx, "scrollForElements");
    int64_t scrolls = 0;
    // Rounding down is enough because the first viewport is in view without scrolling: 2500 px of
    // content in a 1000 px window gives 2 steps, showing 1000 to 2000 and then, stopped by the
    // page's end, 1500 to 2500. Content shorter than the window gives 0.
    if (auto st = cdp::Evaluate(
                      "Math.floor(" + std::string(kContentElement) + ".scrollHeight / window.innerHeight)",
                      &scrolls)
                      .Do(sctx);
        !st) {
      return base::Fail(base::Error::Wrap("failed to calculate scrolls required", st.error()));
    }
    span->AddEvent("calculated scrolls", {{"scrolls", scrolls}});
    if (scrolls > maxScrolls) {
      span->AddEvent("scrolls capped", {{"scrolls", scrolls}, {"maxScrolls", maxScrolls}});
      scrolls = maxScrolls;
    }
    if (pause(sctx, d, untilDrawn)) {
      span->AddEvent("context completed before finishing initial wait");
      return base::Fail(sctx.Err());
    }
    span->AddEvent("initial wait complete");
    for (int64_t i = 0; i < scrolls; ++i) {
      // 'instant' overrides smooth scrolling set by the page's styles, so the new position is
      // reached before the pause begins.
      auto st = cdp::Evaluate("window.scrollBy(0, window.innerHeight, { behavior: 'instant' })").Do(sctx);
      span->AddEvent("scrolled one viewport");
      if (!st) return base::Fail(base::Error::Wrap("failed to scroll", st.error()));
      if (pause(sctx, d, untilDrawn)) {
        span->AddEvent("context completed before finishing scroll wait");
        return base::Fail(sctx.Err());
      }
      span->AddEvent("wait after scroll complete");
    }
    if (auto st = cdp::Evaluate("window.scrollTo(0, 0, { behavior: 'instant' })").Do(sctx); !st) {
      return base::Fail(base::Error::Wrap("failed to scroll to top", st.error()));
    }
    span->AddEvent("scrolled to top");
    return base::Ok();
  });
}

cdp::Action waitForDuration(base::Duration d) {
  return cdp::ActionFunc([d](const base::Context& ctx) -> base::Status {
    auto [sctx, span] =
        startSpan(ctx, "waitForDuration", {{"duration_seconds", std::chrono::duration<double>(d).count()}});
    // True means that the scope ended before d had passed, so its error is the result.
    if (sctx.WaitFor(d)) {
      span->SetStatus(traces::StatusCode::kError, "context completed before wait finished");
      return base::Fail(sctx.Err());
    }
    span->SetStatus(traces::StatusCode::kOk, "wait complete");
    return base::Ok();
  });
}

}  // namespace pixtrand::service
