// The tasks that work for a render beside its actions: the continuations of
// paused requests, the render's fault report, the headers carrier.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "cdp/command.h"
#include "cdp/errors.h"
#include "cdp/message.h"
#include "cdp/proto/event.h"
#include "cdp/target.h"
#include "service/continuation_pool.h"
#include "service/network_events.h"
#include "service/render_fault.h"
#include "traces/testing/captured_log.h"

namespace pixtrand::service {

// The pool's thread count, which tests read.
struct ContinuationPoolTestPeer {
  static size_t Workers(const ContinuationPool& pool) { return pool.workers(); }
  // Threads waiting for a job now.
  static size_t Idle(const ContinuationPool& pool) {
    // The peer takes the pool's own mutex, since the pool's threads can change idle_ while a test
    // polls it.
    std::lock_guard lock(pool.mu_);
    return pool.idle_;
  }
};

namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  // Counts the caller in before blocking, so WaitForWaiting sees a job that has arrived even if it
  // is about to be let through. Once the gate is open, a later caller passes without blocking.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // One condition variable serves both the jobs and the test, so this has to be notify_all:
    // notify_one could wake another blocked job and leave WaitForWaiting asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once n callers have arrived; false after 10 seconds with fewer, so a pool that starts too
  // few threads fails the test instead of hanging it.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts arrivals and is not lowered when a job leaves the gate.
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ContinuationPool, ThreadsAreBoundedAndStartOnlyWhenNeeded) {
  ContinuationPool pool(base::Context::Background(), nullptr);
  EXPECT_EQ(ContinuationPoolTestPeer::Workers(pool), 0u);
  Gate gate;
  std::atomic<int> done = 0;
  for (int i = 0; i < 2000; ++i) {
    // Each Post must be accepted while the gate is shut, so the test needs a pool whose queue and
    // threads together take 2000 jobs.
    ASSERT_TRUE(pool.Post([&](const base::Context&) {
      gate.Wait();
      ++done;
    }));
  }
  // A job at the gate occupies its thread, so kMaxWorkers arrivals mean that many threads are
  // running. The count checked next shows that the jobs still queued started no further thread.
  ASSERT_TRUE(gate.WaitForWaiting(static_cast<int>(ContinuationPool::kMaxWorkers)));
  EXPECT_EQ(ContinuationPoolTestPeer::Workers(pool), ContinuationPool::kMaxWorkers);
  gate.Open();
  // Every job runs, on the same few threads.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (done.load() < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The loop above ends at 2000 or after 30 seconds, so a stalled pool shows up here as a smaller
  // count.
  EXPECT_EQ(done.load(), 2000);
  EXPECT_EQ(ContinuationPoolTestPeer::Workers(pool), ContinuationPool::kMaxWorkers);
}

TEST(ContinuationPool, StopEndsRunningJobsAndDropsTheRest) {
  auto pool = std::make_unique<ContinuationPool>(base::Context::Background(), nullptr);
  std::atomic<int> started = 0, ended = 0;
  // No started job finishes by itself, so each thread keeps its first job until Stop. The 100 jobs
  // must outnumber kMaxWorkers, or none would be left in the queue to drop.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool->Post([&](const base::Context& ctx) {
      ++started;
      ctx.Wait();  // a round trip that only the pool's end ends
      ++ended;
    }));
  }
  while (started.load() < static_cast<int>(ContinuationPool::kMaxWorkers)) std::this_thread::sleep_for(1ms);
  pool->Stop();
  // Every thread has finished when Stop returns: no job runs any more.
  EXPECT_EQ(started.load(), ended.load());
  // Jobs still queued at Stop were dropped without being run.
  EXPECT_LT(started.load(), 100);
  EXPECT_FALSE(pool->Post([](const base::Context&) {}));
}

TEST(ContinuationPool, RefusesBeyondItsBoundAndEndsWithItsParentScope) {
  auto parent = base::WithCancel(base::Context::Background());
  ContinuationPool pool(parent.ctx, nullptr);
  Gate gate;
  size_t accepted = 0;
  // Posts until the pool refuses. No job can finish while the gate is shut, so accepted is the
  // queued jobs plus those the threads have already taken. How many were taken by then depends on
  // timing, hence a range and not one number below.
  while (pool.Post([&](const base::Context& ctx) {
    gate.Wait();
    ctx.Wait();  // ends only because the parent scope ends
  })) {
    ++accepted;
  }
  EXPECT_GE(accepted, ContinuationPool::kMaxQueued);
  EXPECT_LE(accepted, ContinuationPool::kMaxQueued + ContinuationPool::kMaxWorkers);
  parent.cancel();
  // The gate must open before Stop: Gate::Wait does not watch the context, so a job held there
  // would keep its thread from finishing and Stop from returning.
  gate.Open();
  pool.Stop();
}

