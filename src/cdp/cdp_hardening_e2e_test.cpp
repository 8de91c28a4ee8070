// The driver under stress against the real Chromium (chromium and
// chromium-headless-shell): a page that floods the driver with events, a
// page that spins, launches cancelled at random points (half of them
// through the sandbox command of the pixtrand program built beside this
// test), and a program with renders in flight killed with SIGKILL. After
// each, nothing of a browser may remain, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"
#include "cdp/testing/log_sink.h"
#include "cdp/testing/page_server.h"

namespace pixtrand::cdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> browsers() {
  std::vector<std::string> out;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-headless-shell"}) {
    if (::access(p, X_OK) == 0) out.emplace_back(p);
  }
  return out;
}

// Whether the sandbox command of the pixtrand program works here.
bool sandboxWorks() {
  static const bool works = [] {
    auto probe = base::Spawn({.path = PIXTRAND_PROGRAM,
                              .args = {PIXTRAND_PROGRAM, "_internal_sandbox", "supported"},
                              .stdout_fd = base::kNullFd,
                              .stderr_fd = base::kNullFd});
    return probe && base::ExitError(probe->Wait()).has_value();
  }();
  return works;
}

// One render as the rendering service starts it: a directory of its own
// (the browser's profile, or the sandbox's /tmp), removed with the browser.
// In the sandbox the browser's TMPDIR is /tmp (the render directory), and
// bootstrap makes its temporary root inside the render directory, as the
// service has it (PIXTRAND_SANDBOX_ROOT_PARENT), so that the root goes with
// that directory however the sandbox ends.
std::vector<ExecAllocatorOption> renderOptions(const std::string& browser, bool sandboxed,
                                               const std::string& renderDir) {
  std::vector<ExecAllocatorOption> opts = DefaultLaunchOptions();
  opts.push_back(DisableGPU);
  opts.push_back(Flag("disable-component-update", true));
  if (sandboxed) {
    opts.push_back(ExecPath(PIXTRAND_PROGRAM));
    opts.push_back(InitialArgs({"_internal_sandbox", "bootstrap", "--tmp", renderDir, "--cwd", "/tmp",
                                "--trace", "", "--", "env", "TMPDIR=/tmp", browser}));
    opts.push_back(UserDataDir("/tmp"));
    opts.push_back(GracefulStop(2s));
    opts.push_back(Env({"PIXTRAND_SANDBOX_ROOT_PARENT=" + renderDir}));
  } else {
    opts.push_back(ExecPath(browser));
    opts.push_back(UserDataDir(renderDir));
    opts.push_back(Env({"TMPDIR=" + renderDir}));
  }
  opts.push_back(RemoveAfterExit(renderDir));
  return opts;
}

// Every test runs with TMPDIR set to a directory of its own, where the
// render directories and the sandbox's temporary roots go; it must be empty
// and no process may mention it once the test's renders are over.
class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    if (browsers().empty()) GTEST_SKIP() << "no Chromium";
    auto dir = base::TempDir::Make("cdp-hardening-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }

  void TearDown() override {
    if (dir_.path().empty()) return;
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Nothing of a browser left: no process mentions the directory and it is
  // empty (every render directory and sandbox root is gone).
  void expectNothingLeft(std::chrono::milliseconds within = 0ms) {
    auto left = [&] {
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(dir_.path())) entries.push_back(e.path().filename());
      return entries;
    };
    if (within > 0ms) {
      (void)testing::Eventually(
          [&] { return testing::ProcessesUsing(dir_.path()).empty() && left().empty(); }, within);
    }
    EXPECT_TRUE(testing::ProcessesUsing(dir_.path()).empty()) << "a browser process is left";
    const auto entries = left();
    EXPECT_TRUE(entries.empty()) << "left in the temporary location: " << (entries.empty() ? "" : entries[0]);
  }

  base::TempDir dir_;
  std::optional<std::string> oldTmp_;
  testing::PageServer server_;
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// After its load, the page spins for 500 ms and then adds and removes 600
// iframes: thousands of Page, DOM and Runtime events in a burst.
constexpr const char* kIframeFlood = R"(<!doctype html><html><body><p id=x>flood</p><script>
addEventListener('load', () => setTimeout(() => {
  const end = Date.now() + 500;
  while (Date.now() < end) {}
  const frames = [];
  for (let i = 0; i < 600; i++) frames.push(document.body.appendChild(document.createElement('iframe')));
  for (const f of frames) f.remove();
  window.__floodEnd = Date.now();
}, 0));
</script></body></html>)";

