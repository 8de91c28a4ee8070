/*
 * Exercises Channel's buffering, closing, context expiry and hand-over mode, then its behaviour
 * under several concurrent producers.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace pixtrand::base {
namespace {

TEST(ChannelTest, BufferedSendRecvAndClose) {
  Channel<int> ch(2);
  Context bg;
  EXPECT_EQ(ch.Send(bg, 1), ChanStatus::kOk);
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  auto [ctx, cancel] = WithTimeout(bg, 20ms);
  // The queue still holds two items, so only the 20 ms timeout can end this Send.
  EXPECT_EQ(ch.Send(ctx, 3), ChanStatus::kDone);
  ch.Close();
  EXPECT_EQ(ch.Send(bg, 4), ChanStatus::kClosed);
  EXPECT_EQ(ch.Recv(bg), 1);
  EXPECT_EQ(ch.Recv(bg), 2);
  ChanStatus st;
  EXPECT_EQ(ch.Recv(bg, &st), std::nullopt);
  EXPECT_EQ(st, ChanStatus::kClosed);
}

TEST(ChannelTest, RecvEndsWithContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ChanStatus st;
  EXPECT_EQ(ch.Recv(ctx, &st), std::nullopt);
  EXPECT_EQ(st, ChanStatus::kDone);
}

TEST(ChannelTest, HandOverWaitsForReceiver) {
  Channel<int> ch(0);
  // With capacity 0 there is room only while more receivers wait than items are queued; here 0 > 0
  // fails.
  EXPECT_FALSE(ch.TrySend(1));
  std::jthread receiver([&] { EXPECT_EQ(ch.Recv(Context()), 7); });
  EXPECT_EQ(ch.Send(Context(), 7), ChanStatus::kOk);
}

TEST(ChannelTest, ManyProducers) {
  Channel<int> ch(4);
  constexpr int kPerThread = 1000;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) ch.Send(Context(), 1);
      });
    }
    int sum = 0;
    // Takes exactly 4 * 1000 items, so no producer stays blocked on the full queue when the
    // threads are joined at the end of the block.
    for (int i = 0; i < 4 * kPerThread; ++i) sum += *ch.Recv(Context());
    EXPECT_EQ(sum, 4 * kPerThread);
  }
}

}  // namespace
}  // namespace pixtrand::base
