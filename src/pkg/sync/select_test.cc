#include "pkg/sync/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/context.h"
#include "pkg/sync/test_peer.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::sync {
namespace {

using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

TEST(SelectTest, ReadyCasesFireAtOnce) {
  Channel<int> ints(1);
  Channel<std::string> texts(1);
  ASSERT_TRUE(texts.TrySend("hello"));
  std::optional<int> i;
  std::optional<std::string> s;
  EXPECT_EQ(Select().Recv(ints, &i).Recv(texts, &s).Run(), 1);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(i, std::nullopt);

  // A send case with room fires; handler-style cases get their outcome.
  bool sent = false;
  EXPECT_EQ(Select().Recv(texts, &s).Send(ints, 5, [&](bool ok) { sent = ok; }).Run(), 1);
  EXPECT_TRUE(sent);
  // Values convertible to the channel's type are accepted as they are.
  EXPECT_EQ(Select().Send(texts, "literal").Run(), 0);
  EXPECT_EQ(texts.Recv(), "literal");
  std::optional<int> via_handler;
  EXPECT_EQ(Select().Recv(ints, [&](std::optional<int> v) { via_handler = v; }).Run(), 0);
  EXPECT_EQ(via_handler, 5);
}

TEST(SelectTest, DefaultTimerAndNilCases) {
  Channel<int> idle(0);
  Channel<int> nil;
  int default_ran = 0;
  EXPECT_EQ(Select().Recv(idle).Recv(nil).Default([&] { ++default_ran; }).Run(), 2);
  EXPECT_EQ(default_ran, 1);

  EXPECT_EQ(Select().Recv(idle).After(5ms).Run(), 1);
  EXPECT_EQ(Select().Recv(idle).Until(std::chrono::steady_clock::now() - 1s).Run(), 1);
  // The earliest of several timers wins.
  EXPECT_EQ(Select().After(1h).After(1ms).Recv(nil).Run(), 1);
  // Nothing can ever fire: Run says so instead of blocking for ever.
  EXPECT_EQ(Select().Recv(nil).Done(Context::Background()).Run(), -1);
  // A timer that passed loses to a ready channel.
  Channel<int> ready(1);
  ASSERT_TRUE(ready.TrySend(3));
  EXPECT_EQ(Select().Until(std::chrono::steady_clock::now() - 1s).Recv(ready).Run(), 1);
}

TEST(SelectTest, ClosedChannelsFireWithTheirOutcome) {
  Channel<int> ch(0);
  ch.Close();
  std::optional<int> got = 99;
  EXPECT_EQ(Select().Recv(ch, &got).Run(), 0);
  EXPECT_EQ(got, std::nullopt);
  bool sent = true;
  EXPECT_EQ(Select().Send(ch, 1, &sent).Run(), 0);
  EXPECT_FALSE(sent);

  // Closing while a select waits wakes it with the end of the channel.
  Channel<int> later(0);
  std::optional<int> out = 1;
  std::jthread t([&] { EXPECT_EQ(Select().Recv(later, &out).Run(), 0); });
  ASSERT_TRUE(Eventually([&] { return internal::ChannelPeer<int>::Receivers(later) == 1; }));
  later.Close();
  t.join();
  EXPECT_EQ(out, std::nullopt);
}

TEST(SelectTest, SignalAndContextCases) {
  Signal stop;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> which = -2;
  std::jthread t([&, ctx = ctx] { which = Select().Closed(stop).Done(ctx).Run(); });
  cancel();
  t.join();
  EXPECT_EQ(which, 1);

  Signal closed;
  closed.Close();
  EXPECT_GE(Select().Done(ctx).Closed(closed).Run(), 0);
  EXPECT_EQ(Select().Closed(closed).Default().Run(), 0);
}

TEST(SelectTest, ChoosesAtRandomAmongReadyCases) {
  Channel<int> a(1), b(1);
  int counts[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(a.TrySend(1) || a.Len() == 1);
    ASSERT_TRUE(b.TrySend(2) || b.Len() == 1);
    ++counts[Select().Recv(a).Recv(b).Run()];
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST(SelectTest, RunsOnlyOnce) {
  Select s;
  s.Default();
  EXPECT_EQ(s.Run(), 0);
  EXPECT_THROW(s.Run(), std::logic_error);
}

TEST(SelectTest, SelectsOnBothEndsOfAHandOver) {
  // A sending select and a receiving select meet on whichever hand-over channel they both reach;
  // the cases that fired on both sides agree and the value moved intact.
  for (int round = 0; round < 300; ++round) {
    Channel<int> first(0), second(0);
    std::optional<int> r0, r1;
    int receiver_case = -1;
    std::jthread receiver(
        [&] { receiver_case = Select().Recv(first, &r0).Recv(second, &r1).Run(); });
    bool s0 = false, s1 = false;
    int sender_case = Select().Send(second, 11, &s1).Send(first, 10, &s0).Run();
    receiver.join();
    if (sender_case == 1) {
      EXPECT_TRUE(s0);
      EXPECT_EQ(receiver_case, 0);
      EXPECT_EQ(r0, 10);
    } else {
      ASSERT_EQ(sender_case, 0);
      EXPECT_TRUE(s1);
      EXPECT_EQ(receiver_case, 1);
      EXPECT_EQ(r1, 11);
    }
  }
}

// Many selects compete for values from two channels while producers send on both: each value is
// received by exactly one select, none is lost.
TEST(SelectTest, EachValueGoesToExactlyOneSelect) {
  for (size_t cap : {0u, 4u}) {
    SCOPED_TRACE(cap);
    constexpr int kPerProducer = 3000;
    Channel<int> a(cap), b(cap);
    Signal stop;
    std::vector<std::vector<int>> got(6);
    {
      std::vector<std::jthread> receivers;
      for (size_t r = 0; r < got.size(); ++r) {
        receivers.emplace_back([&, r] {
          for (;;) {
            std::optional<int> va, vb;
            int which = Select().Recv(a, &va).Recv(b, &vb).Closed(stop).Run();
            if (which == 2) break;
            auto& v = which == 0 ? va : vb;
            ASSERT_TRUE(v.has_value());
            got[r].push_back(*v);
          }
        });
      }
      {
        std::jthread pa([&] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(a.Send(i));
        });
        std::jthread pb([&] {
          for (int i = kPerProducer; i < 2 * kPerProducer; ++i) ASSERT_TRUE(b.Send(i));
        });
      }
      // Everything is sent; wait until the buffers drained before stopping the receivers.
      ASSERT_TRUE(Eventually([&] { return a.Len() == 0 && b.Len() == 0; }));
      stop.Close();
    }
    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    std::vector<int> want(2 * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

// Senders and receivers both give up after a short time, so claims race with time-outs on both
// sides: a send that reports success was received, and nothing else was.
TEST(SelectTest, TimeoutsRacingWithHandOversLoseNothing) {
  Channel<int> ch(0);
  std::atomic<int> sent = 0, received = 0;
  std::atomic<bool> done = false;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        bool ok = false;
        if (Select().Send(ch, i, &ok).After(std::chrono::microseconds(i % 50)).Run() == 0 && ok) {
          ++sent;
        }
      }
    });
    threads.emplace_back([&] {
      while (!done) {
        std::optional<int> v;
        if (Select().Recv(ch, &v).After(std::chrono::microseconds(37)).Run() == 0 && v) {
          ++received;
        }
      }
    });
  }
  for (int t = 0; t < 6; t += 2) threads[t].join();
  done = true;
  threads.clear();
  EXPECT_EQ(sent.load(), received.load());
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
}  // namespace zelk::pkg::sync
