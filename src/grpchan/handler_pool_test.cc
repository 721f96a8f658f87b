#include "grpchan/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "grpchan/spin.h"
#include "grpchan/status.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"

namespace zelk::grpchan {
namespace {

using namespace std::chrono_literals;
using testing::support::Eventually;

TEST(HandlerPoolTest, ThreadsAreReusedGrowWithConcurrencyAndLeaveWhenIdle) {
  // Never destroyed: its threads may outlive the test body by a moment.
  static auto* pool = new HandlerPool(HandlerPool::Options{.spin = 5us, .idle_exit = 200ms});
  // Threads of an earlier run of this test leave when idle.
  ASSERT_TRUE(Eventually([&] { return pool->ThreadCount() == 0; }, 10s));
  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) {
    pool->Run([&ran] { ran.fetch_add(1); });
    ASSERT_TRUE(Eventually([&] { return ran.load() == i + 1; }));
    // One job at a time needs one thread, taken back from the idle list each time.
    ASSERT_TRUE(Eventually([&] { return pool->IdleCount() == 1; }));
  }
  EXPECT_EQ(pool->ThreadCount(), 1u);

  // Jobs that wait on each other run at the same time, each on its own thread.
  pkg::sync::Signal release;
  std::atomic<int> waiting = 0;
  for (int i = 0; i < 4; ++i) {
    pool->Run([release, &waiting] {
      waiting.fetch_add(1);
      release.Wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 4; }));
  EXPECT_EQ(pool->ThreadCount(), 4u);
  release.Close();
  ASSERT_TRUE(Eventually([&] { return pool->ThreadCount() == 0; }, 10s));

  // A job that throws leaves the pool working.
  pool->Run([] { throw std::runtime_error("job bug"); });
  pool->Run([&ran] { ran.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return ran.load() == 21; }));
}

TEST(HandlerPoolTest, AJobReachesAThreadStillCheckingForWorkWithoutWakingIt) {
  // A check far longer than the test's gaps between jobs. Never destroyed: its thread checks on
  // for a moment after the test.
  static auto* pool = new HandlerPool(HandlerPool::Options{.spin = 5s, .idle_exit = 1h});
  std::atomic<int> ran = 0;
  for (int i = 0; i < 5; ++i) {
    pool->Run([&ran] { ran.fetch_add(1); });
    ASSERT_TRUE(Eventually([&] { return ran.load() == i + 1 && pool->IdleCount() == 1; }));
  }
  const HandlerPool::Counts counts = pool->Counted();
  EXPECT_EQ(counts.started, 1u);
  EXPECT_EQ(counts.awake, 4u);
  EXPECT_EQ(counts.woken, 0u);
  EXPECT_EQ(counts.wakeups(), 1u);
}

TEST(AdaptiveSpinTest, MissesHalveTheBudgetToNoneAndShortWaitsDoubleItBack) {
  AdaptiveSpin spin(std::chrono::microseconds(8));
  EXPECT_EQ(spin.budget(), 8us);
  spin.Missed(spin.budget());
  EXPECT_EQ(spin.budget(), 4us);
  // A wait as long as the longest spin would not have ended within it.
  spin.Waited(8us);
  EXPECT_EQ(spin.budget(), 4us);
  spin.Missed(spin.budget());
  spin.Missed(spin.budget());
  EXPECT_EQ(spin.budget(), 1us);
  // Below a microsecond a spin is not started.
  spin.Missed(spin.budget());
  EXPECT_EQ(spin.budget(), 0ns);
  spin.Waited(1h);
  EXPECT_EQ(spin.budget(), 0ns);
  // Short waits bring it back a step each, never beyond the longest.
  for (auto expected : {1us, 2us, 4us, 8us, 8us}) {
    spin.Waited(3us);
    EXPECT_EQ(spin.budget(), expected);
  }
}

TEST(HandlerPoolTest, HandlerCrashIsInternalWithTheText) {
  std::exception_ptr crash;
  try {
    throw std::runtime_error("it broke");
  } catch (...) {
    crash = std::current_exception();
  }
  const Error err = HandlerCrash("/s/m", crash);
  EXPECT_EQ(CodeOf(err), Code::kInternal);
  EXPECT_EQ(MessageOf(err), "it broke");
}

}  // namespace
}  // namespace zelk::grpchan
