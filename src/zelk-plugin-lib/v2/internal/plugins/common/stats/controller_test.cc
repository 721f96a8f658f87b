/*
 * Runs controllers through their public interface, mostly on a fake clock, and reads the outcome
 * from the JSON of a requested copy. A request is answered after the updates queued before it, so
 * a test on one thread needs no sleeps: it sends updates, asks once and compares. The later tests
 * cover the end of a controller, by Close or by its context, where the check is often just that no
 * call hangs, and updates sent from several threads at once.
 */
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/chrono/clock.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Options that select the controller with a thread. OptionsKeepTheirOrder calls this a second time
// and compares the encoded texts, so each call has to return the same values.
runner::Options StatsOn() {
  runner::Options o;
  o.PluginIP = "127.0.0.1";
  o.EnableStats = true;
  o.CollectChunkSize = 100;
  return o;
}

class ControllerTest : public ::testing::Test {
 protected:
  // Goes through NewController, so the options decide which controller comes back. The fixed
  // arguments replace those of the test binary, which vary with how it was started.
  std::shared_ptr<Controller> New(PluginType type = PluginType::kCollector,
                                  runner::Options options = StatsOn()) {
    auto c = NewController(pkg::sync::Context::Background(), "cpu", "1.2.3", type, options,
                           {.clock = &clock_, .args = std::vector<std::string>{"--plugin-api-v2"}});
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // The document a request yields now, as JSON.
  nlohmann::json Document(Controller& c) {
    // Recv waits until the thread has applied the updates queued before this request, which makes
    // it the barrier between sending updates and checking them.
    auto doc = c.RequestStat().Recv();
    EXPECT_TRUE(doc.has_value());
    // EXPECT_TRUE records a failure but does not leave the function, so the empty optional must be
    // caught before it is dereferenced below.
    if (!doc) return nullptr;
    // "Ago" is worked out here from the clock's present time, not when the copy was made, so
    // advancing the clock before this call lengthens it.
    auto text = MarshalStatistics(**doc, clock_.Now());
    EXPECT_TRUE(text) << text.error().Text();
    return nlohmann::json::parse(*text);
  }

  // Controllers hold a pointer to this clock. The tests keep their controllers in locals of the
  // test body, so those are gone before the fixture destroys the clock.
  pkg::chrono::FakeClock clock_;
};

TEST_F(ControllerTest, DisabledStatisticsYieldNoRecord) {
  runner::Options off = StatsOn();
  off.EnableStats = false;
  auto c = New(PluginType::kCollector, off);
  c->UpdateLoadStat("t", "{}", {});
  c->UpdateExecutionStat("t", 1, true, clock_.Now(), clock_.Now());
  EXPECT_FALSE(c->RequestStat().Recv().has_value());
  std::optional<std::shared_ptr<const Statistics>> doc;
  // Run returns the index of the case that fired: 0 is the closed slot, which must win at once.
  // The 30 seconds only bound the wait if the slot were never closed.
  EXPECT_EQ(pkg::sync::Select().Recv(c->RequestStat(), &doc).After(seconds(30)).Run(), 0);
  EXPECT_FALSE(doc.has_value());
  c->Close();
}

TEST_F(ControllerTest, PluginWithoutTasks) {
  auto c = New();
  clock_.Advance(seconds(5));
  auto doc = Document(*c);
  const auto& info = doc["Plugin info"];
  EXPECT_EQ(info["Name"], "cpu");
  EXPECT_EQ(info["Version"], "1.2.3");
  EXPECT_EQ(info["Type"], "Collector");
  EXPECT_EQ(info["Command-line options"], "--plugin-api-v2");
  // Holds only if the start time was read before the clock moved: now minus start is then 5 s.
  EXPECT_EQ(info["Started"]["Ago"], "5s");
  EXPECT_TRUE(doc["Task details"].empty());
  EXPECT_EQ(doc["Tasks summary"]["Counters"]["Total execution requests"], 0);
  EXPECT_EQ(doc["Tasks summary"]["Processing times"]["Maximum"], "0s");
}

// Searches the raw text, because nlohmann::json sorts object keys when parsing and would hide a
// change of order.
TEST_F(ControllerTest, OptionsKeepTheirOrder) {
  auto c = New();
  auto doc = c->RequestStat().Recv();
  ASSERT_TRUE(doc);
  auto text = MarshalStatistics(**doc, clock_.Now());
  ASSERT_TRUE(text);
  auto options = runner::MarshalOptions(StatsOn());
  ASSERT_TRUE(options);
  EXPECT_NE(text->find("\"Options\":" + *options), std::string::npos) << *text;
}

TEST_F(ControllerTest, PluginTypes) {
  EXPECT_EQ(Document(*New(PluginType::kStreamingCollector))["Plugin info"]["Type"],
            "Streaming Collector");
  EXPECT_EQ(Document(*New(PluginType::kPublisher))["Plugin info"]["Type"], "Publisher");
  // A value outside the enumerators must still give a document, with a fallback word as the type.
  EXPECT_EQ(Document(*New(static_cast<PluginType>(7)))["Plugin info"]["Type"],
            "Unknown plugin type");
}

// On the fake clock "a" loads at 0 s, "b" at 2 s, and "a" unloads at 3 s. The clock moves on
// without waiting for the queue, so the load time has to be taken when the call is made; read
// later by the thread, the "Ago" of "b" could come out shorter than 3 - 2 = 1 s.
TEST_F(ControllerTest, LoadsAndUnloads) {
  auto c = New();
  c->UpdateLoadStat("a", R"({"x": 1})", {"/cpu/*"});
  clock_.Advance(seconds(2));
  c->UpdateLoadStat("b", R"({"y": 2})", {});  // a publisher passes no filters
  clock_.Advance(seconds(1));
  c->UpdateUnloadStat("a");
  auto doc = Document(*c);
  const auto& counters = doc["Tasks summary"]["Counters"];
  // Unloading lowers the active count, 2 - 1 = 1, and drops the details of "a", but the total of
  // tasks ever loaded stays at 2.
  EXPECT_EQ(counters["Currently active tasks"], 1);
  EXPECT_EQ(counters["Total active tasks"], 2);
  ASSERT_EQ(doc["Task details"].size(), 1u);
  const auto& b = doc["Task details"]["b"];
  EXPECT_EQ(b["Configuration"], (nlohmann::json{{"y", 2}}));
  EXPECT_FALSE(b.contains("Requested metrics (filters)"));
  EXPECT_EQ(b["Loaded"]["Ago"], "1s");
  EXPECT_EQ(b["Counters"]["Collect requests"], 0);
  EXPECT_EQ(b["Last execution"]["Duration"], "0s");
}

TEST_F(ControllerTest, Executions) {
  auto c = New();
  c->UpdateLoadStat("a", "{}", {"/cpu/*", "/mem/*"});
  const TimePoint t0 = clock_.Now();
  // The two runs last 1 s and 3 s: total 4 s, average 2 s, maximum 3 s, and 10 + 20 = 30 metrics
  // average 15. The second passes false for success and is counted just the same.
  c->UpdateExecutionStat("a", 10, true, t0, t0 + seconds(1));
  c->UpdateExecutionStat("a", 20, false, t0 + seconds(5), t0 + seconds(8));
  clock_.Advance(seconds(10));
  auto doc = Document(*c);

  const auto& a = doc["Task details"]["a"];
  EXPECT_EQ(a["Requested metrics (filters)"], (nlohmann::json{"/cpu/*", "/mem/*"}));
  EXPECT_EQ(a["Counters"], (nlohmann::json{{"Collect requests", 2},
                                           {"Total metrics", 30},
                                           {"Average metrics / Execution", 15}}));
  EXPECT_EQ(a["Processing times"],
            (nlohmann::json{{"Total", "4s"}, {"Average", "2s"}, {"Maximum", "3s"}}));
  EXPECT_EQ(a["Last execution"]["Duration"], "3s");
  EXPECT_EQ(a["Last execution"]["Processed metrics"], 20);
  // The timestamp is the end of the last run, not its start: now is t0 + 10 s and the run ended at
  // t0 + 8 s.
  EXPECT_EQ(a["Last execution"]["Timestamp"]["Ago"], "2s");

  const auto& summary = doc["Tasks summary"];
  EXPECT_EQ(summary["Counters"]["Total execution requests"], 2);
  EXPECT_EQ(summary["Processing times"],
            (nlohmann::json{{"Total", "4s"}, {"Average", "2s"}, {"Maximum", "3s"}}));

  // Averages are truncated.
  c->UpdateExecutionStat("a", 1, true, t0, t0 + milliseconds(1));
  doc = Document(*c);
  // Three runs now hold 31 metrics, and 31 / 3 gives 10. The time is 4.001 s / 3, cut off at whole
  // nanoseconds.
  EXPECT_EQ(doc["Task details"]["a"]["Counters"]["Average metrics / Execution"], 10);
  EXPECT_EQ(doc["Task details"]["a"]["Processing times"]["Average"], "1.333666666s");
}

// Both chunks belong to one stream, so they count as one request, while their metrics add up to 5
// + 7 = 12.
TEST_F(ControllerTest, StreamingChunks) {
  auto c = New(PluginType::kStreamingCollector);
  c->UpdateLoadStat("s", "{}", {});
  const TimePoint start = clock_.Now();
  c->UpdateStreamingStat("s", 5, start, start + seconds(1));
  c->UpdateStreamingStat("s", 7, start, start + seconds(4));
  auto doc = Document(*c);
  const auto& s = doc["Task details"]["s"];
  EXPECT_EQ(s["Counters"]["Collect requests"], 1);
  EXPECT_EQ(s["Counters"]["Total metrics"], 12);
  // A chunk's time runs from the start of the stream, so the total is that of the latest chunk, 4
  // s, and not the sum 1 + 4 = 5 s.
  EXPECT_EQ(s["Processing times"]["Total"], "4s");
  // Chunks leave the last execution unset. It is written as the zero time, whose "Ago" saturates
  // at the largest 64-bit count of nanoseconds.
  EXPECT_EQ(s["Last execution"]["Timestamp"]["Time"], "Jan  1 00:00:00.000000");
  EXPECT_EQ(s["Last execution"]["Timestamp"]["Ago"], "2562047h47m16.854775807s");
  EXPECT_EQ(doc["Tasks summary"]["Counters"]["Total execution requests"], 0);
}

// An update for a task that was never loaded is kept, not dropped: it creates the record. The
// fields that a load would fill stay unset, so the configuration is null and the load time is the
// zero time.
TEST_F(ControllerTest, UpdatesForUnknownTasksCreateDetails) {
  auto c = New();
  c->UpdateExecutionStat("ghost", 3, true, clock_.Now(), clock_.Now() + seconds(1));
  auto doc = Document(*c);
  const auto& g = doc["Task details"]["ghost"];
  EXPECT_EQ(g["Counters"]["Collect requests"], 1);
  EXPECT_EQ(g["Loaded"]["Ago"], "2562047h47m16.854775807s");
  EXPECT_TRUE(g["Configuration"].is_null());
}

TEST_F(ControllerTest, SecretsStayOutOfTheDocument) {
  auto c = NewController(
      pkg::sync::Context::Background(), "cpu", "1.2.3", PluginType::kCollector, StatsOn(),
      {.clock = &clock_,
       .args = std::vector<std::string>{"--plugin-api-v2", "--token=abc123", "--log-level=info"}});
  ASSERT_TRUE(c);
  (*c)->UpdateLoadStat(
      "a", R"({"user": "u", "password": "s3cret", "nested": {"api_token": "t0k", "n": 2},
               "url": "http://u:pw@host/x"})",
      {});
  auto doc = Document(**c);
  EXPECT_EQ(doc["Plugin info"]["Command-line options"],
            "--plugin-api-v2 --token=<redacted> --log-level=info");
  // Masking goes by key name, also inside nested objects, and covers the password part of a URL.
  // Neighbouring values such as "user" and "n" must come through unchanged.
  const auto& config = doc["Task details"]["a"]["Configuration"];
  EXPECT_EQ(config["user"], "u");
  EXPECT_EQ(config["password"], "<redacted>");
  EXPECT_EQ(config["nested"]["api_token"], "<redacted>");
  EXPECT_EQ(config["nested"]["n"], 2);
  EXPECT_EQ(config["url"], "http://u:<redacted>@host/x");
  // Searches the whole document, to catch the value in a field that is not compared above.
  EXPECT_EQ(doc.dump().find("s3cret"), std::string::npos);
}

