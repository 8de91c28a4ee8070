// Browsers started with the render's launch options, directly and through
// the program's sandbox, against the real Chromium. The namespaced launches
// run the pixtrand binary built beside this test in place of /proc/self/exe
// (this test is not pixtrand). The test is the subreaper of everything it
// starts, so a process left behind by a launch stays visible to it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"
#include "cdp/testing/page_server.h"
#include "config/test_support.h"
#include "service/launch_options.h"

namespace pixtrand::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : all) c = c == '\0' ? ' ' : c;
  return all;
}

// The nice value of each process of the tree below pid (pid included), from
// the process file system.
std::vector<int> treeNice(pid_t pid) {
  std::map<pid_t, std::pair<pid_t, int>> procs;  // pid: parent, nice
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, ..., nice as the 17th field.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; fields.size() < 17 && rest >> f;) fields.push_back(f);
    if (fields.size() < 17) continue;
    procs[std::stoi(name)] = {std::stoi(fields[1]), std::stoi(fields[16])};
  }
  std::vector<int> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (auto it = procs.find(p); it != procs.end()) out.push_back(it->second.second);
    for (const auto& [child, info] : procs) {
      if (info.first == p) todo.push_back(child);
    }
  }
  return out;
}

class LaunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (cdp::testing::BrowserPath().empty()) GTEST_SKIP() << "no Chromium";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Render directories, sandbox roots and anything else a launch leaves
    // in the temporary location go here.
    char dir[] = "/tmp/service-launch-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmp_ = dir;
    env_.Set("TMPDIR", tmp_);
    // The service itself runs in another zone than the browser gets.
    env_.Set("TZ", "America/New_York");
  }

  void TearDown() override {
    if (tmp_.empty()) return;
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  config::BrowserConfig browserConfig(bool namespaced) const {
    config::BrowserConfig cfg;
    cfg.Path = cdp::testing::BrowserPath();
    cfg.Namespaced = namespaced;
    cfg.TimeZone = config::LoadTimeZone("Asia/Tokyo").value();
    cfg.MinWidth = 1100;
    cfg.MinHeight = 600;
    cfg.Flags = {"disable-component-update"};
    cfg.Nice = kNice;
    return cfg;
  }

  // The launch options, with the pixtrand binary in place of /proc/self/exe.
  std::vector<cdp::ExecAllocatorOption> options(const base::Context& ctx, const base::TempDir& dir,
                                                const config::BrowserConfig& cfg) const {
    auto opts = createAllocatorOptions(ctx, dir.path(), cfg);
    EXPECT_TRUE(opts);
    if (cfg.Namespaced) opts->push_back(cdp::ExecPath(PIXTRAND_PROGRAM));
    return *opts;
  }

  // Reaps every process handed to us; true once none is left.
  static bool noProcessLeft(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const pid_t p = ::waitpid(-1, nullptr, WNOHANG);
      if (p < 0 && errno == ECHILD) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (p == 0) std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename());
    return left;
  }

  void launchAndAskZone(bool namespaced) {
    const config::BrowserConfig cfg = browserConfig(namespaced);
    auto dir = base::TempDir::Make("pixtrand-render-");
    ASSERT_TRUE(dir) << dir.error().Message();
    auto [actx, end_alloc] = cdp::NewExecAllocator(base::Context::Background(), options({}, *dir, cfg));
    auto [ctx, end] = cdp::NewContext(actx);
    std::string zone;
    int64_t offset = 0, width = 0, height = 0;
    auto st =
        cdp::Run(ctx, cdp::Evaluate("Intl.DateTimeFormat().resolvedOptions().timeZone", &zone),
                 cdp::Evaluate("new Date(Date.UTC(2024, 0, 1)).getTimezoneOffset()", &offset),
                 cdp::Evaluate("window.outerWidth", &width), cdp::Evaluate("window.outerHeight", &height));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(zone, "Asia/Tokyo");
    EXPECT_EQ(offset, -540);
    EXPECT_EQ(width, 1100);
    EXPECT_EQ(height, 600);

    const pid_t pid = cdp::FromContext(ctx)->Browser()->Process();
    const std::string started = cmdline(pid);
    // The browser and every process it started (the sandbox's included) run
    // at the lower priority.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const std::vector<int> nice = treeNice(pid);
    EXPECT_GE(nice.size(), 3u) << "the browser with its helpers";
    EXPECT_EQ(nice, std::vector<int>(nice.size(), std::min(own + kNice, 19)));
    if (namespaced) {
      EXPECT_NE(
          started.find(" _internal_sandbox bootstrap --tmp " + dir->path() + " --cwd /tmp --trace  -- "),
          std::string::npos)
          << started;
    } else {
      EXPECT_EQ(started.find("_internal_sandbox"), std::string::npos) << started;
    }
    // The profile lives in the render's directory (mounted at /tmp inside
    // the sandbox), which goes with the browser.
    EXPECT_TRUE(fs::exists(dir->path() + "/Default")) << dir->path();
    end();
    end_alloc();
    EXPECT_FALSE(fs::exists(dir->path()));
  }

  static constexpr int kNice = 7;
  config::testing::ScopedEnv env_;
  std::string tmp_;
};

TEST_F(LaunchE2E, DirectLaunchGetsTheZone) {
  launchAndAskZone(false);
  EXPECT_TRUE(noProcessLeft());
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(LaunchE2E, NamespacedLaunchGetsTheZone) {
  launchAndAskZone(true);
  EXPECT_TRUE(noProcessLeft());
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

// The sandbox roots in the host's /tmp (where bootstrap makes them for a
// browser launched by the service).
std::set<std::string> sandboxRoots() {
  std::set<std::string> roots;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    if (e.path().filename().string().starts_with("pixtrand-sandbox-")) roots.insert(e.path());
  }
  return roots;
}

// Renders end at any moment: before the browser has started, while it
// starts, or after it has answered. Each time the render's scope ends, the
// driver is ended, and nothing may remain: no process, no sandbox root, no
// file in the temporary location.
TEST_F(LaunchE2E, NamespacedLaunchesEndedAtRandomPointsLeaveNothing) {
  const std::set<std::string> roots_before = sandboxRoots();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("launch " + std::to_string(i) + " ended after " + std::to_string(delay) + "ms");
    {
      auto dir = base::TempDir::Make("pixtrand-render-");
      ASSERT_TRUE(dir) << dir.error().Message();
      auto render = base::WithCancel(base::Context::Background());
      auto [actx, end_alloc] = cdp::NewExecAllocator(render.ctx, options({}, *dir, browserConfig(true)));
      auto [ctx, end] = cdp::NewContext(actx);
      base::Status result = base::Ok();
      std::jthread task([&, ctx = ctx] { result = cdp::Run(ctx, cdp::Evaluate("1")); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      render.cancel();
      task.join();
      if (result) ++answered;
      end();
      end_alloc();
    }
    ASSERT_TRUE(noProcessLeft()) << "a process is left";
    ASSERT_EQ(leftInTmp(), std::vector<std::string>{});
  }
  // Roots made by other programs on this machine come and go; ours must
  // all be gone.
  std::set<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    left.clear();
    for (const auto& root : sandboxRoots()) {
      if (!roots_before.contains(root)) left.insert(root);
    }
  } while (!left.empty() && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(50ms), true));
  EXPECT_EQ(left, std::set<std::string>{}) << "sandbox roots left behind";
  RecordProperty("answered", answered);
}

}  // namespace
}  // namespace pixtrand::service
