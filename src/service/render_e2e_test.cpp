// Renders of the fixture pages with the real Chromium through
// BrowserService::Render: the readiness wait, the PNG printer, the render's
// failures and what they leave behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/testing/eventually.h"
#include "image.h"
#include "service/memory_reservation.h"
#include "service/png_printer.h"
#include "service/readiness.h"
#include "service/testing/render_harness.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;
using fixtures::Image;
using fixtures::RGB;

// Colours expected in captures of the fixture pages. In the readiness cases kGrey is the centre
// before the awaited work has finished and kGreen after it, so the colour tells whether the
// capture was held back.
constexpr RGB kGrey{200, 200, 200};
constexpr RGB kGreen{0, 160, 80};
constexpr RGB kRed{220, 0, 0};
constexpr RGB kBlue{0, 0, 220};
constexpr RGB kStatic{30, 60, 90};

using Configure = std::function<void(config::BrowserConfig&)>;

class RenderE2E : public testing::RenderHarness {
 protected:
  // The span of the action with this label.
  std::shared_ptr<const traces::SpanData> action(std::string_view label) {
    return SpanBelow(label, "BrowserService.Render");
  }
};

TEST_F(RenderE2E, StaticPageAtViewportSize) {
  auto img = RenderPNG(testing::TestConfig(), "/static.html");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width(), 1000);
  EXPECT_EQ(img->Height(), 500);
  EXPECT_TRUE(img->Near(500, 400, kStatic)) << fixtures::Describe(img->At(500, 400));
  // Every action ran once, under its label.
  for (const char* label :
       {"trackProcess", "network.Enable", "fetch.Enable", "SetPageScaleFactor", "EmulateViewport",
        "setHeaders", "setCookies", "Navigate", "WaitReady(body)", "scrollForElements", "waitForDuration",
        "waitForReady", "printer.prepare", "printer.action"}) {
    auto s = action(label);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status.code, traces::StatusCode::kOk) << label;
    EXPECT_EQ(metrics->browser_action_duration.WithLabelValues({label}).Collect().histogram.sample_count, 1u)
        << label;
  }
  EXPECT_EQ(metrics->browser_render_duration.Snapshot().histogram.sample_count, 1u);
}

