#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/senders/metric.h"
#include "plugins/zelk-plugin-logs/senders/multiline.h"
#include "plugins/zelk-plugin-logs/senders/sender.h"

namespace zelk::plugins::logs::senders {
namespace {

// A collect context whose request a test ends.
class TestContext final : public plugin::CollectContext {
 public:
  TestContext() : logger_(std::make_shared<pkg::log::Logger>()) {
    sink = pkg::log::CaptureForTest(logger_);
  }
  void End() { done_.Close(); }

  std::optional<std::string> ConfigValue(std::string_view) const override { return {}; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return {}; }
  Result<void> LoadTo(std::string_view, const plugin::Destination&) const override { return {}; }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return done_.IsClosed(); }
  pkg::sync::Signal Done() const override { return done_; }
  pkg::log::Entry Logger() const override { return pkg::log::Entry(logger_); }
  pkg::sync::Context RawContext() const override { return {}; }
  Result<void> AddMetric(std::string_view, plugin::MetricValue, plugin::Modifiers) override {
    return Fail("the adder under test adds no metric");
  }
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view,
                                                         plugin::Modifiers) override {
    return Fail("not here");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }

  std::shared_ptr<pkg::log::MemorySink> sink;

 private:
  std::shared_ptr<pkg::log::Logger> logger_;
  pkg::sync::Signal done_;
  std::string raw_;
};

struct Emitted {
  bool operator==(const Emitted&) const = default;
  std::string value;
  plugin::TagMap tags;
};

class RecordingAdder final : public MetricAdder {
 public:
  void AddMetric(plugin::CollectContext&, std::string_view value,
                 const plugin::TagMap& tags) override {
    std::lock_guard lock(mu_);
    if (throw_on_ == value) throw std::runtime_error("adder broke");
    got_.push_back({std::string(value), tags});
    cv_.notify_all();
  }

  // Waits (at most 10 s) until `n` metrics were added, and returns all of them.
  std::vector<Emitted> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::string> Values() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : got_) out.push_back(e.value);
    return out;
  }
  void ThrowOn(std::string value) {
    std::lock_guard lock(mu_);
    throw_on_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> got_;
  std::string throw_on_ = "\x01never";
};

TEST(OneLine, EverySendGivesOneMetricWithTheLineUnchanged) {
  TestContext ctx;
  auto adder = std::make_shared<RecordingAdder>();
  OneLine sender(adder, &ctx);
  const std::vector<std::string> lines = {"first", "  indented", "", "tab\tand \xe2\x82\xac"};
  for (const auto& l : lines) sender.Send(l, "/var/log/a.log", {{"source", "a.log"}}, {});
  auto got = adder->WaitFor(lines.size());
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].value, lines[i]);
    EXPECT_EQ(got[i].tags, (plugin::TagMap{{"source", "a.log"}}));
  }
}

TEST(LogLineMetric, NamespacesNameTheCollectorTheSourceAndTheLine) {
  EXPECT_EQ(LogFilesNamespace("/var/log/a b/x.log"),
            "|log-files|[file=/var/log/a b/x.log]|string_line");
  EXPECT_EQ(DockerLogsNamespace("web"), "/docker-logs/[container=web]/string_line");
  EXPECT_EQ(K8sEventsNamespace("default"), "/k8s-events/[namespace=default]/string_line");
  EXPECT_EQ(SyslogNamespace("10.0.0.1", "db"),
            "/syslog/[ip_address=10.0.0.1]/[hostname=db]/string_line");
  // The definition uses the separator the metric is added with.
  EXPECT_EQ(kLogFilesMetric.substr(0, 1), LogFilesNamespace("x").substr(0, 1));
}

class JoinerTest : public ::testing::Test {
 protected:
  // Starts the joiner of `json` (the "multiline" section) and waits until its check timer sleeps.
  void Start(std::string_view json) {
    Configuration cfg;
    ASSERT_TRUE(pkg::json::Decode(json, cfg, ConfigurationRecord()));
    ASSERT_TRUE(SetupMultiline(cfg));
    ml_ = NewMultiline(cfg, adder_, &ctx_, clock_);
    joiner_ = std::jthread([ml = ml_] { ml->Process(); });
    ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  }
  void TearDown() override {
    ctx_.End();
    if (joiner_.joinable()) joiner_.join();
  }

