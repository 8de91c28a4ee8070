// Standby browsers with the real Chromium: a render finds its browser
// started and the result is the one of a browser started for it (time
// zones included); the pool replaces what dies, hangs or grows old, asks
// the admission before every start, holds and gives back its memory
// reservations, and ends everything when its life ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "cdp/actions.h"
#include "service/memory_reservation.h"
#include "service/png_printer.h"
#include "service/printer.h"
#include "service/rendering_option.h"
#include "service/standby_browsers.h"
#include "service/testing/render_harness.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// An admission that accepts or refuses as told, reserving need bytes for
// every browser it accepts.
class testAdmission final : public BrowserAdmission {
 public:
  static constexpr uint64_t kNeed = uint64_t{64} << 30;  // more than any browser takes

  Grant AdmitBrowser(const base::Context&) override {
    ++asked;
    if (!accept) return {.accepted = false, .reason = "refused by the test", .reservation = {}};
    return {.accepted = true, .reason = "accepted by the test", .reservation = reservations.Reserve(kNeed)};
  }

  std::atomic<bool> accept = true;
  std::atomic<int> asked = 0;
  MemoryReservations reservations;
};

// The attribute standby of the render's "browser allocated" event.
std::optional<bool> allocatedStandby(const traces::SpanData& render) {
  for (const auto& e : render.events) {
    if (e.name != "browser allocated") continue;
    for (const auto& a : e.attributes) {
      if (a.key == "standby") return std::get<bool>(a.value);
    }
  }
  return std::nullopt;
}

// A printer whose output is what the page tells of its time zone, before
// and after a navigation to another site (localhost in place of 127.0.0.1).
class zonePrinter final : public Printer {
 public:
  explicit zonePrinter(std::string elsewhere) : elsewhere_(std::move(elsewhere)) {}
  base::Result<Rendered> action(const base::Context& ctx, const config::BrowserConfig&) const override {
    static const std::string expr =
        "[Intl.DateTimeFormat().resolvedOptions().timeZone, new Date(2024, 0, 15).getTimezoneOffset(),"
        " new Date(2024, 6, 15).getTimezoneOffset(), new Date(Date.UTC(2024, 6, 1, 12)).toString(),"
        " new Date(Date.UTC(2024, 0, 1, 12)).toLocaleString('en-US', {timeZoneName: 'long'}),"
        " new Date(2024, 2, 31, 2, 30).getHours(), window.innerWidth, window.outerWidth].join(' | ')";
    std::string here, there;
    if (auto st = cdp::Evaluate(expr, &here).Do(ctx); !st) return base::Fail(st.error());
    if (auto st = cdp::Navigate(elsewhere_).Do(ctx); !st) return base::Fail(st.error());
    if (auto st = cdp::Evaluate(expr, &there).Do(ctx); !st) return base::Fail(st.error());
    return Rendered{.data = here + "\n" + there, .contentType = contentType()};
  }
  std::string contentType() const override { return "text/plain"; }
  cdp::Action prepare(const RenderPage&, const config::BrowserConfig&) const override {
    return cdp::ActionFunc([](const base::Context&) { return base::Ok(); });
  }

 private:
  std::string elsewhere_;
};

class StandbyE2E : public testing::RenderHarness {
 protected:
  // The test's service-wide configuration: quick, with one standby browser.
  static config::BrowserConfig standbyConfig() {
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    cfg.Standby = 1;
    return cfg;
  }

  std::shared_ptr<BrowserService> withStandby(const config::BrowserConfig& cfg,
                                              std::shared_ptr<BrowserAdmission> admission) const {
    return std::make_shared<BrowserService>(
        processes, cfg, BrowserServiceOptions{.metrics = metrics, .admission = std::move(admission)});
  }

  // A pool over the test's configuration, with quick checks.
  std::unique_ptr<StandbyBrowsers> pool(std::shared_ptr<BrowserAdmission> admission,
                                        StandbyBrowsers::Options o,
                                        const base::Context& life = base::Context::Background()) const {
    return std::make_unique<StandbyBrowsers>(standbyConfig(), std::move(admission), processes, metrics,
                                             base::log::Default(), o, life);
  }

  // The render of target on svc under a traced scope, and its span.
  base::Result<Rendered> render(const BrowserService& svc, const std::string& target, const Printer& printer,
                                const std::vector<RenderingOption>& options = {}) {
    exporter->Reset();
    auto scope = base::WithTimeout(TracedScope(), 60s);
    auto out = svc.Render(scope.ctx, server->URL(target), printer, options);
    scope.cancel();
    return out;
  }