// Every switch and give-up of the readiness wait, each with a page that
// shows whether it held the capture back: the centre pixel is the page's
// final state only when it did.
TEST_F(RenderE2E, ReadinessWait) {
  struct Case {
    const char* name;
    std::string target;
    Configure configure = [](config::BrowserConfig&) {};
    std::optional<RGB> centre;    // the capture's centre pixel
    bool timesOut = false;        // ErrReadinessTimeout instead
    const char* event = nullptr;  // an event of the "waitForReady" span
    base::Duration atLeast{};     // the least time the wait took
    bool noEvents = false;        // the wait recorded no event at all
  };
  const Case cases[] = {
      {.name = "queries run as timers: captured once they finished and the document settled",
       .target = "/dashboard.html?net=0&queries_ms=900",
       .centre = kGreen,
       .event = "DOM hash code stable"},
      {.name = "queries run as requests: network and query checks both hold",
       .target = "/dashboard.html?queries_ms=900",
       .centre = kGreen,
       .event = "network requests still ongoing"},
      {.name = "a first query that starts late is waited for",
       .target = "/dashboard.html?net=0&start_ms=1500&queries_ms=500",
       .configure = [](config::BrowserConfig& c) { c.ReadinessFirstQueryTimeout = 10s; },
       .centre = kGreen,
       .event = "no first query detected yet; giving it more time"},
      {.name = "a page without the globals waits for the first-query give-up",
       .target = "/static.html",
       .configure = [](config::BrowserConfig& c) { c.ReadinessFirstQueryTimeout = 1500ms; },
       .centre = kStatic,
       .event = "no first query detected yet; giving it more time",
       .atLeast = 1500ms},
      {.name = "every check off: ready at once",
       .target = "/dashboard.html?net=0&queries_ms=5000",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessDisableNetworkWait = true;
             c.ReadinessDisableQueryWait = true;
             c.ReadinessDisableDOMHashCodeWait = true;
           },
       .centre = kGrey,
       .noEvents = true},
      {.name = "a request in flight holds the wait",
       .target = "/busy.html?ms=1500",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessDisableQueryWait = true;
             c.ReadinessDisableDOMHashCodeWait = true;
           },
       .centre = kGreen,
       .event = "network requests still ongoing",
       .atLeast = 1s},
      {.name = "network idle give-up",
       .target = "/busy.html?ms=30000",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessNetworkIdleTimeout = 1s;
             c.ReadinessDisableQueryWait = true;
             c.ReadinessDisableDOMHashCodeWait = true;
           },
       .centre = kGrey,
       .atLeast = 1s},
      {.name = "a redirected sub-resource is one request: the page becomes ready",
       .target = "/redirect.html",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessTimeout = 15s;
             c.ReadinessDisableQueryWait = true;
           },
       .centre = std::nullopt,
       .event = "DOM hash code stable"},
      {.name = "running queries give-up",
       .target = "/dashboard.html?net=0&queries_ms=30000",
       .configure = [](config::BrowserConfig& c) { c.ReadinessQueriesTimeout = 1s; },
       .centre = kGrey,
       .event = "queried running queries",
       .atLeast = 1s},
      {.name = "a document that never settles times out",
       .target = "/mutating.html",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessTimeout = 2s;
             c.ReadinessDisableQueryWait = true;
           },
       .timesOut = true},
      {.name = "document give-up",
       .target = "/mutating.html",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessDOMHashCodeTimeout = 1s;
             c.ReadinessDisableQueryWait = true;
           },
       .event = "DOM hash code changed",
       .atLeast = 1s},
      {.name = "no query give-ups and no queries: only the overall timeout ends the wait",
       .target = "/static.html",
       .configure =
           [](config::BrowserConfig& c) {
             c.ReadinessTimeout = 2s;
             c.ReadinessFirstQueryTimeout = 0s;
             c.ReadinessQueriesTimeout = 0s;
           },
       .timesOut = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    config::BrowserConfig cfg = testing::TestConfig();
    c.configure(cfg);
    auto img = RenderPNG(cfg, c.target);
    if (c.timesOut) {
      ASSERT_FALSE(img);
      EXPECT_TRUE(base::Is(img.error(), ErrReadinessTimeout)) << img.error().Message();
      EXPECT_EQ(img.error().Message(), "failed to run browser: timed out waiting for readiness");
    } else {
      ASSERT_TRUE(img) << img.error().Message();
      if (c.centre) {
        EXPECT_TRUE(img->Near(500, 250, *c.centre)) << fixtures::Describe(img->At(500, 250));
      }
    }
    auto wait = SpanBelow("waitForReady", "waitForReady");
    ASSERT_NE(wait, nullptr);
    if (c.event != nullptr) {
      EXPECT_TRUE(HasEvent(*wait, c.event)) << c.event;
    }
    if (c.noEvents) {
      EXPECT_TRUE(wait->events.empty());
    }
    EXPECT_GE(wait->end_time - wait->start_time, c.atLeast);
    ExpectNothingLeft();
  }
}

