/*
 * Runs the processor against clients, a clock and a log kept in memory, and checks what leaves it,
 * in which order and what is kept when a send fails. Lines go in through Write or Submit,
 * GroupBuilder gathers them by tag, and the units reach a client that records, refuses or holds
 * them. Write returns once its lines were worked through, so a check right after it needs no wait;
 * after Submit a test has to poll or Close. Tests with a disk cache use a real directory, and
 * failed units come back from it through Handle.
 */
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk-cache/cache.h"
#include "pkg/chrono/clock.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "testing/logservice/lines.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::logs::batchprocessor {
namespace {

using namespace std::chrono_literals;
using messagebuilder::MessageBuilder;
using messagebuilder::MessageBuilderFactory;
using testing::logservice::Noise;
using testing::support::Eventually;
using testing::support::TempDir;
namespace plugin = plugin_lib::v2::plugin;

// The members are built in this order and lean on each other: the logger's initializer reads the
// sink, and the entry takes the logger. Moving one up would use a member before it is built.
struct Logs {
  std::shared_ptr<pkg::log::MemorySink> sink = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger = [this] {
    auto l = std::make_shared<pkg::log::Logger>();
    l->SetSink(sink);
    // The processor reports its timer tick and its closing batch at debug level, and tests look
    // for both messages; a higher level would hide them.
    l->SetLevel(pkg::log::Level::kDebug);
    return l;
  }();
  pkg::log::Entry entry{logger};
};

// A line without tags gets an empty group key from GroupBuilder and so the route "tag/".
MetricPtr Line(plugin::MetricValue value, plugin::TagMap tags = {}) {
  auto m = std::make_shared<plugin_lib::v2::internal::Metric>();
  m->Value_ = std::move(value);
  if (!tags.empty()) m->AddTags(tags);
  return m;
}

// Groups lines by their tags: a unit per group, routed "tag/<k.v,...>", lines joined by "\n".
class GroupBuilder final : public MessageBuilder {
 public:
  // Units come out sorted by key because the groups sit in an ordered map. The groups are not
  // cleared: the processor takes a new builder after each batch.
  Result<std::vector<BatchContent>> Done() override {
    std::vector<BatchContent> out;
    for (const auto& [key, lines] : groups_) {
      BatchContent c;
      c.Route = "tag/" + key;
      for (size_t i = 0; i < lines.size(); ++i) c.Data += (i ? "\n" : "") + lines[i];
      out.push_back(std::move(c));
    }
    return out;
  }
  // The size of the largest group, not the number of lines. The processor compares this with the
  // batch size.
  size_t Len() const override { return counter_; }
  size_t Bytes() const override { return bytes_; }
  // A value that is not text is refused before anything changes, so it adds to neither Len nor
  // Bytes.
  Result<> WriteMetric(plugin::Metric& m) override {
    const auto* text = std::get_if<std::string>(&m.Value());
    if (text == nullptr) return Fail("invalid metric type");
    std::string key;
    if (const auto* tags = m.Tags()) {
      // Tags a=1 and b=2, met in that order, give the key "a.1,b.2".
      for (const auto& [k, v] : *tags) key += (key.empty() ? "" : ",") + k + "." + v;
    }
    auto& g = groups_[key];
    g.push_back(*text);
    bytes_ += text->size() + messagebuilder::kLineOverhead;
    // Two lines in group a.1 and one in b.2 leave this at 2, though three lines are held.
    counter_ = std::max(counter_, g.size());
    return {};
  }

