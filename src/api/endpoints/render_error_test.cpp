/*
 * Checks how an error and the state of its scope together decide the reply, and how a timeout
 * becomes a context. The first test classifies each error of its table under a running or a
 * cancelled scope. The second builds a TimeLimit per row, asks whether it limits and whether its
 * context is already over, and then checks that the context ends with the object. Nothing here
 * starts a browser or waits for a timer.
 */
#include "api/endpoints/render_error.h"

#include <gtest/gtest.h>

#include "api/endpoints/time_limit.h"
#include "cdp/message.h"
#include "service/page_ranges.h"
#include "service/readiness.h"
#include "service/rendering_option.h"

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyRenderError, OneMappingForBothRoutes) {
  // One cancelled scope serves the deadline row as well as the cancelled one, because the
  // classifier asks only whether the scope is done and takes the kind of failure from the error.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  const base::Context running = base::Context::Background();
  // Wrapping makes the classifier find the cause inside another error. It is also why the expected
  // 400 texts contain "failed to render: ".
  const auto wrapped = [](const base::Error& cause) { return base::Error::Wrap("failed to render", cause); };
  struct Case {
    std::string name;
    base::Error err;
    bool scope_ended;
    RenderRoute route;
    int status;
    std::string message, log;
  };
  // Several rows differ in one input only: a wrapped DeadlineExceeded on /render is 408 under the
  // ended scope and 500 under the running one, and ErrReadinessTimeout is 408 on /render but 500
  // for CSV. The two CDP errors share the code -32000; the one that went through pageRangesRefused
  // becomes a 400, the other a 500.
  const Case cases[] = {
      {"the request's deadline", wrapped(base::DeadlineExceeded), true, RenderRoute::kRender, 408,
       "Request timed out", ""},
      {"the request cancelled", wrapped(base::Canceled), true, RenderRoute::kCSV, 408, "request timed out",
       ""},
      {"a deadline inside the driver", wrapped(base::DeadlineExceeded), false, RenderRoute::kRender, 500,
       "Failed to render", "failed to render"},
      {"a deadline inside the driver (CSV)", wrapped(base::DeadlineExceeded), false, RenderRoute::kCSV, 500,
       "CSV rendering failed", "failed to render CSV"},
      {"the page never ready", wrapped(service::ErrReadinessTimeout), false, RenderRoute::kRender, 408,
       "Request timed out", ""},
      {"readiness is no time-out of the CSV route", wrapped(service::ErrReadinessTimeout), false,
       RenderRoute::kCSV, 500, "CSV rendering failed", "failed to render CSV"},
      {"a rejected option", wrapped(service::ErrInvalidBrowserOption), false, RenderRoute::kRender, 400,
       "invalid request: failed to render: invalid browser option", ""},
      {"a rejected option (CSV)", wrapped(service::ErrInvalidBrowserOption), false, RenderRoute::kCSV, 400,
       "invalid request: failed to render: invalid browser option", ""},
      {"page ranges past the last page",
       wrapped(service::pageRangesRefused(
           "7-9", cdp::CdpError{.code = -32000, .message = "Page range exceeds page count"}.ToError())),
       false, RenderRoute::kRender, 400,
       "invalid 'pdf.pageRanges' query parameter: page ranges \"7-9\" are past the last page", ""},
      {"another failure of the print",
       wrapped(cdp::CdpError{.code = -32000, .message = "Printing failed"}.ToError()), false,
       RenderRoute::kRender, 500, "Failed to render", "failed to render"},
      {"anything else", base::Error::New("browser gone"), false, RenderRoute::kRender, 500,
       "Failed to render", "failed to render"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderFailure f = ClassifyRenderError(c.err, c.scope_ended ? ended.ctx : running, c.route);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.log, c.log);
    // The attribute's name depends on the route and is empty when nothing is logged, hence the
    // guard.
    if (!c.log.empty()) EXPECT_EQ(f.log_attr, c.route == RenderRoute::kCSV ? "err" : "error");
  }
}

TEST(TimeLimit, SaturatesAndKeepsEachRoutesSignRule) {
  constexpr auto kMax = base::Duration::max();
  constexpr auto kMin = base::Duration::min();
  struct Case {
    std::string name;
    std::optional<base::Duration> limit;
    // The rule matters for zero and negative limits: kNoLimit ignores them, kEnded gives a context
    // that is over from the start.
    NonPositiveLimit rule;
    bool limited, ended;
  };
  // The extremes guard the deadline arithmetic. Adding kMin or kMax to the current time could
  // overflow, yet kMin must still end at once under kEnded, and kMax must count as no limit under
  // both rules instead of wrapping into the past.
  const Case cases[] = {
      {"none", std::nullopt, NonPositiveLimit::kEnded, false, false},
      {"30 s", 30s, NonPositiveLimit::kNoLimit, true, false},
      {"zero on /render", 0s, NonPositiveLimit::kNoLimit, false, false},
      {"negative on /render", -5s, NonPositiveLimit::kNoLimit, false, false},
      {"zero on /render/csv", 0s, NonPositiveLimit::kEnded, true, true},
      {"negative on /render/csv", -5s, NonPositiveLimit::kEnded, true, true},
      {"the most negative on /render/csv", kMin, NonPositiveLimit::kEnded, true, true},
      {"beyond the clock", kMax, NonPositiveLimit::kNoLimit, false, false},
      {"beyond the clock on /render/csv", kMax, NonPositiveLimit::kEnded, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimeLimit limit(base::Context::Background(), c.limit, c.rule);
    EXPECT_EQ(limit.Limited(), c.limited);
    EXPECT_EQ(limit.Context().Done(), c.ended);
    // DeadlineExceeded is one of the two errors that the classifier answers with 408 once the
    // scope has ended.
    if (c.ended) EXPECT_TRUE(base::Is(limit.Context().Err(), base::DeadlineExceeded));
  }
  // Released with the TimeLimit.
  base::Context kept;
  {
    // An hour is long enough that the end seen below can come only from the destructor, not from
    // the deadline.
    const TimeLimit limit(base::Context::Background(), 1h, NonPositiveLimit::kNoLimit);
    kept = limit.Context();
  }
  EXPECT_TRUE(kept.Done());
}

}  // namespace
}  // namespace pixtrand::api
