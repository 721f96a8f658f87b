#include "pkg/sync/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/test_peer.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::sync {
namespace {

using ::zelk::testing::support::Eventually;
using Peer = internal::ChannelPeer<int>;

TEST(ChannelTest, HandOverSendWaitsForAReceiver) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.Cap(), 0u);
  // Nobody receives: a hand-over channel takes nothing without waiting.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::atomic<bool> returned = false;
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(42));
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return Peer::Senders(ch) == 1; }));
  // The sender is parked with its value; nothing was buffered.
  EXPECT_FALSE(returned);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(returned);

  // The other direction: a parked receiver makes TrySend succeed.
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  ASSERT_TRUE(Eventually([&] { return Peer::Receivers(ch) == 1; }));
  EXPECT_TRUE(ch.TrySend(7));
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(ChannelTest, BufferedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);

  std::jthread sender([&] { EXPECT_TRUE(ch.Send(4)); });
  ASSERT_TRUE(Eventually([&] { return Peer::Senders(ch) == 1; }));
  // Taking the oldest value lets the waiting sender's value join the end.
  for (int want = 1; want <= 4; ++want) EXPECT_EQ(ch.Recv(), want);
  sender.join();
  RecvStatus st;
  EXPECT_EQ(ch.TryRecv(&st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::kEmpty);
}

// The buffer's slots grow as it fills: values sent, partly taken and sent again across each
// growth and around the ring's end come out in order, and the capacity still bounds it.
TEST(ChannelTest, ALargeBufferGrowsAsItFillsAndKeepsOrder) {
  Channel<std::string> ch(100);
  int sent = 0;
  int taken = 0;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch.TrySend(std::to_string(sent++)));
  };
  const auto take = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(ch.TryRecv(), std::to_string(taken++));
  };
  send(5);
  take(3);
  send(10);  // wraps the first 8 slots, then grows
  take(9);
  send(60);
  take(40);
  send(77);  // fills to the capacity
  EXPECT_EQ(ch.Len(), 100u);
  EXPECT_FALSE(ch.TrySend("over"));
  take(100);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(sent, taken);
}

TEST(ChannelTest, TrySendKeepsTheValueWhenItFails) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_TRUE(ch.TrySend(std::move(a)));
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(ch.TrySend(std::move(b)));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(**ch.Recv(), 1);
}

TEST(ChannelTest, CloseWakesEveryWaiterAndDrainsTheBuffer) {
  for (size_t cap : {0u, 2u}) {
    SCOPED_TRACE(cap);
    Channel<int> full(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(full.TrySend(static_cast<int>(i)));
    Channel<int> empty(cap);
    constexpr int kEach = 4;
    std::atomic<int> failed_sends = 0, ended_recvs = 0;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kEach; ++i) {
        threads.emplace_back([&] { failed_sends += full.Send(9) ? 0 : 1; });
        threads.emplace_back([&] { ended_recvs += empty.Recv() ? 0 : 1; });
      }
      ASSERT_TRUE(Eventually([&] { return Peer::Senders(full) == kEach; }));
      ASSERT_TRUE(Eventually([&] { return Peer::Receivers(empty) == kEach; }));
      EXPECT_TRUE(full.Close());
      EXPECT_TRUE(empty.Close());
      EXPECT_FALSE(full.Close());
    }
    EXPECT_EQ(failed_sends, kEach);
    EXPECT_EQ(ended_recvs, kEach);
    // What was buffered before the close is still delivered, then the end.
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(full.Recv(), static_cast<int>(i));
    EXPECT_EQ(full.Recv(), std::nullopt);
    RecvStatus st;
    EXPECT_EQ(full.TryRecv(&st), std::nullopt);
    EXPECT_EQ(st, RecvStatus::kClosed);
    EXPECT_FALSE(full.Send(1));
    EXPECT_FALSE(full.TrySend(1));
    EXPECT_TRUE(full.IsClosed());
  }
}

TEST(ChannelTest, NilChannelFailsAtOnce) {
  Channel<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.Send(1));
  EXPECT_EQ(nil.Recv(), std::nullopt);
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_FALSE(nil.Close());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_EQ(nil.Cap(), 0u);
  EXPECT_EQ(MakeChannel<int>(5).Cap(), 5u);
}

// Many producers and consumers: every value arrives exactly once.
TEST(ChannelTest, EveryValueArrivesExactlyOnce) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
    Channel<int> ch(cap);
    std::vector<std::vector<int>> got(kConsumers);
    {
      std::vector<std::jthread> consumers;
      for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
          while (auto v = ch.Recv()) got[c].push_back(*v);
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(p * kEach + i));
          });
        }
      }
      ch.Close();
    }
    std::vector<int> all;
    for (auto& g : got) {
      // Each producer's values reach one consumer in the order they were sent.
      for (size_t i = 1; i < g.size(); ++i) {
        if (g[i] / kEach == g[i - 1] / kEach) {
          ASSERT_LT(g[i - 1], g[i]);
        }
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> want(kProducers * kEach);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

TEST(ChannelTest, CloseRacingWithSendersLosesNothingReported) {
  // A send that reports success must be received; one that reports failure must not.
  for (int round = 0; round < 50; ++round) {
    Channel<int> ch(round % 3);
    std::atomic<int> sent = 0;
    std::atomic<int> received = 0;
    std::jthread consumer([&] {
      while (ch.Recv()) ++received;
    });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            if (ch.Send(i)) ++sent;
          }
        });
      }
      ASSERT_TRUE(Eventually([&] { return sent.load() > 10; }));
      ch.Close();
    }
    consumer.join();
    EXPECT_EQ(sent.load(), received.load());
  }
}

}  // namespace
}  // namespace zelk::pkg::sync