 private:
  std::map<std::string, std::vector<std::string>> groups_;
  size_t counter_ = 0;
  size_t bytes_ = 0;
};

class GroupFactory final : public MessageBuilderFactory {
 public:
  std::unique_ptr<MessageBuilder> New() const override { return std::make_unique<GroupBuilder>(); }
  // At the first line feed after the middle of the body.
  std::vector<BatchContent> Split(const BatchContent& unit) const override {
    // The search starts at the middle so that the parts come out about equal. For "a\nbc\nd" (6
    // bytes) it starts at 3 and finds the feed at 4, giving "a\nbc" and "d".
    const size_t at = unit.Data.find('\n', unit.Data.size() / 2);
    // With no feed in the second half, the last one before it is taken: "a\nbcdef" is cut into "a"
    // and "bcdef".
    const size_t cut = at != std::string::npos ? at : unit.Data.rfind('\n');
    // A single line cannot be cut. Fewer than two parts tells StoreFailed to give the unit up
    // instead of splitting it again.
    if (cut == std::string::npos) return {};
    // Both parts keep the route, tags and other fields. The feed at the cut goes to neither, so
    // joining the parts with "\n" restores the body.
    BatchContent a = unit, b = unit;
    a.Data = unit.Data.substr(0, cut);
    b.Data = unit.Data.substr(cut + 1);
    return {a, b};
  }
};

// Records every unit it is given; fails while `failing` is set.
class FakeClient final : public Client {
 public:
  void Close() override { closed = true; }
  Result<> Send(const BatchContent& c) override {
    // Send can run on the processing thread and on the cache's sender at once, while the test
    // reads through Sent.
    std::lock_guard lk(mu_);
    // Counted before the outcome is known, so failed sends are included; `sent_` holds accepted
    // units alone.
    ++attempts;
    if (failing) return Fail("connection refused");
    // Runs with the mutex held, so an answer that called Sent would deadlock.
    if (answer) {
      if (auto r = answer(c); !r) return r;
    }
    sent_.push_back(c);
    return {};
  }
  std::vector<BatchContent> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::atomic<bool> failing{false};
  std::atomic<bool> closed{false};
  std::atomic<int> attempts{0};
  // Set before the client is used: an answer of the service for each unit.
  std::function<Result<>(const BatchContent&)> answer;

 private:
  mutable std::mutex mu_;
  std::vector<BatchContent> sent_;
};

// The processor keeps a bare pointer to `clock`, so a fixture has to be declared before the
// processor made from it. The processor is then destroyed first, and its destructor joins the
// thread while the clock still exists.
struct Fixture {
  Logs logs;
  pkg::chrono::FakeClock clock;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // Returns a processor that is already started. A null cache becomes the no-op manager.
  std::shared_ptr<BatchProcessor> Make(int64_t size, std::chrono::nanoseconds timeout,
                                       std::shared_ptr<diskcache::Manager> cache = nullptr) {
    auto p = NewBatchProcessor(client, size, timeout, std::move(cache),
                               std::make_shared<GroupFactory>(), logs.entry, &clock);
    p->Start();
    return p;
  }
};

TEST(BatchProcessor, SendsAllGroupsWhenTheLargestReachesTheBatchSize) {
  Fixture f;
  auto p = f.Make(3, 10s);
  p->Write({Line("1", {{"a", "1"}}), Line("2", {{"a", "1"}}), Line("3", {{"b", "2"}})});
  // Three lines are held, but the largest group has two, below the size of 3. Write has returned,
  // so a batch they had filled would already be here.
  EXPECT_TRUE(f.client->Sent().empty());
  // The third line of a.1 fills that group, and b.2 goes out with it although it holds a single
  // line.
  p->Write({Line("4", {{"a", "1"}})});
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 2; }, 5s));
  auto sent = f.client->Sent();
  std::map<std::string, std::string> by_route;
  for (const auto& u : sent) by_route[u.Route] = u.Data;
  EXPECT_EQ(by_route,
            (std::map<std::string, std::string>{{"tag/a.1", "1\n2\n4"}, {"tag/b.2", "3"}}));
  p->Close();
  EXPECT_EQ(f.client->Sent().size(), 2u);  // nothing was pending
  EXPECT_TRUE(f.client->closed);
}

TEST(BatchProcessor, TimerSendsTheBatchItsTimeoutAfterTheFirstLine) {
  Fixture f;
  auto p = f.Make(1000, 10s);
  p->Write({Line("1")});
  // The deadline is 10s on the fake clock. The timer thread must be asleep on it before the clock
  // is moved.
  ASSERT_TRUE(f.clock.WaitForSleepers(1, 5s));
  f.clock.Advance(5s);
  p->Write({Line("2"), Line("3"), Line("4"), Line("5")});  // later lines do not restart it
  // Now at 9s, one second short of the deadline. Had the lines written at 5s restarted the timer,
  // the step to 10s below would send nothing.
  f.clock.Advance(4s);
  EXPECT_TRUE(f.clock.WaitForSleepers(1, 5s));
  EXPECT_TRUE(f.client->Sent().empty());
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 5s));
  EXPECT_EQ(f.client->Sent()[0].Data, "1\n2\n3\n4\n5");
  EXPECT_TRUE(f.logs.sink->Contains("Sending batched messages by timer tick"));
  // The next batch starts a timer of its own.
  p->Write({Line("6")});
  ASSERT_TRUE(f.clock.WaitForSleepers(1, 5s));
  f.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 2; }, 5s));
}

