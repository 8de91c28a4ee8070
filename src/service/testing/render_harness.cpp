/*
 * Gives each test its own temporary directory, log level, process tracker and span pipeline,
 * renders fixture pages in a real browser, and checks afterwards that the render left nothing
 * behind. RenderPNG goes through RenderPage, which builds a new BrowserService for the call and
 * runs it under TracedScope with a deadline. The spans recorded there reach exporter, which Spans
 * and SpanBelow read. The page server is shared by the tests of a suite, while SetUp and TearDown
 * make and end the rest around each test.
 */
#include "service/testing/render_harness.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "service/launch_options.h"
#include "service/png_printer.h"
#include "traces/simple_processor.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fixtures::FixtureServer* RenderHarness::server = nullptr;

// The check comes before InitGoogleTest, so a process started as the sandbox command never parses
// test flags or runs a test.
int SandboxingTestMain(int argc, char** argv, const char* program) {
  if (argc > 1 && std::string_view(argv[1]) == kSandboxCommand) {
    argv[0] = const_cast<char*>(program);
    ::execv(program, argv);
    // Reached only when execv fails. _exit skips the exit handlers and static destructors of the
    // test program.
    _exit(127);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// An empty variable counts as unset. A path from the variable is returned without the X_OK check
// that the two fixed paths get, so a wrong one shows up as a failed launch, not as skipped tests.
std::string BrowserPath() {
  if (const char* p = std::getenv("PIXTRAND_TEST_BROWSER"); p != nullptr && *p != '\0') return p;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-headless-shell"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

config::BrowserConfig TestConfig() {
  config::BrowserConfig cfg;
  cfg.Path = BrowserPath();
  cfg.Flags = {"disable-component-update"};
  cfg.TimeZone = config::LoadTimeZone("Etc/UTC").value();
  cfg.TimeBetweenScrolls = 10ms;
  cfg.ReadinessTimeout = 30s;
  cfg.ReadinessIterationInterval = 100ms;
  cfg.ReadinessPriorWait = 0s;
  cfg.ReadinessFirstQueryTimeout = 3s;
  cfg.MinWidth = 1000;
  cfg.MinHeight = 500;
  cfg.MaxWidth = 3000;
  cfg.MaxHeight = 3000;
  cfg.PageScaleFactor = 1;
  cfg.Landscape = true;
  return cfg;
}

void RenderHarness::SetUpTestSuite() {
  // TearDownTestSuite sets the pointer back to null, so a later suite in the same program gets a
  // new server.
  if (server == nullptr) server = new fixtures::FixtureServer();
}

void RenderHarness::TearDownTestSuite() {
  delete server;
  server = nullptr;
}

void RenderHarness::SetUp() {
  if (BrowserPath().empty()) GTEST_SKIP() << "no Chromium";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/service-render-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // Set only once the directory exists: an empty tmp tells TearDown that the set-up was skipped or
  // failed here.
  tmp = dir;
  env.Set("TMPDIR", tmp);
  // The driver's traffic is logged at DEBUG; a failing test's output should
  // show what matters (PIXTRAND_TEST_LOG=debug shows everything).
  saved_logger_ = base::log::Default();
  const char* level = std::getenv("PIXTRAND_TEST_LOG");
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::TextHandler>(
      base::log::Sink::Stdout(), level != nullptr && std::string_view(level) == "debug"
                                     ? base::log::Level::kDebug
                                     : base::log::Level::kWarn)));
  processes = std::make_shared<ProcessStatService>(
      config::RateLimitConfig{.TrackerDecay = 5, .TrackerInterval = 50ms}, metrics);
  traces::TracerProviderOptions opts;
  opts.processors.push_back(std::make_shared<traces::SimpleSpanProcessor>(exporter));
  provider = std::make_shared<traces::TracerProvider>(std::move(opts));
}

void RenderHarness::TearDown() {
  // With tmp empty, saved_logger_ was never filled, so going on would install a logger that nobody
  // saved.
  if (tmp.empty()) return;
  ExpectNothingLeft();
  processes.reset();
  if (provider) (void)provider->Shutdown(base::Context::Background());
  // With an error code, remove_all reports a failed removal there instead of throwing out of
  // TearDown.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // Restored last, so that whatever the steps above log still obeys the test's level.
  base::log::SetDefault(saved_logger_);
}

std::shared_ptr<BrowserService> RenderHarness::Service(const config::BrowserConfig& cfg) const {
  return std::make_shared<BrowserService>(processes, cfg, BrowserServiceOptions{.metrics = metrics});
}

base::Context RenderHarness::TracedScope() const {
  return traces::WithTracerProvider(base::Context::Background(), provider);
}

base::Result<Rendered> RenderHarness::RenderPage(const config::BrowserConfig& cfg, const std::string& target,
                                                 const Printer& printer, base::Duration deadline,
                                                 const std::vector<RenderingOption>& options) const {
  auto scope = base::WithTimeout(TracedScope(), deadline);
  auto out = Service(cfg)->Render(scope.ctx, server->URL(target), printer, options);
  scope.cancel();
  return out;
}

base::Result<fixtures::Image> RenderHarness::RenderPNG(const config::BrowserConfig& cfg,
                                                       const std::string& target, bool fullHeight,
                                                       base::Duration deadline,
                                                       const std::vector<RenderingOption>& options) const {
  auto printer = NewPNGPrinter({WithFullHeight(fullHeight)});
  EXPECT_TRUE(printer);
  auto out = RenderPage(cfg, target, **printer, deadline, options);
  // A failed render or an undecodable image comes back as an error for the caller to judge; a
  // wrong content type fails the test at once but still lets the decoding go on.
  if (!out) return base::Fail(out.error());
  EXPECT_EQ(out->contentType, "image/png");
  std::string why;
  auto img = fixtures::Image::DecodePNG(out->data, &why);
  if (!img) return base::Fail("not a PNG: " + why);
  return *img;
}

// Joins the spans with themselves: a span counts when its parent id is the id of a span named
// parent. If a test renders twice and each render records such a pair, two are found, the
// expectation fails and the second is returned; with none found the result is null.
std::shared_ptr<const traces::SpanData> RenderHarness::SpanBelow(std::string_view name,
                                                                 std::string_view parent) const {
  const auto all = exporter->Spans();
  std::vector<std::shared_ptr<const traces::SpanData>> found;
  for (const auto& s : all) {
    if (s->name != name) continue;
    for (const auto& p : all) {
      if (p->name == parent && p->context.span_id == s->parent_span_id) found.push_back(s);
    }
  }
  EXPECT_EQ(found.size(), 1u) << name << " below " << parent;
  return found.empty() ? nullptr : found.back();
}

std::vector<std::shared_ptr<const traces::SpanData>> RenderHarness::Spans(std::string_view name) const {
  std::vector<std::shared_ptr<const traces::SpanData>> out;
  for (const auto& s : exporter->Spans()) {
    if (s->name == name) out.push_back(s);
  }
  return out;
}

bool RenderHarness::HasEvent(const traces::SpanData& span, std::string_view event) {
  for (const auto& e : span.events) {
    if (e.name == event) return true;
  }
  return false;
}

// Waits up to 10 s for the children to end, reaping them, then looks at the directory and the
// gauge. It waits for any child of the process, so calling it during a render could take an exit
// status the render is waiting for.
void RenderHarness::ExpectNothingLeft() {
  // Every process a render started has been reaped by the render itself;
  // one that was left behind was handed to us (the subreaper).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool none = false;
  while (!none && std::chrono::steady_clock::now() < deadline) {
    // A positive result is a child just reaped, and the loop asks again at once; 0 means children
    // exist but none has ended, hence the pause; -1 with ECHILD means none is left. With two ended
    // children, two calls return their ids and the third ends the loop without a pause.
    const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    none = p < 0 && errno == ECHILD;
    if (p == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(none) << "a browser process was left behind";
  // Names are collected rather than counted, so that a failure prints what was left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{}) << "left in the temporary location";
  EXPECT_EQ(metrics->browser_instances_active.Value(), 0);
}

}  // namespace pixtrand::service::testing
