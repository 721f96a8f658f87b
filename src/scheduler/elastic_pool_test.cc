#include "scheduler/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"
#include "testing/support/eventually.h"

namespace zelk::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::support::Eventually;

TEST(ElasticPoolTest, ReusesThreadsThatFinished) {
  auto pool = elasticPool::New("test", pkg::log::Entry());
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 50; ++i) {
    pkg::sync::Signal done;
    // Signals by value: the thread keeps a share of one while it closes it.
    ASSERT_TRUE(pool->Go([&mu, &seen, done] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
      done.Close();
    }));
    ASSERT_TRUE(done.WaitFor(30s));
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == pool->Threads(); }));
  }
  // One after the other, the work never needed a second thread.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool->Threads(), 1u);
  EXPECT_NE(seen.count(std::this_thread::get_id()), 1u);
}

TEST(ElasticPoolTest, BlockedThreadsHoldUpWorkOnlyForItsPatience) {
  auto pool = elasticPool::New("test", pkg::log::Entry(),
                               {.threads = 2, .patience = 20ms, .idle = 60s, .keep = 1});
  pkg::sync::Signal release;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool->Go([&] {
      ++blocked;
      release.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return blocked == 2; }));
  // Both threads hold: the next pieces wait, then get threads of their own.
  pkg::sync::WaitGroup ran;
  ran.Add(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Go([&] { ran.Done(); }));
  EXPECT_TRUE(ran.WaitFor(30s));
  EXPECT_GE(pool->Threads(), 3u);
  release.Close();
  EXPECT_TRUE(Eventually([&] { return pool->Queued() == 0 && pool->Idle() == pool->Threads(); }));
}

TEST(ElasticPoolTest, IdleThreadsEndButTheKeptOnes) {
  auto pool = elasticPool::New("test", pkg::log::Entry(),
                               {.threads = 8, .patience = 20ms, .idle = 50ms, .keep = 1});
  pkg::sync::Signal release;
  pkg::sync::WaitGroup started;
  started.Add(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool->Go([&] {
      started.Done();
      release.Wait();
    }));
  }
  ASSERT_TRUE(started.WaitFor(30s));
  EXPECT_EQ(pool->Threads(), 4u);
  release.Close();
  EXPECT_TRUE(Eventually([&] { return pool->Threads() == 1; }));
  // A crash ends neither the thread nor the pool.
  pkg::sync::Signal after;
  ASSERT_TRUE(pool->Go([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool->Go([after] { after.Close(); }));
  EXPECT_TRUE(after.WaitFor(30s));
}

}  // namespace
}  // namespace zelk::scheduler
