/*
 * Tests WaitGroup, Once and the one-shot Signal with real threads. The threads are jthreads, whose
 * destructors join, so checks placed after a thread scope see the final counts.
 */
#include "pkg/sync/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/sync/signal.h"

namespace zelk::pkg::sync {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));  // nothing to wait for
  Signal go;
  std::atomic<int> finished = 0;
  std::vector<std::jthread> threads;
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.Wait();
      ++finished;
      wg.Done();
    });
  }
  // No thread can get past `go` yet, so the counter stays at 8 and this wait must time out.
  EXPECT_FALSE(wg.WaitFor(1ms));
  go.Close();
  wg.Wait();
  EXPECT_EQ(finished, 8);
  EXPECT_THROW(wg.Done(), std::logic_error);
}

TEST(WaitGroupTest, GroupMayBeDestroyedRightAfterWait) {
  // The last Done must not touch the group after the waiter was released.
  for (int i = 0; i < 200; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add(1);
    // The lambda holds a raw pointer, so the reset below can come while this thread is still
    // returning from Done.
    std::jthread t([g = wg.get()] { g->Done(); });
    wg->Wait();
    wg.reset();
  }
}

TEST(OnceTest, RunsOnceEvenUnderConcurrencyAndAfterThrowing) {
  Once once;
  std::atomic<int> runs = 0;
  std::atomic<int> saw_effect = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        once.Do([&] { ++runs; });
        // Every caller returns only after the function has finished.
        if (runs == 1) ++saw_effect;
      });
    }
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(saw_effect, 8);

  Once throwing;
  // Do marks itself done in a destructor, so the flag is set during unwinding too and the second
  // function never runs.
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("first"); }), std::runtime_error);
  bool ran_again = false;
  throwing.Do([&] { ran_again = true; });
  EXPECT_FALSE(ran_again);
}

TEST(SignalTest, ClosesOnceAndReleasesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
  std::atomic<int> woke = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // A thread may arrive before or after Close: it is woken from the queue or sees the flag at
      // once, and both count as success.
      threads.emplace_back([&, s] {
        if (s.WaitFor(60s)) ++woke;
      });
    }
    Signal copy = s;
    EXPECT_TRUE(copy.Close());
    EXPECT_FALSE(s.Close());
  }
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.IsClosed());
  s.Wait();  // closed: returns at once
  EXPECT_TRUE(s.WaitFor(0ms));
}

}  // namespace
}  // namespace zelk::pkg::sync