TEST(BatchProcessor, WithoutTimeoutSendsOnSizeOrAtClose) {
  Fixture f;
  auto p = f.Make(1000, 0s);
  p->Write({Line("1"), Line("2")});
  // A zero timeout means the timer is not armed at all, rather than due at once, so nothing sleeps
  // on the clock.
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  f.clock.Advance(1h);
  EXPECT_TRUE(f.client->Sent().empty());
  // Close joins the processing thread, so the pending batch has been sent when it returns and the
  // checks need no polling.
  p->Close();
  ASSERT_EQ(f.client->Sent().size(), 1u);
  EXPECT_EQ(f.client->Sent()[0].Data, "1\n2");
  EXPECT_TRUE(f.logs.sink->Contains("Sending batched messages because processing will be closed"));
  // After the close, lines are dropped and Write does not wait.
  p->Write({Line("3")});
  p->Submit({Line("4")});
  EXPECT_EQ(f.client->Sent().size(), 1u);
}

TEST(BatchProcessor, NonTextValueIsLoggedAndDropped) {
  Fixture f;
  auto p = f.Make(1, 0s);
  // With a batch size of 1, "ok" fills a batch by itself. The refused number before it leaves the
  // builder empty and does not stop the lines taken with it.
  p->Write({Line(int64_t{5}), Line("ok")});
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 5s));
  auto recs = f.logs.sink->WithMessage("could not add metric to batch");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(recs[0].fields.at("error")), "invalid metric type");
}

TEST(BatchProcessor, SubmitKeepsOrderAndCloseTakesEveryLineHandedIn) {
  Fixture f;
  auto p = f.Make(1, 0s);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // Submit returns once the line is queued, so many lines may still be waiting when Close is
    // called. With a batch size of 1 each becomes a unit, which makes their order visible.
    p->Submit({Line(std::to_string(i))});
    expected.push_back(std::to_string(i));
  }
  p->Close();  // takes every line handed in before it
  std::vector<std::string> got;
  for (const auto& u : f.client->Sent()) got.push_back(u.Data);
  EXPECT_EQ(got, expected);
}

