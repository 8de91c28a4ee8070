#include "api/server/handler_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <system_error>

#include "base/testing/eventually.h"

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

// Holds the tasks given to it until Open() or its end. Declared after the
// pool, it opens before the pool joins its threads, so that a test that fails
// before opening it still ends; the tasks keep the latch they wait on.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { Open(); }
  void Open() {
    if (!opened_.exchange(true)) latch_->count_down();
  }
  std::shared_ptr<std::latch> Latch() const { return latch_; }

 private:
  std::shared_ptr<std::latch> latch_ = std::make_shared<std::latch>(1);
  std::atomic<bool> opened_{false};
};

// Submits a task that blocks its thread until release opens; counts it in
// started (declared before the pool) once it runs.
bool submitBlocking(HandlerPool& pool, Gate& release, std::atomic<int>& started) {
  return pool.TrySubmit([latch = release.Latch(), &started] {
    ++started;
    latch->wait();
  });
}

// Whether a task submitted now runs.
bool submittedTaskRuns(HandlerPool& pool) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  if (!pool.TrySubmit([ran] { ran->set_value(); })) return false;
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(HandlerPool, BlockedTasksDoNotHoldUpOthers) {
  std::atomic<int> started{0};
  HandlerPool pool(64, 60s);
  Gate release;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submitBlocking(pool, release, started));
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_TRUE(submittedTaskRuns(pool));
  EXPECT_GE(pool.Threads(), 4u);
  release.Open();
  pool.Join();
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.TrySubmit([] {})) << "a joined pool takes nothing";
}

TEST(HandlerPool, TheBoundRefusesAtOnce) {
  std::atomic<int> started{0};
  HandlerPool pool(2, 60s);
  Gate release;
  const std::array<bool, 4> taken = {
      submitBlocking(pool, release, started), submitBlocking(pool, release, started),
      submitBlocking(pool, release, started), submitBlocking(pool, release, started)};
  EXPECT_EQ(taken, (std::array<bool, 4>{true, true, false, false}));
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  EXPECT_LE(pool.Threads(), 2u);
  release.Open();
  // Threads that have finished take new tasks again.
  EXPECT_TRUE(Eventually([&] { return submittedTaskRuns(pool); }));
}

TEST(HandlerPool, AThreadThatCannotStartRefusesOnlyThatTask) {
  std::atomic<int> started{0};
  std::atomic<int> starts{0};
  HandlerPool pool(64, 60s, [&starts](std::function<void()> body) {
    if (starts.fetch_add(1) >= 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  });
  Gate release;
  ASSERT_TRUE(submitBlocking(pool, release, started));
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  // The one thread is busy and no other can start.
  EXPECT_FALSE(pool.TrySubmit([] {}));
  EXPECT_EQ(pool.Threads(), 1u);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return submittedTaskRuns(pool); }));
}

TEST(HandlerPool, AThrowingTaskLeavesItsThreadServing) {
  HandlerPool pool(1, 60s);
  ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("handler failed"); }));
  EXPECT_TRUE(Eventually([&] { return submittedTaskRuns(pool); }));
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(HandlerPool, IdleThreadsEnd) {
  std::atomic<int> started{0};
  HandlerPool pool(64, 50ms);
  Gate release;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(submitBlocking(pool, release, started));
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0u; })) << pool.Threads();
  EXPECT_TRUE(submittedTaskRuns(pool));
}

TEST(HandlerPool, JoinWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::atomic<int> started{0};
  auto pool = std::make_unique<HandlerPool>(4, 60s);
  ASSERT_TRUE(pool->TrySubmit([&] {
    ++started;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  pool->Join();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace pixtrand::api
