// The readiness wait's query check with the real Chromium: dashboard
// stand-ins whose queries run before the wait, during it, after it, in
// bursts or never, with globals assigned, declared with var or defined late;
// and what a page itself sees of the two globals while they are watched.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cdp/actions.h"
#include "service/printer.h"
#include "service/readiness.h"
#include "service/testing/render_harness.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;
using fixtures::RGB;

constexpr RGB kGrey{200, 200, 200};
constexpr RGB kGreen{0, 160, 80};

// The wait's settings of the service's defaults that these cases are
// about, with a first-query give-up long enough that a wait holding for it
// cannot be mistaken for one that saw a query.
constexpr base::Duration kPriorWait = 1s;
constexpr base::Duration kGiveUp = 6s;
// A wait that found the page ready without the give-up ends well before it.
constexpr base::Duration kPrompt = 3s;

config::BrowserConfig dashboardConfig() {
  config::BrowserConfig cfg = testing::TestConfig();
  cfg.ReadinessPriorWait = kPriorWait;
  cfg.ReadinessFirstQueryTimeout = kGiveUp;
  return cfg;
}

base::Duration took(const traces::SpanData& span) { return span.end_time - span.start_time; }

std::vector<std::string> eventNames(const traces::SpanData& span) {
  std::vector<std::string> out;
  for (const auto& e : span.events) out.push_back(e.name);
  return out;
}

class ReadinessE2E : public testing::RenderHarness {};