  // Returns once the joiner has handled the line; the next Send or check then finds it there.
  void Send(const std::string& line, const std::string& key = "/var/log/a.log") {
    ml_->Send(line, key, {{"source", line.substr(0, 2)}}, clock_.Now());
    Caught(++sent_);
  }
  // Waits (at most 10 s) until the joiner has handled `n` lines.
  bool Caught(uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ml_->Taken() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Moves the clock by `d` and waits until the check it triggers has finished.
  void Advance(std::chrono::milliseconds d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(10)));
  }
  // Waits for nothing new: a line on a key of its own is handled only after what came before.
  std::vector<std::string> Settled() {
    ml_->Send("\x02sync", "\x02sync-key", {}, clock_.Now());
    Caught(++sent_);
    return adder_->Values();
  }
  void EndTask() {
    ctx_.End();
    joiner_.join();
  }

  TestContext ctx_;
  std::shared_ptr<RecordingAdder> adder_ = std::make_shared<RecordingAdder>();
  pkg::chrono::FakeClock clock_;
  std::shared_ptr<Multiline> ml_;
  uint64_t sent_ = 0;
  std::jthread joiner_;
};

using Values = std::vector<std::string>;

TEST_F(JoinerTest, DefaultsJoinIndentedLinesAndFlushTheLastEntryWhenItIsOldEnough) {
  Start("{}");
  Send("E");
  Send("  at one");
  Send("  at two");
  Send("N");
  EXPECT_EQ(adder_->WaitFor(1).at(0).value, "E\n  at one\n  at two");
  // A joined entry carries the tags of its first line.
  EXPECT_EQ(adder_->WaitFor(1).at(0).tags, (plugin::TagMap{{"source", "E"}}));

  Advance(std::chrono::milliseconds(250));  // N is 250 ms old: it stays
  EXPECT_EQ(Settled(), Values{"E\n  at one\n  at two"});
  Advance(std::chrono::milliseconds(249));  // no check runs before 500 ms
  EXPECT_EQ(adder_->Values().size(), 1u);
  Advance(std::chrono::milliseconds(1));  // the check at 500 ms finds N 500 ms old
  EXPECT_EQ(adder_->Values(), (Values{"E\n  at one\n  at two", "N"}));
}

TEST_F(JoinerTest, LastModeEmitsAMarkerAtOnceAndEndsEntriesWithIt) {
  Start(R"({"match": "last", "patterns": ["END$"], "separator": " | "})");
  Send("alone END");
  EXPECT_EQ(adder_->WaitFor(1).at(0).value, "alone END");
  Send("one");
  Send("two");
  EXPECT_EQ(Settled(), Values{"alone END"});
  Send("three END");
  EXPECT_EQ(adder_->WaitFor(2).at(1).value, "one | two | three END");
  EXPECT_EQ(adder_->WaitFor(2).at(1).tags, (plugin::TagMap{{"source", "on"}}));
}

TEST_F(JoinerTest, NonLastModeEndsAnEntryAtALineNoPatternMatches) {
  Start(R"({"match": "NonLast", "patterns": ["\\\\$", "^cont"]})");
  Send("a \\");
  Send("continued");
  Send("b");
  Send("c");
  EXPECT_EQ(adder_->WaitFor(2), (std::vector<Emitted>{{"a \\\ncontinued\nb", {{"source", "a "}}},
                                                      {"c", {{"source", "c"}}}}));
}

TEST_F(JoinerTest, FirstModeStartsEntriesAtMatchesAndKeepsAnUnmatchedLineOnItsOwn) {
  Start(R"({"match": "first", "patterns": ["^\\d{4}-"], "flush_after": "1s"})");
  Send("stray");  // no entry yet: it starts one of its own
  Send("2026-01-01 start");
  Send("detail");
  Send("2026-01-02 next");
  EXPECT_EQ(adder_->WaitFor(2).at(0).value, "stray");
  EXPECT_EQ(adder_->WaitFor(2).at(1).value, "2026-01-01 start\ndetail");
}

TEST_F(JoinerTest, AnEntryLeavesAtTheFirstCheckAtWhichItsFirstLineIsFlushAfterOld) {
  Start(R"({"flush_after": 2})");  // checks every second
  Send("old");
  Advance(std::chrono::seconds(1));
  Send("young", "/var/log/b.log");
  Send(" more", "/var/log/b.log");
  Advance(std::chrono::seconds(1));  // "old" is 2 s old, "young" 1 s
  EXPECT_EQ(Settled(), Values{"old"});
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(adder_->Values(), (Values{"old", "young\n more"}));
}

