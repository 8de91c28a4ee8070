/*
 * Exercises how the thread set grows while tasks block, keeps its size under short tasks, and
 * shrinks after the keep time. Each test runs the set on an io_context of its own, held open by a
 * work guard. The guard has to be reset before the set is joined, by Join() or by its destructor,
 * because workers leave their loop only when the context runs out of work.
 */
#include "api/server_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Polls 1000 times at 2 ms, so it gives up after about two seconds, with one last look after the
// final sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A task that blocks its thread, bracketed like a request handler.
void postBlocking(asio::io_context& ioc, ServerThreads& threads, std::latch& release, std::latch& started) {
  // Captures by reference: the set and both latches must outlive the task.
  asio::post(ioc, [&] {
    threads.Enter();
    started.count_down();
    release.wait();
    threads.Leave();
  });
}

TEST(ServerThreads, HeldUpThreadsAreReplaced) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 2, 60s);
  threads.Start();
  EXPECT_EQ(threads.Threads(), 2u);

  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 3; ++i) postBlocking(ioc, threads, release, started);
  // Two tasks occupy both initial threads; the third can start only after the monitor has found
  // them held up and added a thread.
  ASSERT_TRUE(eventually([&] { return started.try_wait(); }));
  // Three held up, and still two free threads to run anything else.
  EXPECT_TRUE(eventually([&] { return threads.Threads() == 5u; })) << threads.Threads();
  std::promise<void> ran;
  asio::post(ioc, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);

  release.count_down();
  work.reset();
  threads.Join();
  EXPECT_EQ(threads.Threads(), 0u);
}

TEST(ServerThreads, ShortTasksReuseTheFreeThreads) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 2, 60s);
  threads.Start();
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      threads.Enter();
      threads.Leave();
      done.set_value();
    });
    // Waiting here keeps at most one task in flight, so two threads are enough.
    done.get_future().wait();
  }
  // Short tasks never make the set grow.
  EXPECT_EQ(threads.Threads(), 2u);
  work.reset();
}

TEST(ServerThreads, IdleThreadsRetire) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  ServerThreads threads(ioc, 1, 50ms);
  threads.Start();
  std::latch release(1);
  std::latch started(3);
  for (int i = 0; i < 3; ++i) postBlocking(ioc, threads, release, started);
  ASSERT_TRUE(eventually([&] { return started.try_wait(); }));
  EXPECT_TRUE(eventually([&] { return threads.Threads() == 4u; })) << threads.Threads();
  release.count_down();
  // May take two retirement rounds: while the peak is still 3 the surplus is 4 - (3 + 1) = 0 and
  // only the peak is reset; the next round finds 4 - (0 + 1) = 3 and ends three threads.
  EXPECT_TRUE(eventually([&] { return threads.Threads() == 1u; })) << threads.Threads();
  work.reset();
}

}  // namespace
}  // namespace pixtrand::api
