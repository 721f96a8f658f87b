/*
 * The tests run a BatchQueue from several threads and check that Recv takes all that is queued as
 * one vector, that senders wait while the queue is full, and that Close or a cancelled context
 * ends a wait. Before acting on a blocked thread, a test polls through Peer until the queue counts
 * that thread as waiting, so the outcome does not hang on how fast threads start. Plain variables
 * written by a helper thread are read only after its join.
 */
#include "pkg/sync/batch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "pkg/sync/test_peer.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::sync {
namespace {

using ::zelk::testing::support::Eventually;
using Peer = internal::BatchQueuePeer<int>;

// Half-open: Range(0, 4) gives 0, 1, 2, 3, and the result is empty when `from` is not below `to`.
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(BatchQueueTest, AWaitingReceiverIsWokenOnceAndTakesWhatCameMeanwhileWithoutWaiting) {
  BatchQueue<int> q({.items = 1000, .bytes = 1 << 20});
  // Nobody waits: a hundred sends make one batch and no wake-up.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Send(i, 1));
  EXPECT_EQ(q.Len(), 100u);
  EXPECT_EQ(q.Bytes(), 100u);
  EXPECT_EQ(q.Recv(), Range(0, 100));
  EXPECT_EQ(q.ReceiverWakeups(), 0u);

  std::optional<std::vector<int>> first;
  std::jthread receiver([&] { first = q.Recv(); });
  // Without this wait the send could come before Recv blocks; the value would then just be queued
  // and the wake-up count would stay 0.
  ASSERT_TRUE(Eventually([&] { return Peer::Receivers(q) == 1; }));
  ASSERT_TRUE(q.Send(100));
  receiver.join();
  EXPECT_EQ(first, std::vector<int>{100});
  EXPECT_EQ(q.ReceiverWakeups(), 1u);
  // The receiver is busy: what comes now waits for it as one batch, and wakes nobody.
  ASSERT_TRUE(q.SendAll(Range(101, 150), 49));
  for (int i = 150; i < 200; ++i) ASSERT_TRUE(q.Send(i));
  // The 49 items of the one SendAll and the 50 single sends come out as one ordered batch of 99.
  EXPECT_EQ(q.Recv(), Range(101, 200));
  EXPECT_EQ(q.ReceiverWakeups(), 1u);
}

TEST(BatchQueueTest, AFullQueueMakesSendersWaitUntilABatchIsTaken) {
  struct Case {
    std::string name;
    BatchQueue<int>::Limits limits;
    std::vector<int> first;  // fills the queue
    // Size of `first` as a whole, as told to the queue. In the second case 150 exceeds the bound
    // of 100 while two items are far below 1000, so only the bytes can block.
    size_t first_bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"by items", {.items = 4, .bytes = 1000}, Range(0, 4), 4},
           // One send larger than the bound still goes into an empty queue.
           {"by bytes", {.items = 1000, .bytes = 100}, Range(0, 2), 150},
       }) {
    SCOPED_TRACE(c.name);
    BatchQueue<int> q(c.limits);
    ASSERT_TRUE(q.SendAll(c.first, c.first_bytes));
    std::vector<int> more{100};
    EXPECT_FALSE(q.TrySendAll(more, 1));
    EXPECT_EQ(more, std::vector<int>{100});

    // Atomic because both sender threads add to it and the test reads it while they are still
    // running.
    std::atomic<int> sent = 0;
    std::jthread a([&] { sent += q.Send(100, 1); });
    ASSERT_TRUE(Eventually([&] { return Peer::Senders(q) == 1; }));
    // Started only once the first sender is counted as waiting, which fixes their order: 100 has
    // to come out before 101 and 102.
    std::jthread b([&] { sent += q.SendAll({101, 102}, 2); });
    ASSERT_TRUE(Eventually([&] { return Peer::Senders(q) == 2; }));
    EXPECT_EQ(sent.load(), 0);
    // Taking the batch lets the waiting senders in, in the order they came.
    EXPECT_EQ(q.Recv(), c.first);
    a.join();
    b.join();
    // Counts successful calls, not items: two sends carried three values.
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(q.Recv(), (std::vector<int>{100, 101, 102}));
  }
}