  std::optional<bool> lastRenderStandby() {
    const auto spans = Spans("BrowserService.Render");
    if (spans.size() != 1) return std::nullopt;
    return allocatedStandby(*spans.front());
  }
};

// Whether pid is a process that runs (not a zombie).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// With one standby browser, every render finds its browser started, and
// the next one is ready again after it; a render that finds none (the
// admission refused to start one) starts its own and renders the same.
TEST_F(StandbyE2E, RenderFindsItsBrowserStarted) {
  auto admission = std::make_shared<testAdmission>();
  auto printer = NewPNGPrinter();
  ASSERT_TRUE(printer);
  {
    auto svc = withStandby(standbyConfig(), admission);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("render " + std::to_string(i));
      ASSERT_TRUE(Eventually([&] { return svc->StandbyReady() == 1; }, 30s));
      EXPECT_EQ(metrics->browser_instances_standby.Value(), 1);
      auto out = render(*svc, "/static.html", **printer);
      ASSERT_TRUE(out) << out.error().Message();
      auto img = fixtures::Image::DecodePNG(out->data);
      ASSERT_TRUE(img);
      EXPECT_TRUE(img->Near(500, 250, {30, 60, 90}));
      EXPECT_EQ(lastRenderStandby(), true);
    }
    // Refused: no standby browser is started, the render starts its own.
    ASSERT_TRUE(Eventually([&] { return svc->StandbyReady() == 1; }, 30s));
    admission->accept = false;
    ASSERT_TRUE(render(*svc, "/static.html", **printer));
    EXPECT_EQ(lastRenderStandby(), true);
    ASSERT_TRUE(render(*svc, "/static.html", **printer));
    EXPECT_EQ(lastRenderStandby(), false);
    EXPECT_EQ(svc->StandbyReady(), 0u);
  }
  EXPECT_EQ(metrics->browser_instances_standby.Value(), 0);
  EXPECT_EQ(admission->reservations.Reserved(), 0u);
}

// A namespaced browser starts with its render's trace identifier: none is
// started ahead, and the admission is never asked.
TEST_F(StandbyE2E, NoneForNamespacedBrowsers) {
  auto admission = std::make_shared<testAdmission>();
  config::BrowserConfig cfg = standbyConfig();
  cfg.Namespaced = true;
  {
    auto svc = withStandby(cfg, admission);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(svc->StandbyReady(), 0u);
  }
  EXPECT_EQ(admission->asked, 0);
  EXPECT_EQ(metrics->browser_instances_standby.Value(), 0);
}

// A standby browser runs in the service's zone and window size; a render in
// another zone, at another size, gets its own. What the page sees of its
// zone (the zone's name, offsets in winter and summer, dates as text, a
// local time skipped by a change to summer time, before and after a
// navigation to another site) and of its window is what a browser started
// for it sees. (Not its screen: chromium-headless-shell reports the window
// it started with as the screen.)
TEST_F(StandbyE2E, TimeZonesAsABrowserStartedInThem) {
  auto admission = std::make_shared<testAdmission>();
  auto svc = withStandby(standbyConfig(), admission);
  const auto cold = Service(standbyConfig());
  const zonePrinter printer("http://localhost:" + std::to_string(server->Port()) + "/static.html");
  struct Case {
    const char* zone;
    int january;  // getTimezoneOffset() in January, minutes
  };
  const Case cases[] = {
      {"Etc/UTC", 0},
      {"UTC", 0},
      {"Asia/Kolkata", -330},
      {"Asia/Kathmandu", -345},
      {"America/St_Johns", 210},
      {"Australia/Adelaide", -630},
      {"Europe/Berlin", -60},
      {"America/New_York", 300},
      {"Pacific/Chatham", -825},
  };
  for (const auto& [zone, january] : cases) {
    SCOPED_TRACE(zone);
    const std::vector<RenderingOption> options = {WithTimeZone(config::LoadTimeZone(zone).value()),
                                                  WithViewport(1200, 700)};
    ASSERT_TRUE(Eventually([&] { return svc->StandbyReady() == 1; }, 30s));
    auto standby = render(*svc, "/static.html", printer, options);
    ASSERT_TRUE(standby) << standby.error().Message();
    EXPECT_EQ(lastRenderStandby(), true);
    auto started = render(*cold, "/static.html", printer, options);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(lastRenderStandby(), false);
    EXPECT_EQ(standby->data, started->data);
    EXPECT_NE(standby->data.find(" | " + std::to_string(january) + " | "), std::string::npos)
        << standby->data;
    // The window and the viewport are the render's.
    EXPECT_NE(standby->data.find(" | 1200 | 1200\n"), std::string::npos) << standby->data;
  }
}