// The options are encoded when the controller is made, so a bad value is reported by NewController
// and not by a later request.
TEST_F(ControllerTest, EncodingFailureOfTheOptions) {
  runner::Options bad = StatsOn();
  bad.LogLevel = static_cast<pkg::log::Level>(12);
  auto c = NewController(pkg::sync::Context::Background(), "cpu", "1", PluginType::kCollector, bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "not a valid log level 12");
}

TEST_F(ControllerTest, AfterCloseNothingWaits) {
  auto c = New();
  c->Close();
  // More updates than the queue holds: none of them may block.
  for (int i = 0; i < 500; ++i) c->UpdateExecutionStat("a", 1, true, clock_.Now(), clock_.Now());
  // Each request after the end gets a slot of its own that is already closed or soon will be; a
  // slot left open would hang the test here.
  EXPECT_FALSE(c->RequestStat().Recv().has_value());
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(c->RequestStat().Recv().has_value());
}

TEST_F(ControllerTest, AfterTheContextEndsNothingWaits) {
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  auto c = NewController(ctx, "cpu", "1", PluginType::kCollector, StatsOn(),
                         {.clock = &clock_, .args = std::vector<std::string>{}});
  ASSERT_TRUE(c);
  cancel();
  // Nothing here waits for the thread to end after cancel, so these calls may meet it still
  // running. With 500 updates against a queue of 100, a call that ignored the ended context could
  // block.
  for (int i = 0; i < 500; ++i) (*c)->UpdateUnloadStat("a");
  EXPECT_FALSE((*c)->RequestStat().Recv().has_value());
}