TEST_F(JoinerTest, InterleavedKeysAreJoinedApartAndTheTaskEndEmitsEachEntryOnce) {
  Start("{}");
  Send("A1", "/a/app.log");
  Send("B1", "/b/app.log");
  Send(" a2", "/a/app.log");
  Send(" b2", "/b/app.log");
  Send("A3", "/a/app.log");
  Send(" b3", "/b/app.log");
  EXPECT_EQ(Settled(), Values{"A1\n a2"});

  EndTask();
  Values got = adder_->Values();
  std::sort(got.begin() + 1, got.end());
  // The marker that synchronised the test was buffered too.
  EXPECT_EQ(got, (Values{"A1\n a2", "\x02sync", "A3", "B1\n b2\n b3"}));
  EXPECT_TRUE(ctx_.sink->Contains("Collecting multiline logs has ended"));

  // No line is taken any more: Send returns, drops the line and says so.
  ml_->Send("late", "/a/app.log", {}, clock_.Now());
  EXPECT_EQ(adder_->Values().size(), 4u);
  EXPECT_TRUE(ctx_.sink->Contains("multiline processing has ended, log line dropped"));
}

TEST_F(JoinerTest, ClosingTheInputEndsTheJoinerAfterEmittingWhatItHeld) {
  Start("{}");
  Send("held");
  ml_->In.Close();
  joiner_.join();
  EXPECT_EQ(adder_->Values(), Values{"held"});
  EXPECT_TRUE(ctx_.sink->Contains(
      "Collecting multiline logs has ended because input channel has been closed"));
}

TEST_F(JoinerTest, ACrashInTheJoinerIsLoggedAndLaterSendsReturn) {
  Start(R"({"match": "last", "patterns": ["!$"]})");
  adder_->ThrowOn("boom!");
  Send("kept");
  ml_->Send("boom!", "/var/log/b.log", {}, clock_.Now());
  joiner_.join();
  EXPECT_EQ(adder_->Values(), Values{"kept"});  // what was gathered still leaves
  auto crash = ctx_.sink->WithMessage("panic from Process goroutine");
  ASSERT_EQ(crash.size(), 1u);

  // Without a joiner a Send would wait for ever; it returns with the line dropped.
  ml_->Send("after", "/var/log/a.log", {}, clock_.Now());
  EXPECT_TRUE(ctx_.sink->Contains("multiline processing has ended, log line dropped"));
  EXPECT_EQ(adder_->Values(), Values{"kept"});
}

TEST_F(JoinerTest, ReadersSharingOneJoinerKeepEachKeysLinesInOrder) {
  Start(R"({"match": "last", "patterns": ["\\.$"]})");
  constexpr int kReaders = 4;
  constexpr int kEntries = 100;
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([this, r] {
        const std::string key = "/var/log/" + std::to_string(r) + ".log";
        for (int i = 0; i < kEntries; ++i) {
          ml_->Send(std::to_string(r) + ":" + std::to_string(i), key, {}, clock_.Now());
          ml_->Send("end.", key, {}, clock_.Now());
        }
      });
    }
  }
  auto got = adder_->WaitFor(kReaders * kEntries);
  ASSERT_EQ(got.size(), static_cast<size_t>(kReaders * kEntries));
  std::vector<int> next(kReaders, 0);
  for (const auto& e : got) {
    int r = e.value[0] - '0';
    ASSERT_TRUE(r >= 0 && r < kReaders) << e.value;
    EXPECT_EQ(e.value, std::to_string(r) + ":" + std::to_string(next[r]++) + "\nend.");
  }
}

TEST_F(JoinerTest, LinesSentTogetherWakeTheJoinerOnceABatchAndKeepTheirOrder) {
  Start(R"({"match": "last", "patterns": ["\\.$"]})");
  // Entries of two lines, sent by a reader the way a follower hands over one read: a batch each.
  constexpr int kBatches = 200;
  constexpr int kPerBatch = 100;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> lines;
    for (int i = 0; i < kPerBatch / 2; ++i) {
      lines.push_back(std::to_string(b * kPerBatch + i));
      lines.push_back("end.");
    }
    ml_->SendAll(std::move(lines), "/var/log/a.log", {{"source", "a.log"}}, clock_.Now());
  }
  auto got = adder_->WaitFor(kBatches * kPerBatch / 2);
  ASSERT_EQ(got.size(), static_cast<size_t>(kBatches * kPerBatch / 2));
  for (int b = 0, n = 0; b < kBatches; ++b) {
    for (int i = 0; i < kPerBatch / 2; ++i, ++n) {
      EXPECT_EQ(got[n].value, std::to_string(b * kPerBatch + i) + "\nend.");
    }
  }
  EXPECT_EQ(got[0].tags, (plugin::TagMap{{"source", "a.log"}}));
  EXPECT_LE(ml_->In.ReceiverWakeups(), static_cast<uint64_t>(kBatches));
}