// What dies, hangs or grows old while it waits is removed, ended and
// replaced; the browser count stays at one.
TEST_F(StandbyE2E, ReplacesWhatDiesHangsOrGrowsOld) {
  struct Case {
    const char* name;
    StandbyBrowsers::Options options;
    int signal;  // sent to the waiting browser's processes, or 0
  };
  const Case cases[] = {
      {.name = "killed", .options = {}, .signal = SIGKILL},
      {.name = "frozen", .options = {.checkInterval = 300ms, .checkTimeout = 500ms}, .signal = SIGSTOP},
      {.name = "older than its limit", .options = {.maxAge = 1500ms}, .signal = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admission = std::make_shared<testAdmission>();
    {
      auto p = pool(admission, c.options);
      ASSERT_TRUE(Eventually([&] { return p->Ready() == 1; }, 30s));
      const pid_t first = p->Pids().at(0);
      // To the browser's whole process group: Debian's chromium-headless-shell
      // is a script that runs the browser beneath it.
      if (c.signal != 0) {
        ASSERT_EQ(::kill(-first, c.signal), 0);
      }
      ASSERT_TRUE(Eventually(
          [&] {
            const auto pids = p->Pids();
            return pids.size() == 1 && pids[0] != first;
          },
          30s));
      EXPECT_TRUE(Eventually([&] { return !alive(first); }, 15s)) << "the replaced browser still runs";
      EXPECT_EQ(metrics->browser_instances_standby.Value(), 1);
      EXPECT_GE(admission->asked.load(), 2);
    }
    EXPECT_EQ(metrics->browser_instances_standby.Value(), 0);
    EXPECT_EQ(admission->reservations.Reserved(), 0u);
    ExpectNothingLeft();
  }
}

// Every start is the admission's decision: refused, nothing starts and the
// pool asks again; admitted, the waiting browser holds its reservation,
// which shrinks as the browser takes memory (and adds no peak to the
// tracker's figures), and which it gives back when a render takes it.
TEST_F(StandbyE2E, AdmissionAndReservations) {
  auto admission = std::make_shared<testAdmission>();
  admission->accept = false;
  auto p = pool(admission, {.refusedRetry = 100ms, .sampleInterval = 50ms});
  ASSERT_TRUE(Eventually([&] { return admission->asked >= 3; }));
  EXPECT_EQ(p->Ready(), 0u);
  EXPECT_EQ(metrics->browser_instances_standby.Value(), 0);

  admission->accept = true;
  ASSERT_TRUE(Eventually([&] { return p->Ready() == 1; }, 30s));
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_TRUE(Eventually([&] {
    return admission->reservations.Reserved() < testAdmission::kNeed - 20 * kMiB;
  })) << admission->reservations.Reserved();
  EXPECT_GT(admission->reservations.Reserved(), 0u);

  admission->accept = false;  // no replacement for the one taken
  auto taken = p->Take(base::Context::Background());
  ASSERT_TRUE(taken);
  EXPECT_EQ(admission->reservations.Reserved(), 0u);
  EXPECT_EQ(p->Ready(), 0u);
  EXPECT_EQ(metrics->browser_instances_standby.Value(), 0);
  EXPECT_FALSE(p->Take(base::Context::Background()));
  EXPECT_EQ(processes->PeakMemory(), 0);
  (void)taken->session->Close(base::Clock::now() + 10s);
}

// When its life ends (the server's shut-down) the pool ends every standby
// browser at once and starts no other; nothing is left.
TEST_F(StandbyE2E, EndsEverythingWhenItsLifeEnds) {
  auto admission = std::make_shared<testAdmission>();
  auto life = base::WithCancel(base::Context::Background());
  config::BrowserConfig cfg = standbyConfig();
  cfg.Standby = 2;
  auto p = std::make_unique<StandbyBrowsers>(cfg, admission, processes, metrics, base::log::Default(),
                                             StandbyBrowsers::Options{.count = 2}, life.ctx);
  ASSERT_TRUE(Eventually([&] { return p->Ready() == 2; }, 30s));
  const std::vector<pid_t> pids = p->Pids();
  life.cancel();
  EXPECT_TRUE(Eventually([&] { return !alive(pids[0]) && !alive(pids[1]); }, 15s));
  EXPECT_TRUE(Eventually([&] { return metrics->browser_instances_standby.Value() == 0; }));
  EXPECT_FALSE(p->Take(base::Context::Background()));
  const int asked = admission->asked;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(admission->asked, asked) << "a browser was asked for after the end";
  p.reset();
  EXPECT_EQ(admission->reservations.Reserved(), 0u);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace pixtrand::service
