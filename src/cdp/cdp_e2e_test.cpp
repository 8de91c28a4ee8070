// The driver against the real Chromium: connect, run browser-level
// commands, attach to the blank page, receive its events and mirror its
// document. The browser runs in its own process group with a fresh profile;
// on every way out of a test the group is killed, every process reaped and
// the profile removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cdp/browser.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/proto/target.h"
#include "cdp/target.h"
#include "cdp/testing/log_sink.h"
#include "cdp/testing/page_server.h"
#include "cdp/testing/target_peer.h"

// Starts a real headless Chromium, talks to it over its DevTools WebSocket and compares what the
// driver reports with the page. The Chromium class spawns the browser, reads the address from its
// output and tears down its process tree. The test connects a Browser to that address, finds the
// blank page through target events, attaches a Target to it, then checks its frame, execution
// context and mirrored nodes. Listeners fill shared variables under one mutex while the test body
// polls them. Each listener must be added before the commands that trigger its events.
extern char** environ;

namespace pixtrand::cdp {
namespace {

using testing::BrowserPath;
using testing::Eventually;
using testing::LogSink;

// Our own children (orphaned descendants come to us: we are a subreaper).
std::vector<pid_t> children() {
  // Compares the PPid line of every numeric /proc entry with our pid. A process whose status file
  // can no longer be opened gives no line and is left out; a zombie not yet reaped still counts as
  // a child.
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (base::TrimSpace(line.substr(5)) == me) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// A Chromium started for one test. The destructor kills and reaps it and
// everything it started, and removes its profile directory.
class Chromium {
 public:
  Chromium() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char dir[] = "/tmp/cdp-e2e-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    profile_ = dir;

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the browser; the copies that adddup2 puts on
    // descriptors 1 and 2 stay open there. The parent closes its write end after the spawn, or
    // read() would never report end of file once the browser is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child lead a new group whose id is its own pid, so the destructor can
    // signal the whole group through -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    // Port 0 lets the browser choose a free port, which is why the address has to be read from its
    // output. argv below points into these strings, so they must stay unchanged until the spawn
    // returns.
    std::vector<std::string> args = {BrowserPath(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_,
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("failed to start " + args[0]);
    }
  }

  ~Chromium() {
    // The guard matters: with pid_ at -1 the two calls would become kill(1) and kill(-1), and the
    // latter signals every process we may signal.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Reap whatever the browser left behind, bounded in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round reaps what has exited, then kills what is still our child. Killing a parent hands
    // its children to us as subreaper, so a deep tree needs several rounds; the loop ends when
    // none is left or the deadline passes.
    for (;;) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      const auto left = children();
      if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
      for (pid_t p : left) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (out_ >= 0) ::close(out_);
    // The profile goes last, when no browser process should still be writing to it. The error_code
    // overload reports failures without throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  // The DevTools address from the line "DevTools listening on ws://...".
  std::string WaitForAddress(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buf;
    const std::string marker = "DevTools listening on ";
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      // Waking at least every 100 ms lets the loop notice the deadline while the browser is
      // silent.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos = 0;
      // A read can end in the middle of a line, so only text up to a newline is examined and the
      // rest waits in buf for the next chunk. Whole lines before the address go to output_ for the
      // failure message; end of file or a timeout gives an empty string.
      while ((pos = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        if (line.rfind(marker, 0) == 0) return std::string(base::TrimSpace(line.substr(marker.size())));
        output_ += line + "\n";
      }
    }
    return "";
  }
  const std::string& output() const { return output_; }
  const std::string& profile() const { return profile_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string profile_;
  std::string output_;
};

TEST(ChromiumTest, AttachesToTheBlankPageAndMirrorsItsDocument) {
  if (BrowserPath().empty()) GTEST_SKIP() << "no Chromium installed";
  // Lives outside the block so that the path can still be checked after the Chromium object is
  // destroyed.
  std::string profile;
  {
    Chromium chromium;
    profile = chromium.profile();
    const std::string address = chromium.WaitForAddress();
    ASSERT_FALSE(address.empty()) << chromium.output();
    ASSERT_TRUE(address.starts_with("ws://127.0.0.1:")) << address;

    auto scope = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    LogSink errs;
    auto b = Browser::NewBrowser(scope.ctx, address, {WithBrowserErrorf(errs.Func())});
    ASSERT_TRUE(b) << b.error().Message();
    std::shared_ptr<Browser> browser = *b;

    // Discover the blank page through browser-level events.
    std::mutex mu;
    std::string pageId;
    auto discover = base::WithCancel(scope.ctx);
    // Added before discovery is switched on, because the browser announces targets that already
    // exist as soon as it is. The first page seen wins.
    browser->AddListener(discover.ctx, [&](const Incoming& in) {
      const target::TargetInfo* info = nullptr;
      if (const auto* e = in.As<target::EventTargetCreated>()) info = &e->targetInfo;
      if (const auto* e = in.As<target::EventTargetInfoChanged>()) info = &e->targetInfo;
      if (info && info->type == "page") {
        std::lock_guard lock(mu);
        if (pageId.empty()) pageId = info->targetId;
      }
    });
    ASSERT_TRUE(Execute(scope.ctx, *browser, target::SetDiscoverTargetsParams{.discover = true}));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !pageId.empty();
    }));
    // pageId no longer changes from here on, since the listener fills it only while empty; that is
    // why it is read without the lock below.
    discover.cancel();

    auto attached =
        Execute(scope.ctx, *browser, target::AttachToTargetParams{.targetId = pageId, .flatten = true});
    ASSERT_TRUE(attached) << attached.error().Message();
    ASSERT_FALSE(attached->sessionId.empty());
    auto t = browser->newExecutorForTarget(scope.ctx, pageId, attached->sessionId);
    ASSERT_TRUE(t) << t.error().Message();
    std::shared_ptr<Target> page = *t;

    std::vector<std::string> methods;
    // Recording starts before the enable commands: Runtime.enable reports existing execution
    // contexts at once, and the check for that event further down relies on it.
    page->AddListener(scope.ctx, [&](const Incoming& in) {
      if (!in.event) return;
      std::lock_guard lock(mu);
      methods.emplace_back(in.event->Method());
    });
    page->run(scope.ctx);

    ASSERT_TRUE(Execute(scope.ctx, *page, runtime::EnableParams{}));
    ASSERT_TRUE(Execute(scope.ctx, *page, page::EnableParams{}));
    ASSERT_TRUE(Execute(scope.ctx, *page, dom::EnableParams{}));
    ASSERT_TRUE(Execute(scope.ctx, *page, page::SetLifecycleEventsEnabledParams{.enabled = true}));
    auto tree = Execute(scope.ctx, *page, page::GetFrameTreeParams{});
    ASSERT_TRUE(tree) << tree.error().Message();
    ASSERT_TRUE(tree->frameTree && tree->frameTree->frame);
    page->SetCurrentFrame(tree->frameTree->frame);
    EXPECT_EQ(page->CurrentFrameID(), pageId);  // the top frame's id is the page's target id

    // Its events arrive: the execution context of the blank page.
    ASSERT_TRUE(Eventually([&] { return TargetTestPeer::ExecutionContextFor(*page, pageId).has_value(); }));
    {
      std::lock_guard lock(mu);
      EXPECT_NE(std::find(methods.begin(), methods.end(), "Runtime.executionContextCreated"), methods.end());
    }

    auto eval =
        Execute(scope.ctx, *page, runtime::EvaluateParams{.expression = "6*7", .returnByValue = true});
    ASSERT_TRUE(eval) << eval.error().Message();
    EXPECT_EQ(eval->result.value.text(), "42");
    // Puts the span five levels below the document (html, body, div, p, span), deeper than the
    // refresh fetches by itself. It has to run before documentUpdated so that the refreshed
    // document already contains it.
    auto fill =
        Execute(scope.ctx, *page,
                runtime::EvaluateParams{
                    .expression = "document.body.innerHTML = '<div><p><span id=deep>x</span></p></div>'"});
    ASSERT_TRUE(fill) << fill.error().Message();

    // The document: the refresh fetches the root (and the first levels), and
    // asking for a deeper element makes the browser send the nodes on the
    // way to it ("DOM.setChildNodes"), which fill the mirror.
    page->documentUpdated(scope.ctx);
    auto state = page->ensureFrame();
    ASSERT_TRUE(state);
    auto body = Execute(scope.ctx, *page,
                        dom::QuerySelectorParams{.nodeId = state->root->nodeId, .selector = "#deep"});
    ASSERT_TRUE(body) << body.error().Message();
    // DOM.querySelector answers with node id 0 when nothing matches.
    ASSERT_NE(body->nodeId, 0);
    // The reply carries only an id; the node itself reaches the mirror through events, so the test
    // polls under the frame's lock.
    ASSERT_TRUE(Eventually([&] {
      std::shared_lock lock(state->frame->mu);
      return state->frame->Nodes.contains(body->nodeId);
    }));
    {
      std::lock_guard lock(mu);
      EXPECT_NE(std::find(methods.begin(), methods.end(), "DOM.setChildNodes"), methods.end());
    }
    {
      std::shared_lock lock(state->frame->mu);
      EXPECT_EQ(state->frame->Nodes.at(body->nodeId)->nodeName, "SPAN");
    }
    EXPECT_TRUE(errs.Lines().empty()) << errs.Lines().front();

    // The scope ends before the browser is killed. Chromium is declared first in this block and is
    // therefore destroyed last, after the driver's objects.
    scope.cancel();
    page.reset();
    browser.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(children().empty());
}

}  // namespace
}  // namespace pixtrand::cdp
