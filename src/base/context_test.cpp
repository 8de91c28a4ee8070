#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/testing/eventually.h"

using namespace std::chrono_literals;

namespace pixtrand::base {
namespace {

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour cannot pass during the test, so the end seen on grandchild must come from child, and
  // its reason must be Canceled rather than DeadlineExceeded.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(Is(parent.Err(), Canceled));
  // A child made after the parent ended is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // A child cannot outlast its parent: asking for 1h under a 30ms scope yields the parent's
  // earlier deadline.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  auto start = Clock::now();
  child.Wait();
  // The bound is below 30ms because ctx's time was already running before start was read.
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
  // Cancelling after the deadline keeps the first reason.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  // A deadline one second in the past ends the scope at creation, so Err() is checked without
  // waiting.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded));
}

TEST(ContextTest, TheDeadlineTimerForgetsScopesThatEndOrGo) {
  // The count covers the whole process, so the test compares against this starting value and not
  // against zero.
  const size_t before = PendingDeadlines();
  auto cancelled = WithTimeout(Context::Background(), 1h);
  auto parent = WithCancel(Context::Background());
  auto withParent = WithTimeout(parent.ctx, 1h);
  { auto dropped = WithTimeout(Context::Background(), 1h); }
  // Three timed scopes were added and the dropped one left with its block, which leaves two.
  EXPECT_EQ(PendingDeadlines(), before + 2);
  cancelled.cancel();
  parent.cancel();
  EXPECT_EQ(PendingDeadlines(), before);
  EXPECT_TRUE(Is(withParent.ctx.Err(), Canceled));
}

TEST(ContextTest, LinkedScopeEndsWithParentButHoldsNothingOfIt) {
  static const int key = 0;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::unique_ptr<DoneCallback> link;
  CancelScope linked;
  auto parent = std::make_optional(WithCancel(Context::Background()));
  {
    // The move makes the scope's value the sole owner of the int, so watch can expire after the
    // block only if linked holds nothing of carrying.
    Context carrying = WithValue(parent->ctx, &key, std::move(owned));
    linked = WithCancelLinked(carrying, link);
  }
  EXPECT_EQ(linked.ctx.Get<std::shared_ptr<int>>(&key), nullptr);  // no values
  EXPECT_TRUE(watch.expired());                                    // the parent's values are not kept alive
  EXPECT_FALSE(linked.ctx.Done());
  parent->cancel();
  EXPECT_TRUE(linked.ctx.Done());

  // Its own cancel leaves the parent alone; the parent's deadline is kept.
  auto timed = WithTimeout(Context::Background(), 1h);
  // The same link is used again; the scope it tied before has already ended.
  auto second = WithCancelLinked(timed.ctx, link);
  ASSERT_TRUE(second.ctx.Deadline());
  EXPECT_EQ(*second.ctx.Deadline(), *timed.ctx.Deadline());
  second.cancel();
  EXPECT_TRUE(second.ctx.Done());
  EXPECT_FALSE(timed.ctx.Done());
  timed.cancel();
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  // Keys are told apart by address, so two statics that both hold 0 are still different keys.
  static const int key_a = 0, key_b = 0;
  auto [base_ctx, cancel] = WithCancel(Context::Background());
  Context a = WithValue(base_ctx, &key_a, std::string("a"));
  Context b = WithValue(a, &key_b, 42);
  ASSERT_NE(b.Get<std::string>(&key_a), nullptr);
  EXPECT_EQ(*b.Get<std::string>(&key_a), "a");
  EXPECT_EQ(*b.Get<int>(&key_b), 42);
  EXPECT_EQ(a.Get<int>(&key_b), nullptr);
  EXPECT_EQ(b.Get<int>(&key_a), nullptr);  // wrong type
  Context detached = WithoutCancel(b);
  cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Get<int>(&key_b), 42);
}

TEST(ContextTest, WaitEndsWithScope) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread takes its own copy of the cancel function, and the jthread joins when the test
  // ends.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_FALSE(Context::Background().WaitFor(5ms));
  int calls = 0;
  // The scope has already ended, so fn runs inside the constructor and calls is 1 on the next
  // line.
  DoneCallback cb(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// A scope-end callback that throws, here on the deadline thread, is logged
// and dropped; the other callbacks run and the process goes on.
TEST(ContextTest, AThrowingScopeEndCallbackIsLoggedAndDropped) {
  const log::Logger before = log::Default();
  std::mutex mu;
  std::string out;
  log::SetDefault(
      log::Logger(std::make_shared<log::TextHandler>(std::make_shared<log::Sink>([&](std::string_view line) {
                                                       std::lock_guard lock(mu);
                                                       out += line;
                                                     }),
                                                     log::Level::kInfo, false)));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<int> after{0};
  DoneCallback throws(ctx, [] { throw std::runtime_error("callback broke"); });
  DoneCallback counts(ctx, [&] { ++after; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The callbacks run in no fixed order.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return after.load() == 1 && out.find("callback broke") != std::string::npos;
  }));
  log::SetDefault(before);
  std::lock_guard lock(mu);
  EXPECT_NE(out.find("level=ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"unexpected failure in a scope-end callback\" error=\"callback broke\""),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace pixtrand::base
