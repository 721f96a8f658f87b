// The record workers with attempts scripted by the test: threads bounded under a flood of failing
// records, replacement of held records, one attempt at a time per key in order, a full queue
// making the submitter wait, and the end with the context.
#include "mgmt/holtc/manager/record_workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "testing/support/eventually.h"

namespace zelk::mgmt::holtc::manager {
namespace {

using namespace std::chrono_literals;
namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
using ::zelk::testing::support::Eventually;

constexpr auto kLong = 20s;

client::ConfigurationRecord Record(std::string key, std::string type, int64_t revision,
                                   std::string payload = "p") {
  client::ConfigurationRecord r;
  r.Key = std::move(key);
  r.Type = std::move(type);
  r.Revision = revision;
  r.Payload = std::move(payload);
  return r;
}

// What the attempts saw; a payload "fail" fails, "hold" waits for the gate, "throw" throws.
class Script {
 public:
  bool Attempt(const client::ConfigurationRecord& r, int64_t attempt) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.Key + "/" + r.Type + "@" + std::to_string(r.Revision) + "#" +
                      std::to_string(attempt));
      ++attempts_[r.Key];
      running_[r.Key]++;
      max_running_[r.Key] = std::max(max_running_[r.Key], running_[r.Key]);
      ++now_running_;
      max_now_running_ = std::max(max_now_running_, now_running_);
    }
    if (r.Payload.starts_with("hold")) gate_.Wait();
    {
      std::lock_guard lock(mu_);
      running_[r.Key]--;
      --now_running_;
    }
    if (r.Payload == "throw") throw std::runtime_error("bad record");
    return r.Payload.find("fail") == std::string::npos;
  }
  void Release() { gate_.Close(); }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int attempts(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(key);
    return it == attempts_.end() ? 0 : it->second;
  }
  int max_running(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = max_running_.find(key);
    return it == max_running_.end() ? 0 : it->second;
  }
  int max_now_running() const {
    std::lock_guard lock(mu_);
    return max_now_running_;
  }
  int now_running() const {
    std::lock_guard lock(mu_);
    return now_running_;
  }

 private:
  zsync::Signal gate_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, int> attempts_, running_, max_running_;
  int now_running_ = 0, max_now_running_ = 0;
};

class RecordWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = zlog::CaptureForTest();
    auto [ctx, cancel] = zsync::WithCancel(zsync::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    script_.Release();
    cancel_();
    if (workers_) workers_->Join();
  }
  void Make(RecordWorkers::Options options) {
    workers_ = std::make_unique<RecordWorkers>(
        ctx_, options, zlog::Entry().With("block", "manager"),
        [this](const client::ConfigurationRecord& r, int64_t n) { return script_.Attempt(r, n); });
  }
  size_t QuitLogs(const std::string& reason) const {
    size_t n = 0;
    for (const auto& r : sink_->WithMessage("Quit retry loop")) {
      n += pkg::value::Sprint(r.fields.at("reason")) == reason;
    }
    return n;
  }

  std::shared_ptr<zlog::MemorySink> sink_;
  zsync::Context ctx_;
  zsync::CancelFunc cancel_;
  Script script_;
  std::unique_ptr<RecordWorkers> workers_;
};

TEST_F(RecordWorkersTest, AFloodOfFailingRecordsSharesTheFewThreadsAndEachIsRetried) {
  Make({.workers = 3, .queued = 16, .retry = 20ms});
  constexpr int kRecords = 500;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(workers_->Submit(Record("k" + std::to_string(i), "bogus", i, "fail")));
    ASSERT_LE(workers_->Threads(), 3u);
    ASSERT_LE(workers_->Queued(), 16u);
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < kRecords; ++i) {
          if (script_.attempts("k" + std::to_string(i)) < 3) return false;
        }
        return true;
      },
      kLong));
  EXPECT_LE(workers_->Threads(), 3u);
  // Every record is still held, waiting for its next try, none of them on a thread of its own.
  EXPECT_EQ(workers_->Held(), static_cast<size_t>(kRecords));
  EXPECT_LE(script_.max_now_running(), 3);
}

TEST_F(RecordWorkersTest, AppliedRecordsAreLetGoAndSuccessEndsTheRetries) {
  Make({.workers = 2, .queued = 4, .retry = 20ms});
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(workers_->Submit(Record("k" + std::to_string(i), "t", i)));
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(script_.attempts("k" + std::to_string(i)), 1) << i;
}

TEST_F(RecordWorkersTest, ANewerRecordReplacesAHeldOneAndWaitsForARunningOne) {
  Make({.workers = 2, .queued = 8, .retry = 1h});
  // Running: the newer records wait, and of those only the newest is applied after it.
  ASSERT_TRUE(workers_->Submit(Record("k", "task", 1, "hold fail")));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("k") == 1; }, kLong));
  ASSERT_TRUE(workers_->Submit(Record("k", "task", 2)));
  ASSERT_TRUE(workers_->Submit(Record("k", "task", 3, "fail")));
  EXPECT_EQ(workers_->Held(), 2u);
  script_.Release();
  ASSERT_TRUE(Eventually([&] { return script_.attempts("k") == 2; }, kLong));
  // Waiting for its retry (an hour): replaced at once by the next record.
  ASSERT_TRUE(workers_->Submit(Record("k", "task", 4)));
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  EXPECT_EQ(script_.seen(), (std::vector<std::string>{"k/task@1#1", "k/task@3#1", "k/task@4#1"}));
  // 2 before it ran, 1 once its attempt failed, 3 while it waited for its retry.
  EXPECT_EQ(QuitLogs("worker no longer needed"), 3u);
}