TEST_F(ReadinessE2E, QueriesCountWheneverTheyRan) {
  struct Case {
    const char* name;
    std::string target;
    RGB centre = kGreen;              // the capture's centre pixel: the final state
    bool heldToGiveUp = false;        // no query seen: the wait held for the give-up
    base::Duration within = kPrompt;  // otherwise it ended within this
    const char* event = nullptr;      // an event of the wait
  };
  const Case cases[] = {
      {.name = "queries that ended before the prior wait did",
       .target = "/dashboard.html?net=0&queries_ms=300"},
      {.name = "queries as requests that ended before the prior wait did",
       .target = "/dashboard.html?queries_ms=300"},
      {.name = "globals declared with var", .target = "/dashboard.html?decl=var&net=0&queries_ms=300"},
      {.name = "globals defined when the queries start",
       .target = "/dashboard.html?decl=late&start_ms=200&net=0&queries_ms=300"},
      {.name = "queries still running when the wait begins",
       .target = "/dashboard.html?net=0&queries_ms=1800",
       .event = "queried running queries"},
      {.name = "queries that start after the prior wait",
       .target = "/dashboard.html?net=0&start_ms=2000&queries_ms=300",
       .within = 4s,
       .event = "no first query detected yet; giving it more time"},
      {.name = "bursts that all ended before the wait",
       .target = "/dashboard.html?net=0&rounds=3&gap_ms=30&queries_ms=200"},
      {.name = "bursts that go on into the wait",
       .target = "/dashboard.html?net=0&rounds=4&gap_ms=30&queries_ms=400",
       .within = 4s},
      {.name = "globals but never a query",
       .target = "/dashboard.html?queries=0",
       .heldToGiveUp = true,
       .event = "no first query detected yet; giving it more time"},
      {.name = "a page without the globals",
       .target = "/dashboard.html?globals=0&net=0&queries_ms=300",
       .heldToGiveUp = true,
       .event = "no first query detected yet; giving it more time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    auto img = RenderPNG(dashboardConfig(), c.target);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_TRUE(img->Near(500, 250, c.centre)) << fixtures::Describe(img->At(500, 250));
    auto wait = SpanBelow("waitForReady", "waitForReady");
    ASSERT_NE(wait, nullptr);
    if (c.heldToGiveUp) {
      EXPECT_GE(took(*wait), kGiveUp);
    } else {
      EXPECT_LT(took(*wait), c.within);
    }
    if (c.event != nullptr) {
      EXPECT_TRUE(HasEvent(*wait, c.event)) << c.event;
    }
    ExpectNothingLeft();
  }
}

// Queries that ended before the wait: it needs only the document check's
// two samples, and its events are the ones it always records, in order.
TEST_F(ReadinessE2E, QueriesBeforeTheWaitKeepTheEvents) {
  auto img = RenderPNG(dashboardConfig(), "/dashboard.html?net=0&queries_ms=300");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_TRUE(img->Near(500, 250, kGreen)) << fixtures::Describe(img->At(500, 250));
  auto wait = SpanBelow("waitForReady", "waitForReady");
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(eventNames(*wait),
            (std::vector<std::string>{"queried running queries", "initial DOM hash code recorded",
                                      "queried running queries", "subsequent DOM hash code recorded",
                                      "DOM hash code stable"}));
  EXPECT_EQ(wait->events.front().attributes, (traces::Attributes{{"running", false}}));
}

// The first look is at once: with an interval longer than the wait's limit,
// a wait with every check off is still ready (a wait that slept an
// interval first would time out), and a page already quiet needs its two
// fingerprint samples one interval apart and no more. (The network check
// stays off: the browser's own request for the page's icon may be in flight
// when the wait begins.)
TEST_F(ReadinessE2E, FirstLookIsAtOnce) {
  struct Case {
    const char* name;
    base::Duration interval;
    base::Duration limit;
    bool documentCheck;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {.name = "every check off: ready at the first look",
       .interval = 5s,
       .limit = 2s,
       .documentCheck = false,
       .events = {}},
      {.name = "document check: baseline at once, ready one interval later",
       .interval = 2s,
       .limit = 3500ms,
       .documentCheck = true,
       .events = {"initial DOM hash code recorded", "subsequent DOM hash code recorded",
                  "DOM hash code stable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    cfg.ReadinessDisableNetworkWait = true;
    cfg.ReadinessDisableDOMHashCodeWait = !c.documentCheck;
    cfg.ReadinessIterationInterval = c.interval;
    cfg.ReadinessTimeout = c.limit;
    auto img = RenderPNG(cfg, "/static.html");
    auto wait = SpanBelow("waitForReady", "waitForReady");
    ASSERT_NE(wait, nullptr);
    ASSERT_TRUE(img) << img.error().Message() << "; events: " << ::testing::PrintToString(eventNames(*wait));
    EXPECT_EQ(eventNames(*wait), c.events);
    if (c.documentCheck) {
      EXPECT_GE(took(*wait), c.interval);
    }
    ExpectNothingLeft();
  }
}

// The full-height pass starts with what the first one saw: neither waits
// for the give-up, and the capture is the whole page in its final state.
TEST_F(ReadinessE2E, FullHeightPassStartsWithWhatTheFirstSaw) {
  auto img = RenderPNG(dashboardConfig(), "/dashboard.html?net=0&queries_ms=300&height=1500", true);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Height(), 1500);
  EXPECT_TRUE(img->Near(250, 100, kGreen)) << fixtures::Describe(img->At(250, 100));
  EXPECT_TRUE(img->Near(750, 1400, kGreen)) << fixtures::Describe(img->At(750, 1400));
  auto first = SpanBelow("waitForReady", "waitForReady");
  auto second = SpanBelow("waitForReady", "pngPrinter.prepare");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_LT(took(*first), kPrompt);
  EXPECT_LT(took(*second), kPrompt);
  EXPECT_FALSE(HasEvent(*second, "no first query detected yet; giving it more time"));
}

// A printer whose output is what globals.html noted about its globals, and
// whether the query watch's record was on the page.
class NotesPrinter final : public Printer {
 public:
  base::Result<Rendered> action(const base::Context& ctx, const config::BrowserConfig&) const override {
    std::string notes;
    const std::string expr =
        "(window.__observed || 'no notes') + '\\nwatched: ' + (typeof window[Symbol.for('" +
        std::string(kQueryRecordKey) + "')] === 'object')";
    if (auto st = cdp::Evaluate(expr, &notes).Do(ctx); !st) return base::Fail(st.error());
    return Rendered{.data = std::move(notes), .contentType = contentType()};
  }
  std::string contentType() const override { return "text/plain"; }
  cdp::Action prepare(const RenderPage&, const config::BrowserConfig&) const override {
    return cdp::ActionFunc([](const base::Context&) { return base::Ok(); });
  }
};

// Whatever way a page declares, assigns, redefines, shadows or leaves out
// the globals, it reads and writes them as it does when nothing watches
// them (the query wait off adds no script).
TEST_F(ReadinessE2E, PageSeesItsGlobalsAsUnwatched) {
  const NotesPrinter printer;
  auto notes = [&](const std::string& mode, bool watched) -> std::string {
    config::BrowserConfig cfg = dashboardConfig();
    cfg.ReadinessFirstQueryTimeout = 100ms;
    cfg.ReadinessDisableQueryWait = !watched;
    auto out = RenderPage(cfg, "/globals.html?mode=" + mode, printer, 60s);
    if (!out) return "render failed: " + out.error().Message();
    return out->data;
  };
  for (const char* mode : {"assign", "var", "late", "define", "let", "none"}) {
    SCOPED_TRACE(mode);
    const std::string unwatched = notes(mode, false);
    const std::string watched = notes(mode, true);
    ASSERT_TRUE(unwatched.ends_with("\nwatched: false")) << unwatched;
    ASSERT_TRUE(watched.ends_with("\nwatched: true")) << watched;
    EXPECT_NE(unwatched.find("\nend "), std::string::npos) << unwatched;
    EXPECT_EQ(watched.substr(0, watched.rfind('\n')), unwatched.substr(0, unwatched.rfind('\n')));
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace pixtrand::service
