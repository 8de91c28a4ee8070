// Browsing contexts and page actions against the real Chromium, launched by
// the driver's own launcher, with pages served by the test on 127.0.0.1.
// After every test no browser process and no profile directory may remain.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"
#include "cdp/testing/page_server.h"

namespace pixtrand::cdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs browsing contexts and page actions against a browser started by the driver's launcher, and
// checks both their results and what is left afterwards. The fixture points TMPDIR at a fresh
// directory and creates one allocator; tests derive contexts from it with NewContext, and the
// first Run on such a context brings up the browser and its page. Ending goes from the inside out:
// child context, context, then allocator, which TearDown ends before it looks for leftover
// processes and profiles. Page counts come from the browser's own HTTP target list, independent of
// the driver's bookkeeping.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class RunE2E : public ::testing::Test {
 protected:
  // TMPDIR must be set before the first launch, because TearDown looks for leftover profiles in
  // this directory only. When the test is skipped, dir_ stays empty, which tells TearDown that
  // there is nothing to undo.
  void SetUp() override {
    if (testing::BrowserPath().empty()) GTEST_SKIP() << "no Chromium";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char dir[] = "/tmp/cdp-run-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    opts_ = DefaultLaunchOptions();
    opts_.push_back(ExecPath(testing::BrowserPath()));
    opts_.push_back(DisableGPU);
    opts_.push_back(Flag("disable-component-update", true));
    auto [actx, end] = NewExecAllocator(base::Context::Background(), opts_);
    actx_ = actx;
    endAlloc_ = end;
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // Also covers a test that left early through a failed assertion without calling its own end
    // operation: ending the allocator ends the contexts made from it.
    if (endAlloc_) endAlloc_();
    // Reap the killed helpers that came to us as subreaper (bounded).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A positive result means one child was reaped and the loop goes on at once; 0 means
      // children exist but none has exited yet; -1 means there are none.
      const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
      if (p < 0) break;  // no children left
      if (p == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(testing::ProcessesUsing(dir_).empty()) << "a browser process is left";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path());
    EXPECT_TRUE(left.empty()) << "a profile directory is left: " << (left.empty() ? "" : left[0]);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("TMPDIR");
  }

  // The browser's DevTools HTTP port, from its profile's DevToolsActivePort.
  static int devtoolsPort(const base::Context& ctx) {
    // The first line of DevToolsActivePort is the port number. If the file is missing or
    // unreadable, the result is 0.
    auto c = FromContext(ctx);
    std::ifstream in(c->Browser()->UserDataDir() + "/DevToolsActivePort");
    int port = 0;
    in >> port;
    return port;
  }
  // Counts by plain text search, so the needle must match the browser's JSON spacing exactly. An
  // empty answer is recorded as a failure but does not stop the test; the count is then 0.
  static int pageCount(const base::Context& ctx) {
    const auto list = testing::HTTPGet(devtoolsPort(ctx), "/json/list");
    if (list.empty()) ADD_FAILURE() << "no target list from port " << devtoolsPort(ctx);
    return countOf(list, "\"type\": \"page\"");
  }

  std::string dir_;
  std::vector<ExecAllocatorOption> opts_;
  base::Context actx_;
  std::function<void()> endAlloc_;
  testing::PageServer server_;
};

TEST_F(RunE2E, FirstRunAttachesToTheBlankPageAndChildOpensItsOwn) {
  auto [ctx, end] = NewContext(actx_);
  ASSERT_TRUE(cdp::Run(ctx));
  auto c = FromContext(ctx);
  ASSERT_TRUE(c->Browser() && c->Target());
  EXPECT_EQ(pageCount(ctx), 1);
  const int pid = c->Browser()->Process();
  EXPECT_GT(pid, 0);

  // Browser options belong to the context that starts the browser; a context derived from one that
  // already has a browser must refuse them.
  EXPECT_THROW((void)NewContext(ctx, {WithBrowserOption()}), std::logic_error);

  auto [child, endChild] = NewContext(ctx);
  ASSERT_TRUE(cdp::Run(child));
  EXPECT_NE(FromContext(child)->Target()->TargetID, c->Target()->TargetID);
  EXPECT_EQ(pageCount(ctx), 2);
  const auto started = std::chrono::steady_clock::now();
  endChild();
  // The page may leave the target list a little after endChild returns, so the count is polled for
  // up to a second.
  while (pageCount(ctx) != 1 && std::chrono::steady_clock::now() - started < 1s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pageCount(ctx), 1) << "the child's page is closed within 1 s";
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser stays";
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("1")));

  // Copied now because the context no longer gives access to its browser after end().
  const std::string profile = c->Browser()->UserDataDir();
  end();
  // Signal 0 only tests whether the pid exists. A zombie would still be found, so this also
  // requires that the browser has been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the browser is gone once the end operation returns";
  EXPECT_FALSE(fs::exists(profile));
}