// The requests race with cancel: some may be answered, some may be pending when the thread ends,
// and some may come after it. The test accepts each outcome except a wait that does not end, which
// would hang the joins.
TEST_F(ControllerTest, RequestsPendingAtTheEndAreClosed) {
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  auto c = NewController(ctx, "cpu", "1", PluginType::kCollector, StatsOn(),
                         {.clock = &clock_, .args = std::vector<std::string>{}});
  ASSERT_TRUE(c);
  std::vector<std::thread> requesters;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 30; ++i) {
    // The inner c is a copy of the shared pointer, so each thread keeps the controller alive by
    // itself. The other captures are references, valid because the threads are joined before the
    // locals go.
    requesters.emplace_back([&, c = *c] {
      // Either a document or the end of the slot, never a wait for ever.
      (void)c->RequestStat().Recv();
      ++answered;
    });
  }
  cancel();
  for (auto& t : requesters) t.join();
  EXPECT_EQ(answered.load(), 30);
}

TEST_F(ControllerTest, UpdatesFromManyThreads) {
  auto c = New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::string id = "task" + std::to_string(t);
      c->UpdateLoadStat(id, "{}", {});
      for (int i = 0; i < 200; ++i) {
        c->UpdateExecutionStat(id, 2, true, clock_.Now(), clock_.Now() + milliseconds(1));
        // Four requests per thread, at i = 0, 50, 100 and 150, so that copies are made while other
        // threads are sending updates.
        if (i % 50 == 0) (void)c->RequestStat().Recv();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Asked after the joins, so all updates are queued ahead of this request: 8 threads x 200 runs =
  // 1600 executions, and 200 x 2 = 400 metrics per task.
  auto doc = Document(*c);
  EXPECT_EQ(doc["Tasks summary"]["Counters"]["Total execution requests"], 1600);
  EXPECT_EQ(doc["Tasks summary"]["Counters"]["Currently active tasks"], 8);
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(doc["Task details"]["task" + std::to_string(t)]["Counters"]["Total metrics"], 400);
  }
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