TEST(BatchQueueTest, CloseWakesBothSidesAndReceiversDrainFirst) {
  BatchQueue<int> waiting_receiver({.items = 1, .bytes = 100});
  // Holds a value beforehand, so finding it empty later proves that Recv returned the end and that
  // the result was stored.
  std::optional<std::vector<int>> got{std::vector<int>{7}};
  std::jthread r([&] { got = waiting_receiver.Recv(); });
  ASSERT_TRUE(Eventually([&] { return Peer::Receivers(waiting_receiver) == 1; }));
  EXPECT_TRUE(waiting_receiver.Close());
  r.join();
  EXPECT_EQ(got, std::nullopt);

  BatchQueue<int> full({.items = 1, .bytes = 100});
  ASSERT_TRUE(full.Send(1));
  bool sent = true;
  std::jthread s([&] { sent = full.Send(2); });
  ASSERT_TRUE(Eventually([&] { return Peer::Senders(full) == 1; }));
  EXPECT_TRUE(full.Close());
  EXPECT_FALSE(full.Close());
  s.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(full.Send(3));
  EXPECT_EQ(full.Recv(), std::vector<int>{1});
  EXPECT_EQ(full.Recv(), std::nullopt);
  // Starts with a status that would be wrong here, so the check below shows that TryRecv wrote it.
  RecvStatus status = RecvStatus::kReceived;
  EXPECT_EQ(full.TryRecv(&status), std::nullopt);
  EXPECT_EQ(status, RecvStatus::kClosed);

  BatchQueue<int> nil;
  EXPECT_FALSE(nil.Send(1));
  EXPECT_EQ(nil.Recv(), std::nullopt);
  // Run gives the index of the case that fired, in the order they were added: RecvBatch is 0,
  // Default is 1.
  EXPECT_EQ(Select().RecvBatch(nil).Default().Run(), 1);
}

TEST(BatchQueueTest, SelectWaitsOnAQueueAndAContext) {
  BatchQueue<int> q({.items = 2, .bytes = 100});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<std::vector<int>> got;
  // No case has index -1, so a Run that never finished cannot pass for one that did.
  int fired = -1;
  std::jthread r([&] { fired = Select().RecvBatch(q, &got).Done(ctx).Run(); });
  ASSERT_TRUE(Eventually([&] { return Peer::Receivers(q) == 1; }));
  cancel();
  r.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, std::nullopt);

  // A waiting batch send gives up with the context, its items left to the caller.
  ASSERT_TRUE(q.SendAll({1, 2}, 2));
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::vector<int> items{3, 4};
  bool sent = true;
  std::jthread s([&] { fired = Select().SendBatch(q, &items, 2, &sent).Done(ctx2).Run(); });
  ASSERT_TRUE(Eventually([&] { return Peer::Senders(q) == 1; }));
  cancel2();
  s.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(items, (std::vector<int>{3, 4}));

  // And goes once a batch is taken.
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  sent = false;
  std::jthread s3([&] { fired = Select().SendBatch(q, &items, 2, &sent).Done(ctx3).Run(); });
  ASSERT_TRUE(Eventually([&] { return Peer::Senders(q) == 1; }));
  std::optional<std::vector<int>> batch;
  // The queue already holds 1 and 2, so Default is not chosen. Taking them makes room for the
  // parked SendBatch.
  EXPECT_EQ(Select().RecvBatch(q, &batch).Default().Run(), 0);
  EXPECT_EQ(batch, (std::vector<int>{1, 2}));
  s3.join();
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(q.Recv(), (std::vector<int>{3, 4}));
  cancel3();
}

TEST(BatchQueueTest, ManySendersKeepTheirOrderAndLoseNothing) {
  constexpr int kSenders = 4;
  constexpr int kEach = 20000;
  BatchQueue<std::pair<int, int>> q({.items = 64, .bytes = 1 << 20});
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([q, s] {
      for (int i = 0; i < kEach; i += 2) {
        // `i` is even, so one pair in five goes through SendAll and the others as two single
        // sends, mixing both paths within each sender's sequence.
        if (i % 10 == 0) {
          ASSERT_TRUE(q.SendAll({{s, i}, {s, i + 1}}, 2));
        } else {
          ASSERT_TRUE(q.Send({s, i}, 1));
          ASSERT_TRUE(q.Send({s, i + 1}, 1));
        }
      }
    });
  }
  // Closing waits for all senders, so none of their sends can fail. A separate thread does it
  // because this one must keep receiving, or the senders would stay blocked on a full queue.
  std::jthread closer([&] {
    for (auto& t : senders) t.join();
    q.Close();
  });
  std::vector<int> next(kSenders, 0);
  size_t batches = 0;
  while (auto batch = q.Recv()) {
    ++batches;
    // Leaves room for two items over the limit, the size of the largest single send here.
    EXPECT_LE(batch->size(), 64u + 2u);
    for (const auto& [s, i] : *batch) {
      // `next[s]` is the number expected from sender `s`, so a lost, repeated or reordered item
      // fails at once.
      ASSERT_EQ(i, next[s]) << "sender " << s;
      ++next[s];
    }
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach);
  // A batch that is already queued when Recv is called needs no wake-up, hence an upper bound and
  // not an equality.
  EXPECT_LE(q.ReceiverWakeups(), batches);
}

}  // namespace
}  // namespace zelk::pkg::sync
