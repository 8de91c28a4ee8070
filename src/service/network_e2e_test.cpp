// What a render does with the page's network traffic, with the real
// Chromium: trace context on every request of the page while tracing is on
// and none while it is off, a span per browser request, response sizes,
// thousands of paused requests on a few threads, and the driver's DevTools
// traffic at debug level without the render key, header values or
// megabytes of Base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "service/png_printer.h"
#include "service/testing/render_harness.h"
#include "traces/context.h"
#include "traces/global.h"
#include "traces/propagation.h"
#include "traces/testing/captured_log.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;

// The process's thread count.
int threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class NetworkE2E : public testing::RenderHarness {
 protected:
  void SetUp() override {
    RenderHarness::SetUp();
    saved_ = traces::GetTextMapPropagator();
    traces::SetTextMapPropagator(std::make_shared<traces::TraceContextPropagator>());
    server->ClearRequests();
  }
  void TearDown() override {
    traces::SetTextMapPropagator(saved_);
    RenderHarness::TearDown();
  }

  // A PNG render of target under scope.
  base::Result<Rendered> render(const base::Context& scope, const config::BrowserConfig& cfg,
                                const std::string& target, const std::vector<RenderingOption>& options = {}) {
    auto printer = NewPNGPrinter();
    EXPECT_TRUE(printer);
    auto limited = base::WithTimeout(scope, 120s);
    auto out = Service(cfg)->Render(limited.ctx, server->URL(target), **printer, options);
    limited.cancel();
    return out;
  }

  static config::BrowserConfig quickConfig() {
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    return cfg;
  }

 private:
  std::shared_ptr<const traces::TextMapPropagator> saved_;
};

TEST_F(NetworkE2E, TracingOnEveryRequestCarriesTheRendersTrace) {
  // The request's own span, as the server's tracing wrapper would start it.
  auto [scope, parent] = traces::TracerFromContext(TracedScope(), traces::kAPITracerName)
                             ->Start(TracedScope(), "HandleGetRender");
  const std::string trace = parent->GetSpanContext().trace_id.Hex();
  auto out = render(scope, quickConfig(), "/resources.html");
  parent.End();
  ASSERT_TRUE(out) << out.error().Message();

  const auto seen = server->Requests();
  ASSERT_GE(seen.size(), 6u);  // the page, its image, missing image, script, style sheet, fetch
  for (const auto& r : seen) {
    SCOPED_TRACE(r.target);
    ASSERT_TRUE(r.headers.contains("traceparent"));
    const auto sc = traces::ParseTraceParent(r.headers.at("traceparent"));
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->trace_id.Hex(), trace);
  }

  // One span per request, ended at its response; a 404 is an error.
  const auto requests = Spans("Browser HTTP request");
  EXPECT_GE(requests.size(), seen.size());
  bool sawMissing = false;
  for (const auto& s : requests) {
    EXPECT_EQ(s->context.trace_id.Hex(), trace);
    for (const auto& a : s->attributes) {
      if (a.key == "url" && std::get<std::string>(a.value).find("/status?code=404") != std::string::npos) {
        sawMissing = true;
        EXPECT_EQ(s->status.code, traces::StatusCode::kError);
        EXPECT_EQ(s->status.description, "404 Not Found");
      }
    }
  }
  EXPECT_TRUE(sawMissing);
  EXPECT_GE(Spans("fetch.ContinueRequest").size(), seen.size());
  EXPECT_GE(metrics->browser_request_size.WithLabelValues({"text/html"}).Collect().histogram.sample_count,
            1u);
  EXPECT_GE(metrics->browser_request_size.WithLabelValues({"image/svg+xml"}).Collect().histogram.sample_count,
            1u);
}

TEST_F(NetworkE2E, TracingOffNoRequestCarriesTraceContext) {
  // The propagator is there, but nothing records: no trace to pass on.
  auto out = render(base::Context::Background(), quickConfig(), "/resources.html");
  ASSERT_TRUE(out) << out.error().Message();
  const auto seen = server->Requests();
  ASSERT_GE(seen.size(), 6u);
  for (const auto& r : seen) {
    EXPECT_FALSE(r.headers.contains("traceparent")) << r.target;
  }
}

// 2,000 sub-resources, each paused and continued: the page loads, on a few
// threads, and none of them is left when Render returns.
TEST_F(NetworkE2E, ThousandsOfPausedRequestsOnAFewThreads) {
  const int before = threads();
  std::atomic<int> peak = before;
  std::atomic<bool> stop = false;
  std::jthread sampler([&] {
    while (!stop.load()) {
      peak = std::max(peak.load(), threads());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Two thousand round trips take a while on a loaded machine; only the
  // request's own deadline should end this one.
  config::BrowserConfig cfg = quickConfig();
  cfg.ReadinessTimeout = 110s;
  auto out = render(TracedScope(), cfg, "/many.html?n=2000");
  stop = true;
  sampler.join();
  ASSERT_TRUE(out) << out.error().Message();
  const auto seen = server->Requests();
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/image.svg"; }),
            2000);
  // The driver's tasks, the memory sampler and at most four continuations.
  EXPECT_LE(peak.load() - before, 24) << "threads before " << before << ", at the peak " << peak.load();
  EXPECT_LE(threads(), before + 1);  // at most the finished sampler, joined at the next render
}

TEST_F(NetworkE2E, SecretsStayOutOfTheDebugLog) {
  const std::string renderKey = "rk-5f1c0ffee-secret";
  const std::string headerValue = "hv-0ddba11-secret";
  traces::testing::CapturedLog log;  // every line, DEBUG and up
  config::BrowserConfig cfg = quickConfig();
  auto printer = NewPNGPrinter({WithFullHeight(true)});
  ASSERT_TRUE(printer);
  auto scope = base::WithTimeout(TracedScope(), 120s);
  auto out = Service(cfg)->Render(
      scope.ctx, server->URL("/tall.html?height=4000"), **printer,
      {WithCookie("renderKey", renderKey, "127.0.0.1"), WithHeader("X-Dashboard-Key", headerValue)});
  scope.cancel();
  ASSERT_TRUE(out) << out.error().Message();

  // The page got both, so they did pass through the logged traffic.
  const auto seen = server->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].headers.at("cookie"), "renderKey=" + renderKey);
  EXPECT_EQ(seen[0].headers.at("x-dashboard-key"), headerValue);

  const auto lines = log.Lines();
  EXPECT_FALSE(log.Lines("Network.setCookie").empty());
  EXPECT_FALSE(log.Lines("Network.setExtraHTTPHeaders").empty());
  EXPECT_FALSE(log.Lines("Fetch.continueRequest").empty());
  EXPECT_FALSE(log.Lines("Page.captureScreenshot").empty());
  size_t longest = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(renderKey), std::string::npos) << l.substr(0, 300);
    EXPECT_EQ(l.find(headerValue), std::string::npos) << l.substr(0, 300);
    longest = std::max(longest, l.size());
  }
  // The screenshot's Base64 is cut in its line.
  const auto shot = log.Lines("iVBORw0KGgo");
  ASSERT_FALSE(shot.empty());
  EXPECT_NE(shot[0].find(" bytes]"), std::string::npos) << shot[0];
  EXPECT_LT(longest, 70u * 1024);
}

}  // namespace
}  // namespace pixtrand::service
