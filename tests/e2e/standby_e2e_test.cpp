// Standby browsers through the real server binary with the real Chromium:
// a render takes the browser started ahead of it and never sees what an
// earlier render's page left (cookies, local storage, Cache Storage, HTTP
// cache, service worker); a burst runs no more browsers than renders
// admitted plus the standby ones and ends where it began; shut-down ends the
// standby browsers first; SIGKILL of the server leaves nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "fixture_server.h"
#include "process.h"
#include "render_server.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using base::testing::Eventually;

// Whether pid is a process that runs (not a zombie).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class StandbyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestBrowserPath().empty()) GTEST_SKIP() << "no Chromium";
  }

  // The server is idle with its one standby browser started: returns its
  // process id.
  static pid_t idle(RenderServer& s) {
    pid_t standby = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          const std::set<pid_t> b = browsers(s.server->proc->pid());
          if (b.size() != 1 || s.Metric("browser_instances_standby") != 1 ||
              s.Metric("browser_instances_active") != 0 || s.Metric("http_requests_in_flight") != 0) {
            return false;
          }
          standby = *b.begin();
          return true;
        },
        30s))
        << s.server->proc->Output();
    return standby;
  }

  std::string page(std::string_view target) const { return QueryEscape(pages.URL(target)); }

  fixtures::FixtureServer pages;
};

// Each render takes the browser that waited for it (it is gone with the
// render, a new one waits), and the second render's page finds nothing of
// what the first one's set.
TEST_F(StandbyE2E, ARenderNeverSeesWhatAnEarlierOneLeft) {
  RenderServer s({"--browser.standby=1"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  struct Step {
    const char* mode;
    const char* shows;
  };
  for (const Step step : {Step{"set", "set"}, Step{"read", "nothing seen"}}) {
    SCOPED_TRACE(step.mode);
    const pid_t standby = idle(s);
    const auto reply =
        s.Get("/render?pdf.format=a4&url=" + page(std::string("/isolation.html?mode=") + step.mode));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), 200) << reply->body();
    EXPECT_EQ(PDFText(reply->body()).substr(0, std::string(step.shows).size() + 1),
              std::string(step.shows) + "\n")
        << PDFText(reply->body());
    // The render took the standby browser: it went with the render.
    EXPECT_TRUE(Eventually([&] { return !alive(standby); }, 15s));
  }
  // Both pages fetched the cacheable asset: the second browser had no cache
  // of the first.
  int fetched = 0;
  for (const auto& r : pages.Requests()) fetched += r.target == "/asset?type=json&max_age=3600";
  EXPECT_EQ(fetched, 2);
  idle(s);
}