// The request's deadline passing in any wait ends the render at once, with
// the deadline inside "failed to run browser: ...", and nothing is left.
TEST_F(RenderE2E, DeadlineInEveryWait) {
  struct Case {
    const char* name;
    const char* action;  // the action that was waiting
    std::string target;
    Configure configure = [](config::BrowserConfig&) {};
  };
  const Case cases[] = {
      {.name = "navigation", .action = "Navigate", .target = "/delay?ms=60000"},
      {.name = "scrolling",
       .action = "scrollForElements",
       .target = "/static.html",
       .configure = [](config::BrowserConfig& c) { c.TimeBetweenScrolls = 60s; }},
      {.name = "prior wait",
       .action = "waitForDuration",
       .target = "/static.html",
       .configure = [](config::BrowserConfig& c) { c.ReadinessPriorWait = 60s; }},
      {.name = "readiness",
       .action = "waitForReady",
       .target = "/mutating.html",
       .configure = [](config::BrowserConfig& c) { c.ReadinessTimeout = 0s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    config::BrowserConfig cfg = testing::TestConfig();
    c.configure(cfg);
    // Long enough for the browser to start on a loaded machine, so that
    // the deadline passes in the action the case is about.
    auto img = RenderPNG(cfg, c.target, false, 20s);
    ASSERT_FALSE(img);
    EXPECT_TRUE(base::Is(img.error(), base::DeadlineExceeded)) << img.error().Message();
    EXPECT_TRUE(img.error().Message().starts_with("failed to run browser: ")) << img.error().Message();
    auto waiting = action(c.action);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->status.code, traces::StatusCode::kError);
    ExpectNothingLeft();
  }
}

TEST_F(RenderE2E, FailuresBeforeAndAtTheStart) {
  const config::BrowserConfig cfg = testing::TestConfig();
  auto printer = NewPNGPrinter();
  ASSERT_TRUE(printer);

  auto empty = Service(cfg)->Render(TracedScope(), "", **printer);
  ASSERT_FALSE(empty);
  // The message has no "failed to run browser: " prefix, unlike that of the missing browser below:
  // the empty URL is refused as bad input.
  EXPECT_EQ(empty.error().Message(), "url must not be empty");

  // A scale factor of 0 is invalid. The error has to keep ErrInvalidBrowserOption reachable below
  // the prefix that Render adds.
  auto badOption =
      Service(cfg)->Render(TracedScope(), server->URL("/static.html"), **printer, {WithPageScaleFactor(0)});
  ASSERT_FALSE(badOption);
  EXPECT_TRUE(base::Is(badOption.error(), ErrInvalidBrowserOption));
  EXPECT_TRUE(badOption.error().Message().starts_with("failed to apply rendering option: "))
      << badOption.error().Message();

  config::BrowserConfig missing = cfg;
  // Nothing exists at this path, so the browser cannot be started and the failure is reported as
  // one of running it.
  missing.Path = tmp + "/no-such-browser";
  auto noBrowser = Service(missing)->Render(TracedScope(), server->URL("/static.html"), **printer);
  ASSERT_FALSE(noBrowser);
  EXPECT_TRUE(noBrowser.error().Message().starts_with("failed to run browser: "))
      << noBrowser.error().Message();
  ExpectNothingLeft();
}

// A page answered with an error status is still a page: it renders.
TEST_F(RenderE2E, ErrorStatusPageRenders) {
  config::BrowserConfig cfg = testing::TestConfig();
  cfg.ReadinessDisableQueryWait = true;
  auto img = RenderPNG(cfg, "/status?code=404");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width(), 1000);
}

// Documents without a body stand on their document element: the render
// waits for it, scrolls by it and fingerprints its markup.
TEST_F(RenderE2E, DocumentsWithoutABody) {
  struct Case {
    const char* target;
    std::optional<RGB> at100;  // the pixel at (100, 100)
  };
  const Case cases[] = {
      {"/drawing.svg", kGreen},
      {"/image.svg?w=1500&h=900&color=0000dc", kBlue},
      {"/note.xml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    exporter->Reset();
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    auto img = RenderPNG(cfg, c.target);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Width(), 1000);
    if (c.at100) {
      EXPECT_TRUE(img->Near(100, 100, *c.at100)) << fixtures::Describe(img->At(100, 100));
    }
    auto wait = SpanBelow("waitForReady", "waitForReady");
    ASSERT_NE(wait, nullptr);
    bool fingerprinted = false;
    for (const auto& e : wait->events) {
      if (e.name != "initial DOM hash code recorded") continue;
      for (const auto& a : e.attributes) {
        if (a.key == "hashCode") fingerprinted = a.value != traces::AttributeValue(int64_t{0});
      }
    }
    EXPECT_TRUE(fingerprinted) << "the document element's markup was not fingerprinted";
    ExpectNothingLeft();
  }
}