TEST(OneLine, LinesSentTogetherAreAddedInOrderWithTheirTags) {
  TestContext ctx;
  auto adder = std::make_shared<RecordingAdder>();
  OneLine sender(adder, &ctx);
  sender.SendAll({"a", "b", "c"}, "/var/log/a.log", {{"source", "a.log"}}, {});
  auto got = adder->WaitFor(3);
  EXPECT_EQ(got, (std::vector<Emitted>{{"a", {{"source", "a.log"}}},
                                       {"b", {{"source", "a.log"}}},
                                       {"c", {{"source", "a.log"}}}}));
}

TEST(Multiline, SendReturnsOnceTheTaskEndedEvenWithoutAJoiner) {
  TestContext ctx;
  auto adder = std::make_shared<RecordingAdder>();
  Configuration cfg;
  ASSERT_TRUE(SetupMultiline(cfg));
  auto ml = NewMultiline(cfg, adder, &ctx);
  ctx.End();
  ml->Send("never taken", "/var/log/a.log", {}, {});
  EXPECT_TRUE(ctx.sink->Contains("multiline processing has ended, log line dropped"));
  EXPECT_TRUE(adder->Values().empty());
}

TEST(SetupMultiline, FillsDefaultsAndDerivesTheFlags) {
  struct Case {
    std::string json;
    std::string want_error;
    bool first = false;
    bool negate = false;
    std::chrono::milliseconds check{0};
  };
  const std::string bad_match =
      "invalid value for multiline match (must be one of: first|last|nonfirst|nonlast): ";
  for (const Case& c : std::vector<Case>{
           {"{}", "", true, true, std::chrono::milliseconds(250)},
           {R"({"flush_after": 0})", "", true, true, std::chrono::milliseconds(250)},
           {R"({"match": "NonLast"})", "", false, true, std::chrono::milliseconds(250)},
           {R"({"Match": "FIRST", "flush_after": 2})", "", true, false, std::chrono::seconds(1)},
           {R"({"match": "last", "flush_after": "2s"})", "", false, false, std::chrono::seconds(1)},
           {R"({"flush_after": 1.5})", "", true, true, std::chrono::milliseconds(750)},
           // A flush time of a nanosecond or below zero still leaves the check a pause.
           {R"({"flush_after": "1ns"})", "", true, true, std::chrono::milliseconds(1)},
           {R"({"flush_after": "-1s"})", "", true, true, std::chrono::milliseconds(1)},
           {R"({"match": "middle"})", bad_match + "middle"},
           {R"({"match": "MiDDle"})", bad_match + "middle"},
           {R"({"patterns": ["ok", "a("]})",
            "invalid value for multiline pattern (must be regexp): a("},
       }) {
    Configuration cfg;
    ASSERT_TRUE(pkg::json::Decode(c.json, cfg, ConfigurationRecord())) << c.json;
    auto r = SetupMultiline(cfg);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error().Text();
    EXPECT_EQ(cfg.MatchFirstLine, c.first) << c.json;
    EXPECT_EQ(cfg.NegateMatch, c.negate) << c.json;
    EXPECT_EQ(cfg.CheckInterval.chrono(), c.check) << c.json;
  }

  Configuration defaults;
  ASSERT_TRUE(SetupMultiline(defaults));
  EXPECT_EQ(defaults.Match, "nonfirst");
  EXPECT_EQ(defaults.Patterns, std::vector<std::string>{"^\\s"});
  EXPECT_EQ(defaults.Separator, "\n");
  EXPECT_EQ(defaults.FlushAfter.chrono(), std::chrono::milliseconds(500));
  ASSERT_EQ(defaults.PatternsRegexp.size(), 1u);

  Configuration bad_duration;
  EXPECT_FALSE(
      pkg::json::Decode(R"({"flush_after": "soon"})", bad_duration, ConfigurationRecord()));
}

}  // namespace
}  // namespace zelk::plugins::logs::senders
