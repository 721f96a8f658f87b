/*
 * Checks who may hold the lock together, that a waiting writer goes ahead of new readers, and what
 * the traced forms log. The Try forms serve as probes: they answer at once, so one thread can ask
 * about a lock that it holds itself. The log test reads its records from a captured process-wide
 * logger.
 */
#include "pkg/sync/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::sync {
namespace {

using testing::support::Eventually;

TEST(RWMutexTest, TryFormsSeeTheHolders) {
  RWMutex mu;
  EXPECT_TRUE(mu.TryRLock());
  EXPECT_TRUE(mu.TryRLock());  // readers share
  EXPECT_FALSE(mu.TryLock());  // a shared holder keeps a writer out at once
  mu.RUnlock();
  mu.RUnlock();
  EXPECT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryRLock());
  EXPECT_FALSE(mu.TryLock());
  mu.Unlock();

  auto reader = mu.RLocker();
  reader.Lock();
  EXPECT_FALSE(mu.TryLock());
  reader.Unlock();
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(RWMutexTest, AWaitingWriterKeepsNewReadersOut) {
  RWMutex mu;
  mu.RLock();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    mu.Lock();
    written = true;
    mu.Unlock();
  });
  // Once the writer waits, a new reader is refused although only readers hold the lock.
  EXPECT_TRUE(Eventually([&] {
    // A share won here must be given back at once; kept, it would block the writer for good after
    // the main thread releases its own.
    if (mu.TryRLock()) {
      mu.RUnlock();
      return false;
    }
    return true;
  }));
  // The main thread still holds its share, so the refusal above came from a writer that waits, not
  // from one that holds the lock.
  EXPECT_FALSE(written.load());
  mu.RUnlock();
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(RWMutexTest, ReadersAndWritersExcludeEachOther) {
  RWMutex mu;
  int64_t a = 0;
  int64_t b = 0;  // always equal to `a` outside the writers' critical sections
  // Atomic because readers overlap under the shared lock, whereas `a` and `b` are plain and rely
  // on the mutex alone. A reader let in between the two increments would see `a` one ahead.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock lock(mu);
        if (a != b) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four writers add 2000 each; a lost update would leave less than 8000.
  EXPECT_EQ(a, 8000);
  EXPECT_EQ(bad.load(), 0);
}

TEST(RWMutexTest, TracedFormsLogAtTraceOnly) {
  // The traced forms write to the process-wide logger.
  auto sink = log::CaptureForTest();
  RWMutex mu;
  {
    auto [label, obtained] = mu.TracedLock("insert");
    EXPECT_EQ(label, "insert");
    mu.Unlock();
    LockMutexWithStats(label, obtained);
  }
  {
    auto [label, obtained] = mu.TracedRLock("lookup");
    mu.RUnlock();
    LockMutexWithStats(label, obtained);
  }
  // Three records for each round, in this order; the equal sizes also show that the plain Unlock
  // and RUnlock log nothing.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Lock acquiring (for writing)", "insert"},
      {"Lock acquired (for writing)", "insert"},
      {"Lock released", "insert"},
      {"Lock acquiring (for reading)", "lookup"},
      {"Lock acquired (for reading)", "lookup"},
      {"Lock released", "lookup"}};
  auto records = sink->Records();
  ASSERT_EQ(records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::kTrace);
    EXPECT_EQ(records[i].message, want[i].first);
    EXPECT_EQ(value::Sprint(records[i].fields.at("protected-operation")), want[i].second);
  }
  // The first record is written before the wait, so it carries the label and no duration yet.
  EXPECT_EQ(records[0].fields.size(), 1u);
  EXPECT_TRUE(records[1].fields.contains("mutex-acquired-after"));
  EXPECT_TRUE(records[2].fields.contains("mutex-locked-for"));
  EXPECT_EQ(records[2].fields.at("mutex-locked-for").type_name(), "time.Duration");

  // Drops the six earlier records, so that an empty sink proves the debug level silences tracing
  // while the lock is still taken.
  sink->Clear();
  log::Default()->SetLevel(log::Level::kDebug);
  auto [label, obtained] = mu.TracedLock("insert");
  mu.Unlock();
  LockMutexWithStats(label, obtained);
  EXPECT_TRUE(sink->Records().empty());
}

}  // namespace
}  // namespace zelk::pkg::sync
