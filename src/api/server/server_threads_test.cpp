/*
 * Runs small tasks on an io_context whose threads belong to a ServerThreads set, and checks how
 * the set grows, refuses handlers, copes with failed starts and shrinks. Tasks that block on a
 * latch stand in for handlers, while a plain posted task shows whether a thread is still free.
 * Each test holds a work guard until its checks are done, because the threads leave once the
 * io_context runs out of work, and joining waits for them to leave.
 */
#include "api/server/server_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <system_error>

#include "base/testing/eventually.h"

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using base::testing::Eventually;

// A task that blocks its thread, bracketed like a request handler; entered
// tells whether the set admitted it.
void postBlocking(asio::io_context& ioc, ServerThreads& threads, std::latch& release, std::latch& started,
                  std::atomic<int>* refused = nullptr) {
  // The pointer is copied because the parameter is gone when the task runs; the references reach
  // the caller's own objects.
  asio::post(ioc, [&, refused] {
    if (!threads.TryEnter()) {
      if (refused != nullptr) ++*refused;
      // Refusals count down too, after the increment, so a caller that saw the latch reach zero
      // reads the final number of refusals.
      started.count_down();
      return;
    }
    started.count_down();
    release.wait();
    threads.Leave();
  });
}

// Whether a task posted now runs (a free thread is left for it).
bool postedTaskRuns(asio::io_context& ioc) {
  // Shared with the task, which may still run after the wait below has timed out.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  asio::post(ioc, [ran] { ran->set_value(); });
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(ServerThreads, HeldUpThreadsAreReplaced) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 2, 64, 60s);
  ASSERT_TRUE(threads.Start());

  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 3; ++i) postBlocking(ioc, threads, release, started);
  ASSERT_TRUE(Eventually([&] { return started.try_wait(); }));
  // Three held up, and still free threads to run anything else.
  EXPECT_TRUE(postedTaskRuns(ioc));
  // Three threads are blocked until the release, so the posted task needed a fourth.
  EXPECT_GE(threads.Threads(), 4u);

  release.count_down();
  work.reset();
  threads.Join();
  EXPECT_EQ(threads.Threads(), 0u);
}

TEST(ServerThreads, TheBoundRefusesHandlersButKeepsThreadsForIO) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 2, 4, 60s);  // two handlers at most
  ASSERT_TRUE(threads.Start());
  std::latch release(1);
  std::latch started(5);
  std::atomic<int> refused{0};
  for (int i = 0; i < 5; ++i) postBlocking(ioc, threads, release, started, &refused);
  ASSERT_TRUE(Eventually([&] { return started.try_wait(); }));
  // The bound is 4 - 2 = 2 handlers; both stay blocked, so the other three of five are refused.
  EXPECT_EQ(refused.load(), 3);
  EXPECT_TRUE(postedTaskRuns(ioc));
  EXPECT_LE(threads.Threads(), 4u);
  release.count_down();
  work.reset();
}

TEST(ServerThreads, AThreadThatCannotStartLeavesOneForIO) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::atomic<int> starts{0};
  ServerThreads threads(ioc, 2, 64, 60s, [&starts](std::function<void()> body) {
    if (starts.fetch_add(1) >= 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  });
  ASSERT_TRUE(threads.Start());
  std::latch release(1);
  std::latch first(1);
  postBlocking(ioc, threads, release, first);
  // Waits for the failed third start: before it the limit is 62 handlers, after it min(62, max(1,
  // 2 - 1)) = 1, which the first handler already fills.
  ASSERT_TRUE(Eventually([&] { return first.try_wait() && starts.load() > 2; }));
  // One thread is held and none can be added: the other stays for I/O.
  std::latch second(1);
  std::atomic<int> refused{0};
  postBlocking(ioc, threads, release, second, &refused);
  ASSERT_TRUE(Eventually([&] { return second.try_wait(); }));
  EXPECT_EQ(refused.load(), 1);
  EXPECT_TRUE(postedTaskRuns(ioc));
  release.count_down();
  work.reset();
}

TEST(ServerThreads, IdleThreadsRetire) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 1, 64, 50ms);
  ASSERT_TRUE(threads.Start());
  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 3; ++i) postBlocking(ioc, threads, release, started);
  ASSERT_TRUE(Eventually([&] { return started.try_wait(); }));
  EXPECT_TRUE(Eventually([&] { return threads.Threads() >= 4u; })) << threads.Threads();
  release.count_down();
  // The guard is still held, so only retirement can end threads: once a whole keep time passes
  // with none held up, 4 - (0 + 1) = 3 are surplus.
  EXPECT_TRUE(Eventually([&] { return threads.Threads() == 1u; })) << threads.Threads();
  work.reset();
}

}  // namespace
}  // namespace pixtrand::api