TEST_F(Hardening, AnEventFloodDelaysNoReply) {
  server_.Page("/flood", kIframeFlood);
  for (const std::string& browser : browsers()) {
    SCOPED_TRACE(browser);
    auto render = base::TempDir::Make("pixtrand-render-");
    ASSERT_TRUE(render);
    auto [actx, endAlloc] =
        NewExecAllocator(base::Context::Background(), renderOptions(browser, false, render->path()));
    auto [ctx, end] = NewContext(actx);
    // The hang this guards against lasts forever; on a machine loaded by
    // other work, Chromium alone can take a minute over the 600 frames.
    auto [limited, cancel] = base::WithTimeout(ctx, 180s);
    // When the browser's last event came (milliseconds of the system clock).
    std::atomic<int64_t> lastEvent{0};
    auto [listening, stopListening] = base::WithCancel(limited);
    ListenTarget(listening, [&](const Incoming& in) {
      if (in.event) lastEvent = nowMs();
    });
    ASSERT_TRUE(cdp::Run(limited, Navigate(server_.URL("/flood"))));
    int64_t sum = 0;
    auto st = cdp::Run(limited, Evaluate("1+1", &sum));
    const int64_t answered = nowMs();
    const int64_t lastBefore = lastEvent.load();
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(sum, 2);
    // The flood is over too: the page still answers, the document is there.
    int64_t frames = -1, floodEnd = 0;
    EXPECT_TRUE(cdp::Run(limited, WaitReady("#x", ByQuery),
                         Evaluate("document.querySelectorAll('iframe').length", &frames),
                         Evaluate("window.__floodEnd || 0", &floodEnd)));
    EXPECT_EQ(frames, 0);
    // How long the reply took after the page's script ended, and after the
    // last event the browser sent before it (what the driver adds).
    const std::string name = fs::path(browser).filename().string();
    RecordProperty(name + "_reply_after_flood_ms", std::to_string(answered - floodEnd));
    RecordProperty(name + "_reply_after_last_event_ms", std::to_string(answered - lastBefore));
    stopListening();
    cancel();
    end();
    endAlloc();
    (void)render->Release();  // removed with the browser
  }
  expectNothingLeft();
}

// A page whose script spins forever right after it has replaced its
// document: the document refresh never gets its reply, and a query still
// ends with its own scope.
constexpr const char* kSpin = R"(<!doctype html><html><body><script>
addEventListener('load', () => setTimeout(() => {
  document.open(); document.write('<p id=y>new</p>'); document.close();
  for (;;) {}
}, 100));
</script></body></html>)";

TEST_F(Hardening, AQueryEndsWithItsScopeWhileThePageSpins) {
  server_.Page("/spin", kSpin);
  const std::string browser = browsers().front();
  auto render = base::TempDir::Make("pixtrand-render-");
  ASSERT_TRUE(render);
  auto [actx, endAlloc] =
      NewExecAllocator(base::Context::Background(), renderOptions(browser, false, render->path()));
  auto [ctx, end] = NewContext(actx);
  ASSERT_TRUE(cdp::Run(ctx, Navigate(server_.URL("/spin"))));
  std::this_thread::sleep_for(500ms);  // the page spins now
  auto [limited, cancel] = base::WithTimeout(ctx, 3s);
  const auto started = std::chrono::steady_clock::now();
  auto st = cdp::Run(limited, WaitReady("#never", ByQuery));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded)) << st.error().Message();
  EXPECT_LT(took, 15s) << "the query outlived its 3 s scope by far";
  cancel();
  end();
  endAlloc();
  (void)render->Release();
  expectNothingLeft();
}