// A client whose sends wait until the service is let go, as a service that hangs.
class HangingClient final : public Client {
 public:
  void Close() override {}
  Result<> Send(const BatchContent& c) override {
    std::unique_lock lk(mu_);
    // Counted before the wait, so Entered tells that a send is under way, not that it has
    // finished.
    ++entered_;
    // The wait gives up the mutex, which lets the test call Entered, Sent and Release meanwhile.
    // `released_` stays set, so later sends pass straight through.
    cv_.wait(lk, [&] { return released_; });
    sent_.push_back(c.Data);
    return {};
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Entered() const {
    std::lock_guard lk(mu_);
    return entered_;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int entered_ = 0;
  std::vector<std::string> sent_;
};

// While the service hangs, what the processor holds stays within its bound: submissions wait for
// room (one given up by its caller returns its lines as not taken), and once the service answers
// every line goes out once, in order, the waiting submissions taken many a wake-up.
TEST(BatchProcessor, AHangingServiceHoldsSubmissionsBackAtTheBoundAndLosesNothing) {
  Logs logs;
  auto client = std::make_shared<HangingClient>();
  constexpr size_t kBound = 100;
  auto p = NewBatchProcessor(client, 10, 0s, nullptr, std::make_shared<GroupFactory>(), logs.entry,
                             nullptr, {.lines = kBound, .bytes = size_t{1} << 20});
  p->Start();
  // Calls larger than the quarter of the bound that the intake takes at a time.
  constexpr int kCalls = 40;
  constexpr int kPerCall = 90;
  // 100 / 4 = 25 lines, the piece Submit cuts by, so a call of 90 goes in as 25, 25, 25 and 15.
  constexpr size_t kPiece = kBound / 4;
  std::atomic<int> calls{0};
  std::jthread feeder([&] {
    for (int c = 0; c < kCalls; ++c) {
      std::vector<MetricPtr> batch;
      // Numbers run on across the calls, 0 to 3599, so a lost, repeated or misplaced line shows in
      // the final comparison.
      for (int i = 0; i < kPerCall; ++i) batch.push_back(Line(std::to_string(c * kPerCall + i)));
      EXPECT_EQ(p->Submit(std::move(batch)), 0u);
      ++calls;
    }
  });
  // The first batch hangs in its send, the intake fills and the feeder waits.
  ASSERT_TRUE(Eventually([&] { return client->Entered() == 1 && p->Waiting() >= kBound; }, 10s));
  const int stalled = calls.load();
  // Held at most: the unit in its send with the rest of the metrics taken with it, and the
  // intake, each its bound and a piece.
  EXPECT_LE(static_cast<size_t>(stalled * kPerCall), 2 * (kBound + kPiece));
  EXPECT_LE(p->Waiting(), kBound + kPiece);
  {
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context::Background(), 100ms);
    // The intake is full and the send hangs, so the 100 ms run out and the one line is handed
    // back. It must not turn up in the final comparison either.
    EXPECT_EQ(p->Submit({Line("given up")}, ctx), 1u);
  }
  EXPECT_EQ(calls.load(), stalled);

  client->Release();
  feeder.join();
  p->Close();
  std::vector<std::string> got;
  for (const auto& body : client->Sent()) {
    for (size_t start = 0;;) {
      const size_t nl = body.find('\n', start);
      // On the last line `nl` is npos and the length becomes huge; substr then stops at the end of
      // the body.
      got.push_back(body.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < kCalls * kPerCall; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
  // 3600 / 25 / 2 = 72. The calls make 160 pieces, so fewer than 72 wake-ups means more than two
  // pieces were taken at a time on average.
  EXPECT_LT(p->ReceiverWakeups(), static_cast<uint64_t>(kCalls * kPerCall / kPiece / 2));
}

TEST(StoredData, RoundTripsAllSevenFieldsAndRefusesGarbage) {
  // All seven fields are filled, so one lost on the way breaks the equality below. The data holds
  // a zero byte and is built with its length, 7, or it would end after "bin".
  BatchContent c{.Route = "tag/a.1",
                 .Headers = {{"X-A", "1"}},
                 .Data = std::string("bin\0ary", 7),
                 .Source = "10.0.0.1",
                 .Tags = {"a.1", "b.2"},
                 .Metadata = {{"__site", "s"}},
                 .Messages = {"m1", "m2"}};
  auto back = DecodeStoredData(EncodeStoredData(c));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  // Field numbers are fixed: route (1) = "r", data (3) = "d".
  auto fixed =
      DecodeStoredData(std::string("\x0a\x01r\x1a\x01"
                                   "d",
                                   6));
  // A tag byte is the field number times 8 plus wire type 2: 0x0a is field 1 and 0x1a field 3,
  // each followed by the length 1. The literal is split before "d" because "\x01d" would be read
  // as one escape.
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Route, "r");
  EXPECT_EQ(fixed->Data, "d");
  auto bad = DecodeStoredData("\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proto: cannot parse invalid wire-format data");

  // The cache keeps the record gzipped; the plain form of earlier versions reads as well.
  auto block = EncodeStoredBlock(c);
  ASSERT_TRUE(block) << block.error().Text();
  // These two bytes are how decoding tells the forms apart.
  EXPECT_EQ(block->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(DecodeStoredData(*block).value(), c);
  EXPECT_EQ(DecodeStoredData(EncodeStoredData(c)).value(), c);
  // The magic is still there, so the cut block goes to Gunzip, and its error comes back instead of
  // the protobuf one.
  auto cut = DecodeStoredData(block->substr(0, block->size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "gunzip: not one whole gzip stream");
}

// The short intervals bring resends within the tests' waits. Two managers given the same `dir` use
// the same directory, which is how a restart is played.
diskcache::Config CacheConfig(const TempDir& dir) {
  diskcache::Config c;
  c.DirPath = dir.File("cache");
  c.Name = "batches";
  c.ResendInterval = diskcache::Duration(std::chrono::nanoseconds(50ms));
  c.SyncInterval = diskcache::Duration(std::chrono::nanoseconds(20ms));
  c.ApplyDefaults();
  return c;
}

TEST(BatchProcessor, FailedUnitIsCachedAndResentThroughHandle) {
  TempDir dir;
  Fixture f;
  auto cache = diskcache::NewManager(f.logs.entry, CacheConfig(dir));
  ASSERT_TRUE(cache) << cache.error().Text();
  f.client->failing = true;
  auto p = f.Make(1, 0s, *cache);
  p->Write({Line("lost?", {{"a", "1"}})});
  // The service stays down until the first send has failed. Had it answered earlier, the unit
  // would have gone out directly and not through the cache.
  ASSERT_TRUE(f.logs.sink->WaitForMessage("Failed to send data", 5000ms));
  f.client->failing = false;
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 10s));
  EXPECT_EQ(f.client->Sent()[0].Data, "lost?");
  EXPECT_EQ(f.client->Sent()[0].Route, "tag/a.1");
  p->Close();
}

TEST(BatchProcessor, CloseStoresThePendingBatchForTheNextRun) {
  TempDir dir;
  {
    Fixture f;
    f.client->failing = true;
    auto cache = diskcache::NewManager(f.logs.entry, CacheConfig(dir));
    ASSERT_TRUE(cache);
    auto p = f.Make(1000, 0s, *cache);
    // Two lines are far below the batch size and there is no timer, so they are still pending when
    // Close sends them, fails and stores them.
    p->Submit({Line("a"), Line("b")});
    p->Close();
    EXPECT_FALSE(f.logs.sink->Contains("Failed to cache batch"));
    EXPECT_TRUE(f.client->Sent().empty());
  }
  Fixture f;
  auto cache = diskcache::NewManager(f.logs.entry, CacheConfig(dir));
  ASSERT_TRUE(cache);
  // Nothing is written in this run, so the unit that arrives can only come from the directory the
  // first run left.
  auto p = f.Make(1000, 0s, *cache);
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 10s));
  EXPECT_EQ(f.client->Sent()[0].Data, "a\nb");
  p->Close();
}

TEST(BatchProcessor, UndecodableBlockIsDroppedAndLaterBlocksDelivered) {
  Fixture f;
  // Never started: Handle is called on the test's own thread and needs neither the loop nor a
  // cache.
  auto p = NewBatchProcessor(f.client, 1, 0s, nullptr, std::make_shared<GroupFactory>(),
                             f.logs.entry, &f.clock);
  auto r = p->Handle("\xff\xff\xff");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(diskcache::DropBlock()));
  EXPECT_EQ(f.client->attempts, 0);