TEST(ContinuationPool, AJobThatThrowsIsToldAndDoesNotEndItsThread) {
  std::mutex mu;
  std::vector<std::string> failures;
  // The callback runs on a pool thread while the test polls failures, so both sides take mu.
  ContinuationPool pool(base::Context::Background(), [&](std::string_view what) {
    std::lock_guard lock(mu);
    failures.emplace_back(what);
  });
  const auto told = [&] {
    std::lock_guard lock(mu);
    return !failures.empty();
  };
  std::thread::id threw;
  ASSERT_TRUE(pool.Post([&](const base::Context&) {
    // A plain variable is enough: it is written before the throw, and the test reads it after
    // seeing the failure under mu.
    threw = std::this_thread::get_id();
    throw std::runtime_error("boom");
  }));
  // The failure is told and the thread that ran the job waits for the next.
  ASSERT_TRUE(base::testing::Eventually([&] { return told() && ContinuationPoolTestPeer::Idle(pool) == 1; }));
  EXPECT_EQ(ContinuationPoolTestPeer::Workers(pool), 1u);
  std::atomic<int> ran = 0;
  std::thread::id ranOn;
  // Posted only after the first thread is idle again. Posted sooner, the job might find no waiting
  // thread and be given a new one, and the comparison of thread ids would fail.
  ASSERT_TRUE(pool.Post([&](const base::Context&) {
    // Set before ran is raised, because the test reads ranOn as soon as it sees ran at 1.
    ranOn = std::this_thread::get_id();
    ++ran;
  }));
  ASSERT_TRUE(base::testing::Eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(ranOn, threw) << "the thread whose job threw took the next one";
  EXPECT_EQ(ContinuationPoolTestPeer::Workers(pool), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, std::vector<std::string>{"boom"});
}

TEST(RenderFault, AnEscapingExceptionIsLoggedAndEndsOnlyItsRender) {
  traces::testing::CapturedLog log;
  auto render = base::WithCancel(base::Context::Background());
  auto other = base::WithCancel(base::Context::Background());
  // The fault holds the cancel function of render alone, so a report cannot reach the scope of
  // other.
  auto fault = std::make_shared<RenderFault>(render.cancel);

  guardRenderTask(fault.get(), "network event listener", base::log::Default(), [] {});
  EXPECT_FALSE(render.ctx.Done());
  EXPECT_FALSE(fault->Err());

  guardRenderTask(fault.get(), "network event listener", base::log::Default(),
                  [] { throw std::out_of_range("no such request"); });
  EXPECT_TRUE(render.ctx.Done());
  EXPECT_FALSE(other.ctx.Done());
  ASSERT_TRUE(fault->Err());
  // The text is the task's name, then ": unexpected failure: ", then the exception's what().
  EXPECT_EQ(fault->Err().Message(), "network event listener: unexpected failure: no such request");
  const auto lines = log.Lines("unexpected failure in render task");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no such request"), std::string::npos) << lines[0];

  // The first report is the render's error; anything thrown is caught.
  guardRenderTask(fault.get(), "memory sampling", base::log::Default(), [] { throw 42; });
  // Report keeps an error already stored, so the second failure is logged but does not replace the
  // first.
  EXPECT_EQ(fault->Err().Message(), "network event listener: unexpected failure: no such request");
  // Without a render to fail, it is only logged.
  guardRenderTask(nullptr, "memory sampling", base::log::Default(), [] { throw 42; });
  // Both throws of 42 are counted: reportTaskException logs before it looks at the fault, whether
  // that is null or already holds an error.
  EXPECT_EQ(log.Lines("unknown exception").size(), 2u);
}

// A page target whose answers the test scripts: each command fails with
// the error given for its method (none: it succeeds), and is recorded.
class scriptedPage final : public cdp::Executor {
 public:
  explicit scriptedPage(std::map<std::string, base::Error, std::less<>> failures)
      : failures_(std::move(failures)) {}
  // Records the command as "method json" before looking up its failure, so commands that fail
  // appear in Sent() too. Parameters that cannot be encoded return their error and are not
  // recorded.
  base::Status Execute(const base::Context&, std::string_view method, cdp::ParamsRef params,
                       cdp::ResultRef) override {
    std::string json;
    if (auto st = params.EncodeTo(json); !st) return st;
    std::lock_guard lock(mu_);
    sent_.push_back(std::string(method) + " " + json);
    const auto it = failures_.find(method);
    if (it == failures_.end()) return base::Ok();
    return base::Fail(it->second);
  }
  // Returns a copy made under the lock, since the test polls while commands may still be arriving
  // from another thread.
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const std::map<std::string, base::Error, std::less<>> failures_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// A continuation that fails never leaves its request paused: the request
// is failed instead, or, when even that cannot be sent, the render fails
// with the continuation's error.
TEST(NetworkEvents, AFailedContinuationFailsTheRequestOrTheRender) {
  const base::Error refused = cdp::CdpError{.code = -32602, .message = "Invalid header"}.ToError();
  // As the answer to Fetch.failRequest this leaves the render running, unlike ErrChannelClosed in
  // the last case.
  const base::Error gone = cdp::CdpError{.code = -32000, .message = "Invalid InterceptionId."}.ToError();
  const std::string continued =
      R"(Fetch.continueRequest {"requestId":"r1","headers":[{"name":"Accept","value":"*/*"}],"interceptResponse":false})";
  const std::string failed = R"(Fetch.failRequest {"requestId":"r1","errorReason":"Failed"})";
  struct Case {
    const char* name;
    std::map<std::string, base::Error, std::less<>> failures;
    std::vector<std::string> sent;
    std::string renderError;  // "" when the render goes on
  };
  const Case cases[] = {
      {"continued", {}, {continued}, ""},
      {"refused, then failed", {{"Fetch.continueRequest", refused}}, {continued, failed}, ""},
      {"refused, and the browser holds it no more",
       {{"Fetch.continueRequest", refused}, {"Fetch.failRequest", gone}},
       {continued, failed},
       ""},
      {"neither can be sent",
       {{"Fetch.continueRequest", cdp::ErrChannelClosed}, {"Fetch.failRequest", cdp::ErrChannelClosed}},
       {continued, failed},
       "failed to continue request r1: channel closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the ERROR count below to that case's own lines.
    traces::testing::CapturedLog log;
    auto render = base::WithCancel(base::Context::Background());
    auto fault = std::make_shared<RenderFault>(render.cancel);
    // The page's events come from a target of no browser; its commands go
    // to the scripted page.
    auto target =
        std::make_shared<cdp::Target>(std::make_shared<cdp::BrowserLink>(), "T", "S", nullptr, nullptr);
    auto page = std::make_shared<scriptedPage>(c.failures);
    auto network = handleNetworkEvents(
        render.ctx, RenderPage{.target = *target, .fault = fault.get(), .commands = page.get()},
        metrics::NewProgramMetrics());

    auto paused = std::make_shared<cdp::CdpMessage>();
    // The same session id "S" that the target was built with.
    paused->sessionId = "S";
    paused->method = "Fetch.requestPaused";
    paused->params = cdp::json::RawMessage(
        R"({"requestId":"r1","frameId":"f","resourceType":"Image",)"
        R"("request":{"url":"http://127.0.0.1/x.png","method":"GET",)"
        R"("headers":{"Accept":"*/*"},"initialPriority":"Low","referrerPolicy":"no-referrer"}})");
    target->handle(paused);

    EXPECT_TRUE(base::testing::Eventually([&] { return page->Sent().size() >= c.sent.size(); }));
    // Stop comes before the exact checks. In the last case the fault is reported after the second
    // command is recorded, so the number of commands alone does not show that the report is in.
    network->Stop();
    EXPECT_EQ(page->Sent(), c.sent);
    if (c.renderError.empty()) {
      EXPECT_FALSE(fault->Err()) << fault->Err().Message();
      EXPECT_FALSE(render.ctx.Done());
    } else {
      ASSERT_TRUE(fault->Err());
      EXPECT_EQ(fault->Err().Message(), c.renderError);
      EXPECT_TRUE(render.ctx.Done());
      // Two commands failed, yet the render's failure is logged at ERROR once.
      EXPECT_EQ(log.Lines("level=ERROR").size(), 1u);
    }
    render.cancel();
  }
}

TEST(NetworkHeadersCarrier, GetSetKeys) {
  cdp::network::Headers headers{{"Accept", "text/html"}, {"X-Count", 3}};
  NetworkHeadersCarrier carrier(headers);
  EXPECT_EQ(carrier.Get("Accept"), "text/html");
  // The value is a JSON number and is read back as its text.
  EXPECT_EQ(carrier.Get("X-Count"), "3");
  EXPECT_EQ(carrier.Get("accept"), std::nullopt);  // exactly that key
  carrier.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  // Replaces the value already there, so Keys() lists "Accept" once and has three entries. The
  // carrier writes through to headers, which the next checks read directly.
  carrier.Set("Accept", "*/*");
  EXPECT_EQ(headers.at("traceparent").as_string(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(headers.at("Accept").as_string(), "*/*");
  auto keys = carrier.Keys();
  // Sorted so that the check does not depend on the order Keys() returns.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"Accept", "X-Count", "traceparent"}));
  EXPECT_EQ(headerText(boost::json::value(true)), "true");
  // A string comes back bare, without JSON quotes.
  EXPECT_EQ(headerText(boost::json::value("a b")), "a b");
}

}  // namespace
}  // namespace pixtrand::service
