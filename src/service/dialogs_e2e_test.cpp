// JavaScript dialogs with the real Chromium: every kind is answered at once,
// while the page is parsed and after its load, in a render and in a CSV
// capture; each answer is logged by its kind (never with the dialog's text)
// and recorded on the render's span; a page left with a user gesture stays,
// its beforeunload dismissed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/defer.h"
#include "base/testing/eventually.h"
#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/runtime.h"
#include "image.h"
#include "service/dialogs.h"
#include "service/png_printer.h"
#include "service/render_actions.h"
#include "service/render_browser.h"
#include "service/testing/render_harness.h"
#include "traces/testing/captured_log.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

constexpr fixtures::RGB kGreen{0, 160, 80};

class DialogsE2E : public testing::RenderHarness {
 protected:
  static config::BrowserConfig quickConfig() {
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    return cfg;
  }
};

TEST_F(DialogsE2E, EveryDialogIsAnsweredAtOnceAndLoggedByItsKind) {
  struct Case {
    std::string kind;
    std::string at;
    bool accepted = false;
  };
  const Case cases[] = {
      {"alert", "parse", true},   {"alert", "load", true},    {"confirm", "parse", false},
      {"confirm", "load", false}, {"prompt", "parse", false}, {"prompt", "load", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " at " + c.at);
    exporter->Reset();
    traces::testing::CapturedLog log;
    auto printer = NewPNGPrinter();
    ASSERT_TRUE(printer);
    auto scope = base::WithTimeout(TracedScope(), 60s);
    const auto start = std::chrono::steady_clock::now();
    auto out = Service(quickConfig())
                   ->Render(scope.ctx, server->URL("/dialog.html?kind=" + c.kind + "&at=" + c.at), **printer);
    scope.cancel();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The page went on after the answer.
    auto img = fixtures::Image::DecodePNG(out->data);
    ASSERT_TRUE(img);
    EXPECT_TRUE(img->Near(500, 400, kGreen)) << fixtures::Describe(img->At(500, 400));

    const auto lines = log.Lines("answered a JavaScript dialog");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=INFO"), std::string::npos) << lines[0];
    EXPECT_NE(
        lines[0].find("service=browser kind=" + c.kind + " accepted=" + (c.accepted ? "true" : "false")),
        std::string::npos)
        << lines[0];
    // (The DevTools traffic at debug level shows every message as it is.)
    for (const auto& line : log.Lines("the " + c.kind + " text")) {
      EXPECT_NE(line.find("level=DEBUG"), std::string::npos) << "the dialog's text was logged: " << line;
    }

    const auto renders = Spans("BrowserService.Render");
    ASSERT_EQ(renders.size(), 1u);
    ASSERT_TRUE(HasEvent(*renders[0], "JavaScript dialog answered"));
    for (const auto& e : renders[0]->events) {
      if (e.name != "JavaScript dialog answered") continue;
      EXPECT_TRUE(e.attributes == (traces::Attributes{{"kind", c.kind}, {"accepted", c.accepted}}));
    }
    ExpectNothingLeft();
  }
}

TEST_F(DialogsE2E, ACSVExportThatAsksFirstIsAnswered) {
  for (const std::string kind : {"alert", "confirm", "prompt"}) {
    SCOPED_TRACE(kind);
    traces::testing::CapturedLog log;
    auto scope = base::WithTimeout(TracedScope(), 60s);
    auto file = Service(quickConfig())
                    ->RenderCSV(scope.ctx, server->URL("/csv.html?names=asked.csv&dialog=" + kind), "key",
                                "127.0.0.1", "");
    scope.cancel();
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->name, "asked.csv");
    EXPECT_EQ(file->data, fixtures::CSVBody(64));
    EXPECT_EQ(log.Lines("answered a JavaScript dialog").size(), 1u);
    ExpectNothingLeft();
  }
}

// A beforeunload dialog needs a page that the user has touched; the page
// here is given a gesture and then asked to leave: its dialog is dismissed,
// so it stays.
TEST_F(DialogsE2E, APageAskingToStayIsKept) {
  traces::testing::CapturedLog log;
  auto scope = base::WithTimeout(TracedScope(), 60s);
  const base::Defer end([&] { scope.cancel(); });
  {
    auto dir = renderDirectory();
    ASSERT_TRUE(dir);
    auto browser = RenderBrowser::Start(scope.ctx, std::move(*dir), quickConfig(), base::log::Default(),
                                        cdp::kTeardownLimit);
    ASSERT_TRUE(browser) << browser.error().Message();
    const std::shared_ptr<DialogAnswers> dialogs =
        answerDialogs((*browser)->Scope(), (*browser)->Page(), base::log::Default());
    const auto leave = cdp::ActionFunc([](const base::Context& ctx) {
      auto clicked = cdp::Execute(
          ctx, cdp::runtime::EvaluateParams{.expression = "document.getElementById('leave').click()",
                                            .userGesture = true});
      if (!clicked) return base::Status(std::unexpected(clicked.error()));
      return base::Ok();
    });
    ASSERT_TRUE((*browser)->Run(
        {enableNetwork(), cdp::Navigate(server->URL("/dialog.html?kind=beforeunload")), leave}));
    ASSERT_TRUE(Eventually([&] { return !log.Lines("kind=beforeunload accepted=false").empty(); }, 20s));
    std::string path;
    ASSERT_TRUE((*browser)->Run({cdp::Evaluate("location.pathname", &path)}));
    EXPECT_EQ(path, "/dialog.html");
    dialogs->Stop();
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace pixtrand::service