// A CSV export takes the standby browser too, and downloads into its
// directory.
TEST_F(StandbyE2E, ACSVExportTakesTheStandbyBrowser) {
  RenderServer s({"--browser.standby=1"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  const pid_t standby = idle(s);
  const auto reply = s.Get("/render/csv?url=" + page("/csv.html"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result_int(), 200) << reply->body();
  EXPECT_EQ(reply->body(), fixtures::CSVBody(64));
  EXPECT_TRUE(Eventually([&] { return !alive(standby); }, 15s));
  idle(s);
}

// A burst of 20 renders with at most 2 at once and one standby browser: at
// no moment more than 3 browsers run, every answer is 200 or 429, and the
// server ends where it began: one standby browser and nothing else.
TEST_F(StandbyE2E, ABurstRunsNoMoreBrowsersThanItsRendersAndTheStandby) {
  RenderServer s({"--browser.standby=1", "--rate-limit.min-limit=0", "--rate-limit.max-limit=2"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  idle(s);
  constexpr int kRequests = 20;
  std::atomic<bool> done = false;
  std::atomic<size_t> most = 0;
  std::jthread watch([&] {
    while (!done) {
      most = std::max(most.load(), browsers(s.server->proc->pid()).size());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<int> status(kRequests, 0);
  {
    std::barrier start(kRequests);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        RawConn conn(static_cast<uint16_t>(s.server->port), 120s);
        start.arrive_and_wait();
        const auto reply = conn.Get("/render?encoding=png&height=500&url=" + page("/busy.html?ms=1500"),
                                    {{"X-Auth-Token", kToken}});
        status[i] = reply ? reply->result_int() : 0;
      });
    }
  }
  done = true;
  watch.join();
  const int ok = static_cast<int>(std::count(status.begin(), status.end(), 200));
  const int refused = static_cast<int>(std::count(status.begin(), status.end(), 429));
  EXPECT_EQ(ok + refused, kRequests);
  EXPECT_GE(ok, 2);
  EXPECT_LE(most.load(), 3u) << "browsers at once";
  EXPECT_GE(most.load(), 2u);
  idle(s);
  EXPECT_TRUE(Eventually(
      [&] { return s.Metric("http_rate_limiter_requests_total", {"result=\"accepted\""}) == ok; }));
}

// SIGTERM while a render runs: the standby browser ends at once, the render
// is answered (it ends with the run, as every request does), and the server
// leaves nothing when it exits. The render's page waits at a gate that never
// opens, so it still runs however long the next standby browser takes to
// start.
TEST_F(StandbyE2E, ShutDownEndsTheStandbyBrowsersFirst) {
  RenderServer s({"--browser.standby=1"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  const pid_t first = idle(s);
  int status = 0;
  std::jthread client([&] {
    const auto reply = s.Get("/render?encoding=png&height=500&url=" + page("/busy.html?gate=never"));
    status = reply ? reply->result_int() : 0;
  });
  // The render runs in the first browser; the second waits.
  pid_t second = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const std::set<pid_t> b = browsers(s.server->proc->pid());
        if (b.size() != 2 || !b.contains(first) || s.Metric("browser_instances_standby") != 1) return false;
        second = *b.begin() == first ? *b.rbegin() : *b.begin();
        return true;
      },
      30s));
  s.server->proc->Signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !alive(second); }, 3s)) << "the standby browser outlived the signal";
  client.join();
  EXPECT_NE(status, 0) << "the render was not answered";
  EXPECT_EQ(s.server->proc->Wait(20s), 0) << s.server->proc->Output();
  EXPECT_TRUE(emptyDir(s.tmp.path()));
}

// SIGKILL of the server, idle with two standby browsers or in the middle of
// renders: every process it started ends and every directory goes (the
// browsers' guards).
TEST_F(StandbyE2E, SigkillLeavesNothing) {
  for (const bool rendering : {false, true}) {
    SCOPED_TRACE(rendering ? "while rendering" : "idle");
    RenderServer s({"--browser.standby=2"});
    ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
    ASSERT_TRUE(Eventually([&] { return browsers(s.server->proc->pid()).size() == 2; }, 30s));
    std::jthread client;
    if (rendering) {
      client = std::jthread([&] {
        (void)s.Get("/render?encoding=png&height=500&url=" + page("/busy.html?ms=10000"), {}, 30s);
      });
      ASSERT_TRUE(Eventually([&] { return s.Metric("browser_instances_active") == 1; }, 30s));
    }
    const std::set<pid_t> started = descendants(s.server->proc->pid());
    ASSERT_FALSE(started.empty());
    s.server->proc->Signal(SIGKILL);
    EXPECT_TRUE(Eventually([&] { return std::none_of(started.begin(), started.end(), alive); }, 20s))
        << "a process of the server outlived it";
    EXPECT_TRUE(Eventually([&] { return emptyDir(s.tmp.path()); }, 20s)) << "a directory outlived the server";
  }
}

// Standby off: no browser runs while the server is idle, before or after a
// render.
TEST_F(StandbyE2E, OffMeansNoBrowserWhileIdle) {
  RenderServer s({"--browser.standby=0"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  EXPECT_EQ(s.Metric("browser_instances_standby"), 0);
  EXPECT_TRUE(browsers(s.server->proc->pid()).empty());
  const auto reply = s.Get("/render?encoding=png&height=500&url=" + page("/static.html"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
  EXPECT_TRUE(Eventually([&] { return s.Clean(); }, 20s)) << s.server->proc->Output();
  EXPECT_EQ(s.Metric("browser_instances_standby"), 0);
}

}  // namespace
}  // namespace pixtrand::e2e
