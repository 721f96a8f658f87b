/*
 * Builds small trees of contexts, ends them by cancel function or deadline, and checks which nodes
 * end, with which error, and which values stay visible. Whether ended or dropped contexts leave
 * registrations or timers behind is read from ChildCountForTest and PendingDeadlinesForTest. The
 * timer count covers the whole process, so tests compare it with an earlier reading, not with
 * zero. The waits of 10s and 30s are upper limits and return as soon as the signal closes.
 */
#include "pkg/sync/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/select.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::sync {
namespace {

using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

// The address of a key is its identity, so the first two share a type to show that lookup does not
// go by type.
const ContextKey<std::string> kTaskKey{"task-id"};
const ContextKey<std::string> kOtherKey{"other"};
const ContextKey<int> kCountKey{"count"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_EQ(bg.Err(), std::nullopt);
  EXPECT_EQ(bg.Cause(), std::nullopt);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Done().IsClosed());
}

TEST(ContextTest, ErrorTextsAndIdentities) {
  EXPECT_EQ(Canceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_FALSE(Canceled().Is(DeadlineExceeded()));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  // Wrapping keeps the identity reachable.
  EXPECT_TRUE(Wrapf(*ctx.Err(), "collect failed: {}").Is(Canceled()));
  EXPECT_EQ(Wrapf(*ctx.Err(), "collect failed: {}").Text(), "collect failed: context canceled");
}

TEST(ContextTest, CancelPropagatesDownOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  // A value node between two cancellable ones: the cancel has to reach the grandchild through a
  // context that has no cancel function of its own.
  auto valued = WithValue(child, kTaskKey, std::string("t1"));
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Cancelling a middle context ends it and what lies below, not its parent or siblings.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(valued.IsDone());
  EXPECT_TRUE(grandchild.Done().WaitFor(10s));
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  EXPECT_FALSE(root.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_root();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_TRUE(sibling.Err()->Is(Canceled()));
  // Cancelling again is harmless.
  cancel_root();
  // These two contexts were ended through an ancestor, so their own functions run here for the
  // first time and must still do nothing.
  cancel_sibling();
  cancel_grandchild();

  // A context made below an ended one is ended from the start.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(late.IsDone());
  EXPECT_TRUE(late.Err()->Is(Canceled()));
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::jthread> waiters;
  std::atomic<int> woke = 0;
  // Two threads block in Wait and two in Select. The cancel may run before some of them start
  // waiting; those must then return at once, so either order passes.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx, i] {
      if (i % 2 == 0) {
        ctx.Wait();
      } else {
        Select().Done(ctx).Run();
      }
      ++woke;
    });
  }
  std::jthread canceller([cancel = cancel] { cancel(); });
  // Destroying a jthread joins it, so every increment has happened before the count is read. A
  // waiter that never woke would hang here.
  waiters.clear();
  EXPECT_EQ(woke, 4);
}

TEST(ContextTest, DeadlineEndsTheContextOnTime) {
  // Taken before the context is made, so the deadline, counted from a later reading of the clock,
  // cannot fall before this time plus 20ms.
  auto before = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), before + 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  EXPECT_TRUE(child.Done().WaitFor(30s));
  EXPECT_GE(std::chrono::steady_clock::now(), before + 20ms);
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause()->Is(DeadlineExceeded()));
  // Cancelling after the deadline changes nothing.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
}

TEST(ContextTest, DeadlineRules) {
  auto now = std::chrono::steady_clock::now();
  // A deadline in the past ends the context at once.
  auto [past, c1] = WithDeadline(Context::Background(), now - 1s);
  EXPECT_TRUE(past.IsDone());
  EXPECT_TRUE(past.Err()->Is(DeadlineExceeded()));

  // A later deadline below an earlier one keeps the earlier one.
  auto [outer, c2] = WithDeadline(Context::Background(), now + 1h);
  auto [inner, c3] = WithDeadline(outer, now + 2h);
  // Exact equality works because all deadlines derive from the one `now`: of 1h and 2h the 1h is
  // kept, while 1min below 1h stands.
  EXPECT_EQ(*inner.Deadline(), now + 1h);
  auto [tighter, c4] = WithDeadline(outer, now + 1min);
  EXPECT_EQ(*tighter.Deadline(), now + 1min);

  // Cancelling before the deadline gives Canceled, and the timer goes away.
  size_t armed = internal::PendingDeadlinesForTest();
  c4();
  EXPECT_TRUE(tighter.Err()->Is(Canceled()));
  // Read without waiting, so the timer must be off the count by the time the cancel function
  // returns.
  EXPECT_EQ(internal::PendingDeadlinesForTest(), armed - 1);
  EXPECT_FALSE(outer.IsDone());
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  Error why("plugin went away");
  cancel(why);
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  // Err() stays Canceled whatever the cause; only Cause() carries `why`, and the child below
  // reports it too.
  EXPECT_TRUE(ctx.Cause()->Is(why));
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_EQ(child.Cause()->Text(), "plugin went away");
  // Only the first cancel counts.
  cancel(Error("second"));
  EXPECT_TRUE(ctx.Cause()->Is(why));

  auto [plain, cancel_plain] = WithCancelCause(Context::Background());
  cancel_plain(std::nullopt);
  EXPECT_TRUE(plain.Cause()->Is(Canceled()));
}