// Once the end operations return, nothing of a browser remains in this
// process: no object, no thread, no descriptor.
TEST_F(RunE2E, EndReleasesEverything) {
  // Weak pointers observe the objects without keeping them alive; expired() turns true once the
  // last owner has let go.
  struct Left {
    std::weak_ptr<Context> context, child;
    std::weak_ptr<Browser> browser;
    std::weak_ptr<Target> target, childTarget;
    std::weak_ptr<Allocator> allocator;
  };
  // One full life with its own allocator: launch, navigate, open a child, then end child, context
  // and allocator in that order, checking at each step what is gone and what still works.
  auto cycle = [&]() -> Left {
    Left left;
    auto [actx, endAlloc] = NewExecAllocator(base::Context::Background(), opts_);
    left.allocator = FromContext(actx)->Allocator();
    auto [ctx, end] = NewContext(actx);
    auto [lctx, lcancel] = base::WithCancel(ctx);
    ListenTarget(lctx, [](const Incoming&) {});  // its scope carries the context
    if (auto st = cdp::Run(ctx, Navigate(server_.URL("/ok"))); !st) {
      ADD_FAILURE() << st.error().Message();
      return left;
    }
    auto [child, endChild] = NewContext(ctx);
    if (auto st = cdp::Run(child, Evaluate("1")); !st) ADD_FAILURE() << st.error().Message();
    left.context = FromContext(ctx);
    left.child = FromContext(child);
    left.browser = FromContext(ctx)->Browser();
    left.target = FromContext(ctx)->Target();
    left.childTarget = FromContext(child)->Target();

    endChild();
    EXPECT_TRUE(left.childTarget.expired()) << "the child's page goes with its end operation";
    EXPECT_FALSE(left.browser.expired()) << "the shared browser stays";
    EXPECT_TRUE(cdp::Run(ctx, Evaluate("2")));
    // The child's scope has ended, so the action must fail with the cancellation rather than open
    // a new page.
    auto after = cdp::Run(child, Evaluate("3"));
    EXPECT_FALSE(after);
    EXPECT_TRUE(!after && base::Is(after.error(), base::Canceled));

    end();
    EXPECT_TRUE(left.browser.expired() && left.target.expired()) << "released by the end operation";
    EXPECT_EQ(FromContext(ctx)->Browser(), nullptr);
    EXPECT_FALSE(cdp::Run(ctx, Evaluate("4"))) << "an ended scope allocates no new browser";
    endAlloc();
    return left;
  };

  (void)cycle();  // starts what lives for the whole process (the deadline timer)
  // Baselines are taken after the first cycle, so descriptors and threads that stay for the whole
  // process are not counted as leaks.
  const size_t fds = testing::EntriesOf("/proc/self/fd");
  const size_t threads = testing::EntriesOf("/proc/self/task");
  for (int i = 0; i < 3; ++i) {
    const Left left = cycle();
    // The context objects can only be checked here: inside the cycle, its local scopes still hold
    // them, as the FromContext(ctx) call after end() shows.
    EXPECT_TRUE(left.context.expired() && left.child.expired() && left.allocator.expired()) << "cycle " << i;
    EXPECT_TRUE(left.browser.expired() && left.target.expired() && left.childTarget.expired())
        << "cycle " << i;
  }
  EXPECT_EQ(testing::EntriesOf("/proc/self/fd"), fds) << "a descriptor is left open";
  EXPECT_EQ(testing::EntriesOf("/proc/self/task"), threads) << "a thread is left";

  // Without the context's end operation: the allocator's end ends the
  // context's scope with it, and dropping the scope frees the rest.
  Left left;
  {
    auto [actx, endAlloc] = NewExecAllocator(base::Context::Background(), opts_);
    left.allocator = FromContext(actx)->Allocator();
    auto [ctx, end] = NewContext(actx);
    ASSERT_TRUE(cdp::Run(ctx, Evaluate("1")));
    left.context = FromContext(ctx);
    left.browser = FromContext(ctx)->Browser();
    left.target = FromContext(ctx)->Target();
    endAlloc();
  }
  // No end operation of the context has waited for the release here, so the objects may go a
  // little later than the block; the test allows 5 s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto gone = [&] {
    return left.context.expired() && left.browser.expired() && left.target.expired() &&
           left.allocator.expired();
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "objects held only by their own tasks go when the scope ends";
}

