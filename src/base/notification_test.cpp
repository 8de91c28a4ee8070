#include "base/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace pixtrand::base {
namespace {

// A wait ends at the notification (made before or during the wait), at the
// end of the waiter's scope, or at its deadline, whichever comes first.
TEST(NotificationTest, AWaitEndsAtTheNotificationTheScopeOrTheDeadline) {
  struct Case {
    const char* name;
    bool before;     // notified before the wait
    bool during;     // notified by another thread while it waits
    Duration scope;  // zero: no limit
    std::optional<Duration> deadline;
    bool notified;
  };
  const Case cases[] = {
      {"notified before", true, false, {}, std::nullopt, true},
      {"notified while waiting", false, true, {}, std::nullopt, true},
      {"scope ends first", false, false, 20ms, std::nullopt, false},
      {"deadline passes first", false, false, {}, 20ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification n;
    if (c.before) n.Notify();
    CancelScope scope = c.scope > Duration::zero() ? WithTimeout(Context::Background(), c.scope)
                                                   : WithCancel(Context::Background());
    std::jthread notifier;
    if (c.during) {
      notifier = std::jthread([&] {
        std::this_thread::sleep_for(10ms);
        n.Notify();
        n.Notify();  // only the first counts
      });
    }
    std::optional<TimePoint> deadline;
    if (c.deadline) deadline = Clock::now() + *c.deadline;
    EXPECT_EQ(n.Wait(scope.ctx, deadline), c.notified);
    notifier = {};
    EXPECT_EQ(n.HasBeenNotified(), c.notified);
  }
}

TEST(OneShotTest, TheFirstValueWinsAndCloseEndsTheWaitWithoutOne) {
  Context bg;
  OneShot<std::string> set;
  std::jthread writer([&] { EXPECT_TRUE(set.Set("first")); });
  EXPECT_EQ(set.Wait(bg), "first");
  writer.join();
  EXPECT_FALSE(set.Set("second")) << "a later value is dropped";
  EXPECT_EQ(set.Wait(bg), std::nullopt) << "the value is taken once";

  OneShot<std::string> closed;
  closed.Close();
  EXPECT_FALSE(closed.Set("late"));
  EXPECT_EQ(closed.Wait(bg), std::nullopt);

  OneShot<std::string> never;
  auto [ctx, cancel] = WithTimeout(bg, 20ms);
  EXPECT_EQ(never.Wait(ctx), std::nullopt);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace pixtrand::base