// 50 launches, half of them through the sandbox, alternating between the
// browsers, each cancelled at a random point between its start and a loaded
// page. Afterwards no process, directory, thread or descriptor is left.
TEST_F(Hardening, LaunchesCancelledAtRandomLeaveNothing) {
  const bool sandbox = sandboxWorks();
  if (!sandbox) std::fprintf(stderr, "sandbox not supported here: every launch is direct\n");
  const auto seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMs(0, 2500);

  auto launch = [&](int i, std::optional<int> cancelAfterMs) {
    const auto& all = browsers();
    const std::string browser = all[static_cast<size_t>(i / 2) % all.size()];
    const bool sandboxed = sandbox && i % 2 == 1;
    auto render = base::TempDir::Make("pixtrand-render-");
    if (!render) return;
    auto request = base::WithCancel(base::Context::Background());
    auto [actx, endAlloc] = NewExecAllocator(request.ctx, renderOptions(browser, sandboxed, render->path()));
    auto [ctx, end] = NewContext(actx);
    auto finished = base::WithCancel(base::Context::Background());
    std::jthread canceller;
    if (cancelAfterMs) {
      canceller = std::jthread([&, ms = *cancelAfterMs] {
        if (!finished.ctx.WaitFor(std::chrono::milliseconds(ms))) request.cancel();
      });
    }
    auto st = cdp::Run(ctx, Navigate(server_.URL("/ok")), Evaluate("1+1"));
    finished.cancel();
    if (!st) {
      // Nothing but the cancellation may make a launch fail, and it keeps its identity.
      EXPECT_TRUE(base::Is(st.error(), base::Canceled)) << "launch " << i << ": " << st.error().Message();
    }
    end();
    endAlloc();
    request.cancel();
    (void)render->Release();  // removed with the browser
  };

  // One of each kind first: what lives for the whole process starts then.
  launch(0, std::nullopt);
  launch(1, std::nullopt);
  const size_t fds = testing::EntriesOf("/proc/self/fd");
  const size_t threads = testing::EntriesOf("/proc/self/task");
  for (int i = 0; i < 50; ++i) launch(i, delayMs(rng));
  EXPECT_EQ(testing::EntriesOf("/proc/self/fd"), fds) << "a descriptor is left open";
  EXPECT_EQ(testing::EntriesOf("/proc/self/task"), threads) << "a thread is left";
  expectNothingLeft();
}

// A stand-in for the rendering service (cdp_launch_helper) with renders in
// flight, direct and sandboxed, with both browsers, killed with SIGKILL:
// the browsers' trees end and their directories and sandbox roots go.
TEST_F(Hardening, AKilledServiceLeavesNothing) {
  std::vector<std::string> args = {CDP_LAUNCH_HELPER, "--program", PIXTRAND_PROGRAM, "--url",
                                   server_.URL("/ok")};
  for (const std::string& browser : browsers()) {
    args.push_back(browser);
    if (sandboxWorks()) args.push_back("sandbox:" + browser);
  }
  const size_t renders = args.size() - 5;
  auto out = base::Pipe();
  ASSERT_TRUE(out);
  auto helper = base::Spawn({.path = CDP_LAUNCH_HELPER, .args = args, .stdout_fd = out->write.get()});
  ASSERT_TRUE(helper) << helper.error().Message();
  out->write.reset();

  // Read "ready <pid>" for every render (each pid leads its browser's group).
  std::vector<int> groups;
  std::string text;
  const auto deadline = base::Clock::now() + 90s;
  while (groups.size() < renders) {
    auto ready = base::WaitReadable(base::Context::Background(), out->read.get(), deadline);
    ASSERT_TRUE(ready && *ready == base::WaitStatus::kReady) << "renders not ready: " << text;
    char buf[512];
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << text;
    text.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(text.find("failed"), std::string::npos) << text;
    groups.clear();
    std::istringstream lines(text);
    for (std::string word; lines >> word;) {
      if (word == "ready" && lines >> word) groups.push_back(std::stoi(word));
    }
  }
  for (int g : groups) EXPECT_FALSE(testing::ProcessesOfGroup(g).empty());

  ASSERT_TRUE(helper->Signal(SIGKILL));
  helper->Wait();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (int g : groups) {
          if (!testing::ProcessesOfGroup(g).empty()) return false;
        }
        return true;
      },
      30s))
      << "a browser process outlived the service";
  expectNothingLeft(30s);
}

}  // namespace
}  // namespace pixtrand::cdp