// A memory reservation given to the render shrinks as the render's browser
// takes memory: the tracker reports every sample of the browser's process
// tree to it.
TEST_F(RenderE2E, TheBrowserTakesItsReservation) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kNeed = int64_t{64} << 30;  // more than any browser takes, so it never reaches 0
  MemoryReservations all;
  MemoryReservation reservation = all.Reserve(kNeed);
  auto printer = NewPNGPrinter({});
  ASSERT_TRUE(printer);
  auto scope = base::WithTimeout(TracedScope(), std::chrono::seconds(60));
  const auto out = Service(testing::TestConfig())
                       ->Render(scope.ctx, server->URL("/static.html"), **printer, {}, reservation.share());
  scope.cancel();
  ASSERT_TRUE(out) << out.error().Message();
  // The sampler's last report is in.
  ASSERT_TRUE(base::testing::Eventually([&] { return processes->Tracking() == 0; }));
  // A browser with a page holds tens of megabytes at the least.
  EXPECT_LT(reservation.Held(), kNeed - 20 * kMiB);
  EXPECT_GT(reservation.Held(), 0);
  EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(reservation.Held()));
  reservation.Release();
  EXPECT_EQ(all.Reserved(), 0u);
}

// Full height: as tall as the page, at the render's width in both
// orientations; content that only scrolling brings is included; the
// capture stops at kMaxFullHeight.
TEST_F(RenderE2E, FullHeight) {
  struct Case {
    const char* name;
    std::string target;
    bool landscape = true;
    int height;                   // of the capture
    RGB top, bottom;              // colours at the top and the bottom
    const char* event = nullptr;  // an event of "pngPrinter.prepare"
    Configure configure = [](config::BrowserConfig&) {};
    base::Duration scrolledAtLeast{};  // how long the scrolling took at the least
  };
  const Case cases[] = {
      {.name = "landscape", .target = "/tall.html?height=3000", .height = 3000, .top = kRed, .bottom = kBlue},
      {.name = "portrait",
       .target = "/tall.html?height=3000",
       .landscape = false,
       .height = 3000,
       .top = kRed,
       .bottom = kBlue},
      {.name = "content added on scrolling",
       .target = "/lazy.html?initial=1500&chunk=500",
       .height = 2000,
       .top = kGreen,
       .bottom = kBlue},
      {.name = "content added on scrolling, pauses of up to a minute: each ends once the page has drawn",
       .target = "/lazy.html?initial=1500&chunk=500",
       .height = 2000,
       .top = kGreen,
       .bottom = kBlue,
       .configure = [](config::BrowserConfig& c) { c.TimeBetweenScrolls = 60s; }},
      {.name = "a page whose frames cannot be waited for gets each pause whole",
       .target = "/lazy.html?initial=1500&chunk=500&frames=broken",
       .height = 2000,
       .top = kGreen,
       .bottom = kBlue,
       .configure = [](config::BrowserConfig& c) { c.TimeBetweenScrolls = 300ms; },
       .scrolledAtLeast = 4 * 300ms},  // before the first of three steps and after each
      {.name = "a page no taller than the viewport",
       .target = "/tall.html?height=400",
       .height = 500,
       .top = kRed,
       .bottom = RGB{255, 255, 255},
       .event = "no viewport resize needed"},
      {.name = "an SVG document",
       .target = "/image.svg?w=1000&h=2500&color=dc0000",
       .height = 2500,
       .top = kRed,
       .bottom = kRed},
      {.name = "capped",
       .target = "/tall.html?height=40000",
       .height = static_cast<int>(kMaxFullHeight),
       .top = kRed,
       .bottom = kRed,
       .event = "full height capped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter->Reset();
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    cfg.Landscape = c.landscape;
    c.configure(cfg);
    auto img = RenderPNG(cfg, c.target, true, 30s);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Width(), 1000);
    EXPECT_EQ(img->Height(), c.height);
    EXPECT_TRUE(img->Near(500, 5, c.top)) << fixtures::Describe(img->At(500, 5));
    EXPECT_TRUE(img->Near(500, img->Height() - 5, c.bottom))
        << fixtures::Describe(img->At(500, img->Height() - 5));
    if (c.event != nullptr) {
      auto prepare = SpanBelow("pngPrinter.prepare", "printer.prepare");
      ASSERT_NE(prepare, nullptr);
      EXPECT_TRUE(HasEvent(*prepare, c.event)) << c.event;
    }
    auto scrolled = SpanBelow("scrollForElements", "scrollForElements");
    ASSERT_NE(scrolled, nullptr);
    EXPECT_GE(scrolled->end_time - scrolled->start_time, c.scrolledAtLeast);
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace pixtrand::service
