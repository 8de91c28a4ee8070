// A browser that stops answering and will not end when it is asked to,
// frozen with SIGSTOP mid-render (its whole process group: for a
// namespaced launch the sandbox's bootstrap, which would clean up on
// SIGTERM, and the browser inside it), through BrowserService::Render with
// the real Chromium. The render is answered within its deadline plus the
// service's teardown limit, a browser that is not gone by then is logged
// with its process id and left to its guard, and once the guard has run
// nothing is left.
//
// Namespaced launches run the pixtrand binary built beside this test: this
// program, started as the sandbox command (/proc/self/exe), hands over to
// it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/cleanup_failures.h"
#include "base/process.h"
#include "base/testing/eventually.h"
#include "cdp/testing/page_server.h"
#include "service/png_printer.h"
#include "service/testing/render_harness.h"
#include "traces/testing/captured_log.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;

bool sandboxWorks() {
  auto probe = base::Spawn({.path = PIXTRAND_PROGRAM,
                            .args = {PIXTRAND_PROGRAM, "_internal_sandbox", "supported"},
                            .stdout_fd = base::kNullFd,
                            .stderr_fd = base::kNullFd});
  return probe && base::ExitError(probe->Wait()).has_value();
}

// The process group of the browser a render started in dir: its leader is
// the process that was started, the one whose command line names the
// directory and the browser's first page (the guard beside it, a group of
// its own, names the directory too).
int browserGroup(const std::string& dir) {
  for (const int pid : cdp::testing::ProcessesUsing(dir)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (::getpgid(pid) == pid && cmdline.find("about:blank") != std::string::npos) return pid;
  }
  return 0;
}

class TeardownE2E : public testing::RenderHarness {};

TEST_F(TeardownE2E, AFrozenBrowserIsAnsweredInTimeAndEndedByItsGuard) {
  struct Case {
    const char* name;
    bool namespaced;
    base::Duration teardownLimit;
    const char* logged;  // the line that names the browser's process, if any
    bool leftToGuard;
  };
  const Case cases[] = {
      {"direct: killed at once", false, 5s, nullptr, false},
      {"namespaced: killed when its grace has passed", true, 5s,
       "browser did not stop within its grace, killing its process group", false},
      {"namespaced: not gone within the limit, left to its guard", true, 500ms, "clean-up failed", true},
  };
  const bool sandbox = sandboxWorks();
  // Long enough for the browser to start on a loaded machine: it is frozen
  // while its page loads, and the render then waits for its deadline.
  const base::Duration deadline = 10s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.namespaced && !sandbox) {
      std::fprintf(stderr, "sandbox not supported here: %s skipped\n", c.name);
      continue;
    }
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.Namespaced = c.namespaced;
    const BrowserService svc(processes, cfg, {.metrics = metrics, .teardownLimit = c.teardownLimit});
    auto printer = NewPNGPrinter();
    ASSERT_TRUE(printer);
    traces::testing::CapturedLog log;
    const uint64_t failuresBefore = base::CleanupFailures();
    server->ClearRequests();

    // Frozen once the page is asked for: the browser answers nothing more,
    // and SIGTERM stays pending.
    std::atomic<int> frozen{0};
    std::jthread freezer([&](std::stop_token st) {
      while (!st.stop_requested()) {
        bool asked = false;
        for (const auto& r : server->Requests()) asked = asked || r.path == "/delay";
        if (const int group = asked ? browserGroup(tmp) : 0; group > 0) {
          ::kill(-group, SIGSTOP);
          frozen = group;
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    auto scope = base::WithTimeout(TracedScope(), deadline);
    const auto started = std::chrono::steady_clock::now();
    auto out = svc.Render(scope.ctx, server->URL("/delay?ms=60000"), **printer);
    const auto answered = std::chrono::steady_clock::now() - started;
    freezer.request_stop();
    freezer.join();
    ASSERT_GT(frozen.load(), 0) << "the browser was never frozen";

    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded)) << out.error().Message();
    // A little time beyond the two: the threads of the render end and the
    // reply is made.
    EXPECT_LT(answered, deadline + c.teardownLimit + 500ms)
        << "answered after its deadline and teardown limit";
    RecordProperty(std::string(c.name) + " answered_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
    if (c.logged != nullptr) {
      const auto lines = log.Lines(c.logged);
      ASSERT_EQ(lines.size(), 1u) << [&] {
        std::string all;
        for (const auto& l : log.Lines("level=")) all += l.substr(0, 300) + "\n";
        return all;
      }();
      EXPECT_NE(lines[0].find(" pid=" + std::to_string(frozen.load())), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(log.Lines("clean-up failed").empty());
    }
    EXPECT_EQ(base::CleanupFailures(), failuresBefore + (c.leftToGuard ? 1 : 0));

    // The guard ends the frozen group; the sandbox's processes orphaned on
    // the way come to this test (the subreaper), which reaps them, and then
    // the guard removes the render's directory.
    EXPECT_TRUE(
        base::testing::Eventually([&] { return cdp::testing::ProcessesOfGroup(frozen.load()).empty(); }, 30s))
        << "the frozen browser outlived its guard";
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace pixtrand::service

int main(int argc, char** argv) {
  return pixtrand::service::testing::SandboxingTestMain(argc, argv, PIXTRAND_PROGRAM);
}