  TempDir dir;
  auto cache = diskcache::NewManager(f.logs.entry, CacheConfig(dir));
  ASSERT_TRUE(cache);
  // The manager is filled before a processor runs it, so the test gives it a context. That one is
  // cancelled before Make, whose loop sets its own.
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  (*cache)->SetContext(ctx);
  ASSERT_TRUE((*cache)->Store("\xff\xff\xff"));
  // Stored behind the bad block, so its arrival shows that the bad one does not hold up the queue.
  // It is in the plain form, not gzipped.
  ASSERT_TRUE((*cache)->Store(EncodeStoredData({.Route = "r", .Data = "after"})));
  cancel();
  auto q = f.Make(1, 0s, *cache);
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 10s));
  EXPECT_EQ(f.client->Sent()[0].Data, "after");
  q->Close();
}

TEST(BatchProcessor, AUnitTooLargeForOneEntryIsKeptInPartsThatFitAndEachIsResent) {
  TempDir dir;
  Fixture f;
  diskcache::Config c = CacheConfig(dir);
  c.MaxEntrySize = 4096;
  auto cache = diskcache::NewManager(f.logs.entry, c);
  ASSERT_TRUE(cache) << cache.error().Text();
  f.client->failing = true;
  // 2000 lines of 40 characters: about 82 KB, some 60 KB gzipped.
  constexpr int kLines = 2000;
  uint64_t seed = 1;
  std::vector<MetricPtr> lines;
  std::string want;
  for (int i = 0; i < kLines; ++i) {
    const std::string l = Noise(40, seed);
    want += (i ? "\n" : "") + l;
    lines.push_back(Line(l, {{"file", "a"}}));
  }
  // The batch size equals the number of lines and all share one tag, so they leave as a single
  // unit that has to be split.
  auto p = f.Make(kLines, 0s, *cache);
  p->Write(lines);
  ASSERT_TRUE(f.logs.sink->WaitForMessage("Failed to send data", 10s));
  f.client->failing = false;
  std::string got;
  ASSERT_TRUE(Eventually(
      [&] {
        got.clear();
        for (const auto& u : f.client->Sent()) got += (got.empty() ? "" : "\n") + u.Data;
        // Compares with >= so that a part sent twice also ends the wait and then fails the
        // equality check instead of running into the timeout.
        return got.size() >= want.size();
      },
      20s));
  p->Close();
  EXPECT_EQ(got, want);
  // Some 60 KB in blocks of at most 4 KB takes about 15 of them.
  EXPECT_GE(f.client->Sent().size(), 15u);
  for (const auto& u : f.client->Sent()) {
    EXPECT_EQ(u.Route, "tag/file.a");
    EXPECT_LE(EncodeStoredBlock(u)->size(), 4096u);
  }
  EXPECT_FALSE(f.logs.sink->Contains("Failed to cache batch"));
}