TEST_F(RunE2E, NavigateOutcomes) {
  auto [ctx, end] = NewContext(actx_);
  // An HTTP error status still loads a document, so navigation succeeds for 404 and 500 too. Each
  // served page carries its own path in the element x, which proves that the right one is shown.
  for (const char* path : {"/ok", "/404", "/500"}) {
    auto st = cdp::Run(ctx, Navigate(server_.URL(path)));
    EXPECT_TRUE(st) << path << ": " << st.error().Message();
    std::string text;
    ASSERT_TRUE(cdp::Run(ctx, Evaluate("document.getElementById('x').textContent", &text)));
    EXPECT_EQ(text, path);
  }
  // The loop ended on /500, so this address differs only in its fragment and the browser stays in
  // the same document. Navigate must not wait for a new load here.
  auto frag = cdp::Run(ctx, Navigate(server_.URL("/500#part")));
  EXPECT_TRUE(frag) << frag.error().Message();
  std::string hash;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("location.hash", &hash)));
  EXPECT_EQ(hash, "#part");

  // An unreachable port: a listening socket closed at once leaves it free.
  int port = 0;
  {
    // The port in addr is zero, so the kernel assigns a free one at bind and getsockname reads it
    // back. After close nothing listens there and the connection is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::close(s);
  }
  auto bad = cdp::Run(ctx, Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("page load error ")) << bad.error().Message();

  // Only the derived scope times out; ctx keeps the browser until end().
  auto [short_, cancel] = base::WithTimeout(ctx, 500ms);
  auto hung = cdp::Run(short_, Navigate(server_.URL("/hang")));
  cancel();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), base::DeadlineExceeded)) << hung.error().Message();
  end();
}

TEST_F(RunE2E, EvaluateSlots) {
  auto [ctx, end] = NewContext(actx_);
  int64_t n = 0;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("6 * 7", &n)));
  EXPECT_EQ(n, 42);

  // A plain integer cannot hold undefined or null, so each gives its own error. An optional takes
  // both as empty; it is set to 1 before each call so that the reset is visible.
  auto u = cdp::Run(ctx, Evaluate("undefined", &n));
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrUndefinedValue));
  auto nu = cdp::Run(ctx, Evaluate("null", &n));
  ASSERT_FALSE(nu);
  EXPECT_TRUE(base::Is(nu.error(), ErrNullValue));
  std::optional<int64_t> opt = 1;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("undefined", &opt)));
  EXPECT_FALSE(opt);
  opt = 1;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("null", &opt)));
  EXPECT_FALSE(opt);
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("undefined")));

  json::RawMessage raw;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("({a: [1, 2]})", &raw)));
  EXPECT_EQ(raw.text(), R"({"a":[1,2]})");
  runtime::RemoteObject obj;
  // A RemoteObject slot receives a handle to the object in the page instead of its JSON value,
  // hence the object id.
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("document.body", &obj)));
  EXPECT_FALSE(obj.objectId.empty());

  auto thrown = cdp::Run(ctx, Evaluate("1;\n  throw new Error('boom')", &n));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "exception \"Uncaught\" (1:2): Error: boom\n    at <anonymous>:2:9");
  end();
}

TEST_F(RunE2E, WaitReadyAndViewport) {
  auto [ctx, end] = NewContext(actx_);
  ASSERT_TRUE(cdp::Run(ctx));  // the browser lives as long as this scope
  // The 10 s run from here and also cover the navigation below, although that uses ctx itself.
  auto [limited, cancel] = base::WithTimeout(ctx, 10s);
  auto st = cdp::Run(limited, WaitReady("body", ByQuery));
  EXPECT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(cdp::Run(ctx, Navigate(server_.URL("/ok"))));
  st = cdp::Run(limited, Query("#x", ByQuery), Query("p"));
  EXPECT_TRUE(st) << st.error().Message();
  cancel();

  st = cdp::Run(ctx, EmulateViewport(640, 480, EmulatePortrait));
  ASSERT_TRUE(st) << st.error().Message();
  int64_t w = 0, h = 0;
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("window.innerWidth", &w), Evaluate("window.innerHeight", &h)));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // Actions of one Run execute in order, so the width is read after the new viewport has been
  // applied.
  ASSERT_TRUE(cdp::Run(ctx, EmulateViewport(1000, 700, EmulateLandscape), Evaluate("window.innerWidth", &w)));
  EXPECT_EQ(w, 1000);
  end();
}

TEST_F(RunE2E, ListenerSeesTheNewTargetsEvents) {
  auto [ctx, end] = NewContext(actx_);
  std::atomic<int> events{0};
  auto [lctx, lcancel] = base::WithCancel(ctx);
  // Registered before the first Run, when the context has no page yet; the listener must still
  // receive the events of the page created later.
  ListenTarget(lctx, [&](const Incoming& in) {
    if (in.event) ++events;
  });
  ASSERT_TRUE(cdp::Run(ctx, Navigate(server_.URL("/ok"))));
  EXPECT_GT(events.load(), 0);
  lcancel();
  ASSERT_TRUE(cdp::Run(ctx, Evaluate("1")));  // one dispatch drops the listener
  // The count is taken only after that extra Run, so events that arrive before the listener is
  // dropped cannot spoil the comparison. The next navigation causes events again, and none may be
  // counted.
  const int seen = events.load();
  ASSERT_TRUE(cdp::Run(ctx, Navigate(server_.URL("/404"))));
  EXPECT_EQ(events.load(), seen);
  end();
}

}  // namespace
}  // namespace pixtrand::cdp
