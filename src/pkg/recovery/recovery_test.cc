/*
 * Crashes guarded work on purpose, in the calling thread, in joined threads and in detached ones,
 * and compares what reaches an in-memory log sink with the entries the guard must write. Work on a
 * joined thread is checked after its join, which makes its writes to captured locals visible.
 * Detached work cannot be joined, so those tests wait with a timeout on the sink or on a condition
 * variable. The remaining tests cover crash texts, thread names, stop requests, thread reuse and
 * the SIGPIPE setting.
 */
#include "pkg/recovery/recovery.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace zelk::pkg::recovery {
namespace {

using log::Level;

// Members initialize in declaration order, and both the sink and the entry are built from the
// logger, so it has to stay first.
struct Captured {
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>();
  std::shared_ptr<log::MemorySink> sink = log::CaptureForTest(logger);
  log::Entry entry = log::Entry(logger).With("_module", "test");
};

// A missing field gives "<absent>", so a failed comparison tells it apart from an empty one.
std::string FieldText(const log::Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : value::Sprint(it->second);
}

TEST(RecoveryTest, CrashTextOfEveryKindOfValue) {
  struct Case {
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw Error("plugin went away"); }, "plugin went away"},
      {[] { throw std::string("a string"); }, "a string"},
      {[] { throw "a literal"; }, "a literal"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::exception_ptr ep;
    try {
      c.thrower();
    } catch (...) {
      // The exception_ptr keeps the thrown object alive after the handler ends, so its text can be
      // read below.
      ep = std::current_exception();
    }
    EXPECT_EQ(CrashText(ep), c.want);
  }
  EXPECT_EQ(CrashText(nullptr), "unknown exception");
}

TEST(RecoveryTest, CrashInGuardedThreadLogsFourEntriesAndProcessLivesOn) {
  Captured cap;
  std::mutex held;
  {
    // The inner scope makes the jthread's destructor join here, so all four records are written
    // before the sink is read.
    std::jthread t = Go("core plugin Run", cap.entry, [&] {
      std::lock_guard lock(held);
      throw std::runtime_error("boom");
    });
  }
  // The crash unwound the thread: its lock was released on the way out.
  ASSERT_TRUE(held.try_lock());
  // A successful try_lock leaves this thread owning the mutex, and destroying a locked mutex is
  // undefined.
  held.unlock();

  auto records = cap.sink->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, Level::kWarning);
  EXPECT_EQ(records[0].message, "Panic from core plugin Run: boom");
  EXPECT_EQ(FieldText(records[0], "error"), "boom");
  EXPECT_EQ(FieldText(records[0], "_module"), "test");
  EXPECT_EQ(records[1].level, Level::kWarning);
  EXPECT_NE(records[1].message.find(" 0# "), std::string::npos) << records[1].message;
  EXPECT_EQ(records[2].level, Level::kError);
  EXPECT_EQ(records[2].message, "Panic while handling panic: boom");
  EXPECT_EQ(FieldText(records[2], "error"), "boom");
  EXPECT_EQ(records[3].level, Level::kWarning);
  EXPECT_NE(records[3].message.find(" 0# "), std::string::npos);

  // The process and its logger are still fine.
  cap.entry.Info("still here");
  EXPECT_TRUE(cap.sink->Contains("still here"));
}

TEST(RecoveryTest, SwallowStopsAfterTheStackAndCleanRunLogsNothing) {
  Captured cap;
  Set(
      cap.entry, "quiet", [] { throw std::logic_error("ignored"); }, true);
  auto records = cap.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Panic from quiet: ignored");
  EXPECT_EQ(records[1].level, Level::kWarning);

  // Drops the two crash records, so the emptiness check below covers the clean run alone.
  cap.sink->Clear();
  bool ran = false;
  Set(cap.entry, "fine", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(cap.sink->Records().empty());
}

TEST(RecoveryTest, ThreadsAreNamedAfterTheirLabel) {
  Captured cap;
  auto name_of = [&](std::string label) {
    std::string got;
    Go(label, cap.entry, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof(buf));
      got = buf;
    }).join();
    return got;
  };
  EXPECT_EQ(name_of("monitor"), "monitor");
  // "scheduler" is 9 bytes, the blank makes 10, "task" 14 and the next blank 15, so the cut name
  // ends with a blank.
  EXPECT_EQ(name_of("scheduler task watcher"), "scheduler task ");
}

TEST(RecoveryTest, StopTokenFormStopsWhenTheOwnerGoesAway) {
  Captured cap;
  std::atomic<bool> saw_stop = false;
  {
    std::jthread t = Go("loop", cap.entry, [&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false, so only the stop request from the jthread's destructor can
      // end this wait.
      cv.wait(lock, st, [] { return false; });
      saw_stop = st.stop_requested();
    });
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(cap.sink->Records().empty());
}

TEST(RecoveryTest, DetachedThreadIsGuardedToo) {
  Captured cap;
  GoDetached("detached", cap.entry, [] { throw std::runtime_error("late crash"); });
  EXPECT_TRUE(
      cap.sink->WaitFor([](const auto& rs) { return rs.size() == 4; }, std::chrono::seconds(30)));
  EXPECT_TRUE(cap.sink->Contains("Panic from detached: late crash"));
}

// Detached work runs at once even while earlier work hangs, and a thread whose work ended takes
// later work, under its new name, instead of a new thread being made each time.
TEST(RecoveryTest, DetachedWorkNeverWaitsAndReusesFinishedThreads) {
  Captured cap;
  // The counter covers the whole process, including jobs of earlier tests, so only the difference
  // is meaningful.
  const uint64_t jobs_before = DetachedJobs();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int hung = 0;
  for (int i = 0; i < 3; ++i) {
    GoDetached("hung", cap.entry, [&] {
      std::unique_lock lock(mu);
      ++hung;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --hung;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // No hung job can end before `release` is set, so reaching 3 proves that all three run at the
    // same time.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return hung == 3; }));
  }

  std::set<pid_t> seen;
  bool reused = false;
  std::string name;
  int started = 0;
  for (int i = 0; i < 200 && !reused; ++i) {
    ++started;
    std::atomic<pid_t> tid = 0;
    // Successive labels differ, so a thread taking the very next job must be renamed to pass the
    // name check.
    GoDetached("worker-" + std::to_string(i % 10), cap.entry, [&tid, &name, &mu, &cv] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lock(mu);
      name = buf;
      tid = gettid();
      // Notifying under the lock means the waiter cannot go on, and end the life of this round's
      // `tid`, while the job still uses it.
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return tid != 0; }));
    EXPECT_EQ(name, "worker-" + std::to_string(i % 10));
    // insert reports false for a thread id already seen. A job signals before its thread has
    // parked, so the next job may still get a new thread; hence up to 200 tries.
    reused = !seen.insert(tid).second;
  }
  EXPECT_TRUE(reused) << "200 short jobs ran on " << seen.size() << " new threads";
  // Every job counts as one hand-over, whether a parked thread or a new one took it.
  EXPECT_EQ(DetachedJobs() - jobs_before, static_cast<uint64_t>(3 + started));
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  // The hung jobs refer to this function's locals, so they must finish before it returns; the wait
  // releases `mu` to let them.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return hung == 0; }));
  EXPECT_TRUE(cap.sink->Records().empty());
}

TEST(RecoveryTest, IgnoreSigpipeTurnsBrokenPipeIntoAnError) {
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only read end closed, the write below has no reader and would raise SIGPIPE if it
  // were not ignored.
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
}  // namespace zelk::pkg::recovery