TEST(BatchProcessor, OnlyALineTooLargeForOneEntryGzippedIsNotKept) {
  TempDir dir;
  Fixture f;
  diskcache::Config c = CacheConfig(dir);
  c.MaxEntrySize = 4096;
  auto cache = diskcache::NewManager(f.logs.entry, c);
  ASSERT_TRUE(cache) << cache.error().Text();
  f.client->failing = true;
  uint64_t seed = 7;
  auto p = f.Make(1, 0s, *cache);
  // Each line is a unit of its own. The first has no line feed to cut at and stays above 4096
  // bytes gzipped; the second must still be kept after it.
  p->Write({Line(Noise(10000, seed)), Line("small")});
  ASSERT_TRUE(f.logs.sink->WaitForMessage("Failed to cache batch", 10s));
  auto refused = f.logs.sink->WithMessage("Failed to cache batch");
  ASSERT_EQ(refused.size(), 1u);
  const std::string text = refused[0].fields.at("error").AsString();
  // The gzipped size between these two pieces of text is not fixed, so only the text around it is
  // compared.
  EXPECT_TRUE(text.starts_with("a batch of 1 line(s) takes ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes gzipped, above the cache's max_entry_size of 4096")) << text;
  f.client->failing = false;
  ASSERT_TRUE(Eventually([&] { return f.client->Sent().size() == 1; }, 10s));
  EXPECT_EQ(f.client->Sent()[0].Data, "small");
  p->Close();
}

TEST(BatchProcessor, HandleNamesTheSizeOfABatchTheServiceRefused) {
  Fixture f;
  f.client->answer = [](const BatchContent& u) -> Result<> {
    // One line feed makes 2 lines, and the feed counts among the 4 bytes; this unit has no
    // messages to add to either number.
    if (u.Data == "a\nbc") {
      return Unexpected(Error::Wrap("received non-OK status from POST: 400", diskcache::Refused()));
    }
    return Fail("received non-OK status from POST: 500");
  };
  auto p = NewBatchProcessor(f.client, 1, 0s, nullptr, std::make_shared<GroupFactory>(),
                             f.logs.entry, &f.clock);
  auto refused = p->Handle(*EncodeStoredBlock({.Data = "a\nbc"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(diskcache::Refused()));
  EXPECT_EQ(refused.error().Text(),
            "a batch of 2 line(s) (4 bytes) was refused: received non-OK status from POST: 400");
  // An error that is not a refusal comes back as the client gave it, without the size.
  auto failed = p->Handle(*EncodeStoredBlock({.Data = "other"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "received non-OK status from POST: 500");
}

}  // namespace
}  // namespace zelk::plugins::logs::batchprocessor
