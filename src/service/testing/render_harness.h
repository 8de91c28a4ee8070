// Test harness of the rendering service's end-to-end tests: the real
// Chromium, the fixture pages served on 127.0.0.1, spans kept in memory,
// metrics of their own, and the checks that nothing of a render is left
// behind (no browser process, no temporary directory, the instance gauge
// back where it was).
//
// The harness makes the test process the subreaper of everything it starts
// and points TMPDIR at a directory of its own, so a process or directory a
// render leaves behind stays visible to it. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "config/browser_config.h"
#include "config/test_support.h"
#include "fixture_server.h"
#include "image.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "traces/in_memory_exporter.h"
#include "traces/provider.h"

namespace pixtrand::service::testing {

// The browser the tests run: PIXTRAND_TEST_BROWSER, else chromium, else
// chromium-headless-shell; "" when there is none.
std::string BrowserPath();

// The service's defaults, as the options give them, with the browser above
// and a quicker prior wait and scroll pause.
config::BrowserConfig TestConfig();

// The main of a test program whose namespaced browsers start it as their
// sandbox command (/proc/self/exe): started so, it hands over to program
// (the pixtrand binary) with the same arguments; otherwise it runs the
// tests.
int SandboxingTestMain(int argc, char** argv, const char* program);

class RenderHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A service over cfg with this test's metrics and tracker, logging
  // through the default logger as it is now.
  std::shared_ptr<BrowserService> Service(const config::BrowserConfig& cfg) const;

  // A scope under which spans are recorded (kept by exporter).
  base::Context TracedScope() const;

  // A render of the fixture page at target with printer, under a traced
  // scope that ends after deadline.
  base::Result<Rendered> RenderPage(const config::BrowserConfig& cfg, const std::string& target,
                                    const Printer& printer, base::Duration deadline,
                                    const std::vector<RenderingOption>& options = {}) const;

  // The exported spans with this name.
  std::vector<std::shared_ptr<const traces::SpanData>> Spans(std::string_view name) const;
  // A PNG render (NewPNGPrinter with fullHeight) of the fixture page at
  // target, decoded.
  base::Result<fixtures::Image> RenderPNG(const config::BrowserConfig& cfg, const std::string& target,
                                          bool fullHeight = false,
                                          base::Duration deadline = std::chrono::seconds(60),
                                          const std::vector<RenderingOption>& options = {}) const;

  // The one exported span of this name whose parent is named parent (a
  // test failure, and the last one found, when there is not exactly one).
  std::shared_ptr<const traces::SpanData> SpanBelow(std::string_view name, std::string_view parent) const;
  // Whether the span has an event of this name.
  static bool HasEvent(const traces::SpanData& span, std::string_view event);

  // Checks that nothing of the renders so far is left behind.
  void ExpectNothingLeft();

  static fixtures::FixtureServer* server;
  std::shared_ptr<metrics::ProgramMetrics> metrics = metrics::NewProgramMetrics();
  std::shared_ptr<ProcessStatService> processes;
  std::shared_ptr<traces::InMemoryExporter> exporter = std::make_shared<traces::InMemoryExporter>();
  std::shared_ptr<traces::TracerProvider> provider;
  config::testing::ScopedEnv env;
  std::string tmp;

 private:
  base::log::Logger saved_logger_;
};

}  // namespace pixtrand::service::testing