TEST(ContextTest, ValuesAreFoundUpTheChain) {
  Context base = WithValue(Context::Background(), kTaskKey, std::string("t1"));
  auto [mid, cancel] = WithCancel(base);
  // Going up from `top`, a lookup meets t2, then the count 3, then the cancellable `mid`, then t1.
  // `mid` lies below t1 only, so it still finds that one.
  Context top = WithValue(WithValue(mid, kCountKey, 3), kTaskKey, std::string("t2"));
  ASSERT_NE(top.Value(kTaskKey), nullptr);
  EXPECT_EQ(*top.Value(kTaskKey), "t2");  // the nearest wins
  EXPECT_EQ(*mid.Value(kTaskKey), "t1");
  EXPECT_EQ(*top.Value(kCountKey), 3);
  EXPECT_EQ(top.Value(kOtherKey), nullptr);  // same type, other key
  EXPECT_EQ(Context::Background().Value(kTaskKey), nullptr);
  // A value context ends with its parent.
  cancel();
  EXPECT_TRUE(top.IsDone());
}

TEST(ContextTest, WithoutValuesKeepsTheEndAndTheDeadlineOnly) {
  Context valued = WithValue(Context::Background(), kTaskKey, std::string("t1"));
  auto [timed, cancel] = WithTimeout(valued, 1h);
  // One value sits above the deadline and one directly below it, so both must be hidden while the
  // deadline still shows through.
  Context bare = WithoutValues(WithValue(timed, kCountKey, 3));
  EXPECT_EQ(bare.Value(kTaskKey), nullptr);
  EXPECT_EQ(bare.Value(kCountKey), nullptr);
  EXPECT_EQ(bare.Deadline(), timed.Deadline());
  // Values added below it are found; its children end with the original.
  Context again = WithValue(bare, kTaskKey, std::string("t2"));
  EXPECT_EQ(*again.Value(kTaskKey), "t2");
  auto [child, cancel_child] = WithCancel(again);
  cancel();
  EXPECT_TRUE(bare.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  cancel_child();
  EXPECT_EQ(WithoutValues(Context::Background()).Value(kTaskKey), nullptr);
}

TEST(ContextTest, ChildrenDoNotPileUpOnALongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  size_t armed = internal::PendingDeadlinesForTest();
  // Each round drops its handles and cancel functions at the closing brace. The 500 even rounds
  // cancel first; the 500 odd ones rely on the drop alone to remove the registration and the 1h
  // timer.
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = WithTimeout(parent, 1h);
    auto [grandchild, cancel2] = WithCancel(child);
    if (i % 2 == 0) cancel();  // ended explicitly; the others are just dropped
  }
  EXPECT_EQ(internal::ChildCountForTest(parent), 0u);
  EXPECT_EQ(internal::PendingDeadlinesForTest(), armed);

  // A cancel function kept alive does not keep its context registered once it ended.
  std::vector<CancelFunc> kept;
  for (int i = 0; i < 10; ++i) {
    auto [child, cancel] = WithCancel(parent);
    cancel();
    // With the function still held when the children are counted, it is the cancel itself that has
    // to unregister the context, not the destruction of the function.
    kept.push_back(cancel);
  }
  EXPECT_EQ(internal::ChildCountForTest(parent), 0u);
  for (auto& c : kept) c();

  // Live children stay registered, even without their cancel function, and end with the parent.
  std::vector<Context> live;
  // Only the context is kept; its cancel function dies with the temporary pair, which must neither
  // end the context nor unregister it.
  for (int i = 0; i < 10; ++i) live.push_back(WithCancel(parent).first);
  EXPECT_EQ(internal::ChildCountForTest(parent), 10u);
  cancel_parent();
  EXPECT_EQ(internal::ChildCountForTest(parent), 0u);
  for (auto& c : live) EXPECT_TRUE(c.IsDone());
}

TEST(ContextTest, ManyDeadlinesAllFire) {
  size_t armed = internal::PendingDeadlinesForTest();
  std::vector<Context> ctxs;
  std::vector<CancelFunc> cancels;
  // Timeouts run from 0 to 9950 microseconds in steps of 50, so early deadlines can fire while
  // later ones are still being added. No cancel function is called, so only a deadline can end
  // these contexts.
  for (int i = 0; i < 200; ++i) {
    auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(50 * i));
    ctxs.push_back(c);
    cancels.push_back(cancel);
  }
  for (auto& c : ctxs) {
    ASSERT_TRUE(c.Done().WaitFor(30s));
    EXPECT_TRUE(c.Err()->Is(DeadlineExceeded()));
  }
  // Polled, because the waits above return on the closed signal, which does not tell whether the
  // timer has already left the count.
  EXPECT_TRUE(Eventually([&] { return internal::PendingDeadlinesForTest() == armed; }));
}

}  // namespace
}  // namespace zelk::pkg::sync