TEST_F(RecordWorkersTest, OneAttemptAtATimePerKeyInTheirOrderAndOtherKeysAlongside) {
  Make({.workers = 4, .queued = 16, .retry = 1h});
  // The same key under two types: the second waits for the first; another key runs meanwhile.
  ASSERT_TRUE(workers_->Submit(Record("k", "task", 1, "hold")));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("k") == 1; }, kLong));
  ASSERT_TRUE(workers_->Submit(Record("k", "task/v2", 2)));
  ASSERT_TRUE(workers_->Submit(Record("other", "task", 3)));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("other") == 1; }, kLong));
  EXPECT_EQ(script_.attempts("k"), 1);
  script_.Release();
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  EXPECT_EQ(script_.max_running("k"), 1);
  const auto seen = script_.seen();
  EXPECT_LT(std::find(seen.begin(), seen.end(), "k/task@1#1"),
            std::find(seen.begin(), seen.end(), "k/task/v2@2#1"));
}

TEST_F(RecordWorkersTest, AFullQueueMakesTheSubmitterWaitAndDropsNothing) {
  Make({.workers = 1, .queued = 2, .retry = 1h});
  ASSERT_TRUE(workers_->Submit(Record("a", "t", 1, "hold")));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("a") == 1; }, kLong));
  ASSERT_TRUE(workers_->Submit(Record("b", "t", 2)));
  ASSERT_TRUE(workers_->Submit(Record("c", "t", 3)));
  // Replacing a queued record takes no room.
  ASSERT_TRUE(workers_->Submit(Record("c", "t", 4)));
  auto fourth =
      std::async(std::launch::async, [&] { return workers_->Submit(Record("d", "t", 5)); });
  EXPECT_EQ(fourth.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(workers_->Queued(), 2u);
  script_.Release();
  ASSERT_EQ(fourth.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(fourth.get());
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  EXPECT_EQ(script_.seen(), (std::vector<std::string>{"a/t@1#1", "b/t@2#1", "c/t@4#1", "d/t@5#1"}));
}

TEST_F(RecordWorkersTest, AnAttemptThatThrowsEndsItsRecordAndTheWorkerGoesOn) {
  Make({.workers = 1, .queued = 4, .retry = 10ms});
  ASSERT_TRUE(workers_->Submit(Record("x", "t", 1, "throw")));
  ASSERT_TRUE(workers_->Submit(Record("y", "t", 2)));
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  EXPECT_EQ(script_.attempts("x"), 1);
  EXPECT_EQ(script_.attempts("y"), 1);
  EXPECT_TRUE(sink_->Contains("Panic from holtc recordWorker: bad record"));
  EXPECT_EQ(workers_->Threads(), 1u);
}

TEST_F(RecordWorkersTest, TheContextEndsEveryWaitAndJoinDropsWhatIsHeld) {
  Make({.workers = 1, .queued = 1, .retry = 1h});
  ASSERT_TRUE(workers_->Submit(Record("a", "t", 1, "fail")));
  ASSERT_TRUE(
      Eventually([&] { return script_.attempts("a") == 1 && script_.now_running() == 0; }, kLong));
  ASSERT_TRUE(workers_->Submit(Record("b", "t", 2, "hold")));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("b") == 1; }, kLong));
  ASSERT_TRUE(workers_->Submit(Record("c", "t", 3)));
  auto waiting =
      std::async(std::launch::async, [&] { return workers_->Submit(Record("d", "t", 4)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel_();
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // The running attempt ends on its own; Join waits for it, nothing else.
  script_.Release();
  auto joined = std::async(std::launch::async, [&] { workers_->Join(); });
  ASSERT_EQ(joined.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(script_.attempts("c"), 0);
  EXPECT_EQ(workers_->Held(), 0u);
  EXPECT_FALSE(workers_->Submit(Record("e", "t", 5)));
}

// Workers exist while records are held: with nothing held they end after their idle time and the
// next record starts one again; a record waiting for its retry keeps its worker, so the retries go
// on however short the idle time.
TEST_F(RecordWorkersTest, IdleWorkersEndAndARetryKeepsOne) {
  Make({.workers = 2, .queued = 4, .retry = 30ms, .idle_end = 5ms});
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(workers_->Submit(Record("a", "t", round)));
    ASSERT_TRUE(workers_->Submit(Record("b", "t", round)));
    ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong)) << "round " << round;
    ASSERT_TRUE(Eventually([&] { return workers_->Threads() == 0; }, kLong)) << "round " << round;
  }
  EXPECT_EQ(script_.attempts("a"), 2);
  EXPECT_EQ(script_.attempts("b"), 2);

  ASSERT_TRUE(workers_->Submit(Record("c", "t", 3, "fail")));
  ASSERT_TRUE(Eventually([&] { return script_.attempts("c") >= 4; }, kLong));
  EXPECT_EQ(workers_->Threads(), 1u);
  ASSERT_TRUE(workers_->Submit(Record("c", "t", 4)));
  ASSERT_TRUE(Eventually([&] { return workers_->Held() == 0; }, kLong));
  ASSERT_TRUE(Eventually([&] { return workers_->Threads() == 0; }, kLong));
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager
