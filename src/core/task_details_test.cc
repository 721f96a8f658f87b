/*
 * Pins the exact JSON text of plugin details and action histories, and the way statistics become
 * elements. Most tests fill records by hand, while the ToTaskInfo test starts from a statistics
 * table and checks the fields it produces. Whole strings are compared where possible, so a
 * reordered, renamed or missing member fails. Set times go through At and Local, which lets the
 * expected text follow the host's zone. The last test also covers the durations that history items
 * compute, including those with unset times.
 */
#include "core/task_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using pkg::timefmt::TimePoint;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Counts in nanoseconds, so At(1500000000) lies 500 ms after At(1000000000).
TimePoint At(int64_t unix_nanos) { return TimePoint(std::chrono::nanoseconds(unix_nanos)); }
// Uses the formatter's default zone, which has to agree with the kLocal that the code passes for
// the comparisons to hold.
std::string Local(TimePoint t) { return pkg::timefmt::FormatRFC3339Nano(t); }

// Counters, times and the last measurement appear even when everything is zero, and a zero double
// is written as 0, not 0.0.
TEST(TaskPluginDetails, EmptyDetailsLeaveOutOnlyTheOptionalKeys) {
  TaskPluginDetails d;
  EXPECT_EQ(d.MarshalJSON().value(),
            R"({"counters":{"collect_requests":0,"collect_requests_succeeded":0,)"
            R"("collect_requests_failed":0,"collect_success_rate":0,"total_metrics":0,)"
            R"("avg_metrics_per_collect":0,"avg_warnings_per_collect":0},)"
            R"("loaded":"0001-01-01T00:00:00Z",)"
            R"("processing_times":{"total":0,"average":0,"maximum":0},)"
            R"("last_measurement":{"timestamp":"0001-01-01T00:00:00Z","processed_metrics":0,)"
            R"("duration":0}})");

  // A null configuration counts as empty too.
  d.Configuration = nullptr;
  // Checking the start is enough, because a configuration would be written ahead of the counters.
  EXPECT_THAT(d.MarshalJSON().value(), StartsWith(R"({"counters":)"));
}

TEST(TaskPluginDetails, FilledDetails) {
  TaskPluginDetails d;
  // nlohmann::json sorts object keys by default, so port is written before url although it is
  // parsed after it. The custom information below is never rebuilt from a parsed value and keeps z
  // before a.
  d.Configuration = nlohmann::json::parse(R"({"url":"http://a?x=1&y=<2>","port":8080})");
  d.Filters = {"/intel/*", "/zelk/cpu"};
  // Written as it is (order kept), compacted, with the HTML characters escaped.
  d.CustomInfo = "{ \"z\": [1, 2.50],\n  \"a\": \"<b> \\\"q\\\"\" }";
  // The rate and the averages are plain inputs here; nothing recomputes them from the counts. The
  // average of 40 also shows that a whole double is written without a fraction.
  d.Counters = {.CollectRequests = 4,
                .CollectRequestsSucceeded = 3,
                .CollectRequestsFailed = 1,
                .CollectSuccessRate = 0.75,
                .TotalMetrics = 120,
                .AvgMetricsPerCollect = 40,
                .AvgWarningsPerCollect = 0.5};
  // Nonzero down to the last nanosecond digit, so the written time carries a full nine-digit
  // fraction.
  d.Loaded = At(1714550400123456789);
  // Given in milliseconds but written in nanoseconds: 1500ms becomes 1500000000.
  d.ProcessingTimes = {.Total = 1500ms, .Average = 500ms, .Maximum = 900ms};
  d.LastMeasurement = {
      .Timestamp = At(1714550460000000000), .ProcessedMetrics = 12, .Duration = 400us};

  EXPECT_EQ(
      d.MarshalJSON().value(),
      R"({"configuration":{"port":8080,"url":"http://a?x=1\u0026y=\u003c2\u003e"},)"
      R"("filters":["/intel/*","/zelk/cpu"],)"
      R"("custom_info":{"z":[1,2.50],"a":"\u003cb\u003e \"q\""},)"
      R"("counters":{"collect_requests":4,"collect_requests_succeeded":3,)"
      R"("collect_requests_failed":1,"collect_success_rate":0.75,"total_metrics":120,)"
      R"("avg_metrics_per_collect":40,"avg_warnings_per_collect":0.5},)"
      R"("loaded":")" +
          Local(d.Loaded) +
          R"(",)"
          R"("processing_times":{"total":1500000000,"average":500000000,"maximum":900000000},)"
          R"("last_measurement":{"timestamp":")" +
          Local(d.LastMeasurement.Timestamp) + R"(","processed_metrics":12,"duration":400000}})");
}

// Follows the calling order that WriteJsonFields expects: the caller opens the object, lets the
// details go in first, then adds its own members and closes it.
TEST(TaskPluginDetails, FieldsGoFirstIntoTheCallersObject) {
  TaskPluginDetails d;
  d.Filters = {"/a"};
  pkg::json::Writer w;
  w.BeginObject();
  // Stops the test on failure, since the writer would then hold only part of the object.
  ASSERT_TRUE(d.WriteJsonFields(w));
  w.Field("name", "cpu").EndObject();
  std::string text = std::move(w).Finish().value();
  EXPECT_THAT(text, StartsWith(R"({"filters":["/a"],"counters":{)"));
  EXPECT_THAT(text, ::testing::EndsWith(R"("duration":0},"name":"cpu"})"));
}

// Only the fixed prefix is compared; the rest of the message is the JSON reader's own wording.
TEST(TaskPluginDetails, CustomInfoThatIsNoJsonFails) {
  TaskPluginDetails d;
  d.CustomInfo = "{not json";
  auto r = d.MarshalJSON();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("json: error calling MarshalJSON for type json.RawMessage: "));
}

// Exists so that a history pointer can be compared for identity; its lookup result plays no part
// in the test.
class FakeHistory : public plugin::PluginsHistory {
 public:
  std::shared_ptr<const plugin::ActionsHistory> ForPluginAndTask(std::string_view,
                                                                 std::string_view) const override {
    return nullptr;
  }
};

TEST(TaskDetail, EmptyAndFilled) {
  TaskDetail empty;
  EXPECT_THAT(empty.Plugins(), IsEmpty());
  EXPECT_EQ(empty.ActionsHistory(), nullptr);

  TaskDetail detail;
  TaskPluginDetails d1;
  // A nonzero count tells this plugin's details apart from the default ones given to the second
  // plugin.
  d1.Counters.TotalMetrics = 7;
  plugin::PluginKey k1(plugin::PluginType::kCollector, "cpu",
                       pkg::semverutil::Parse("1.2.0").value(), plugin::RuntimeKind::kEmbedded);
  plugin::PluginKey k2(plugin::PluginType::kPublisher, "file",
                       pkg::semverutil::Parse("2.0.1").value(), plugin::RuntimeKind::kLocal);
  // d1 and k1 are passed as lvalues, so the element holds its own copies of them.
  detail.TaskInfo.emplace_back(k1.String(), d1, k1);
  detail.TaskInfo.emplace_back(k2.String(), TaskPluginDetails{}, k2);
  auto history = std::make_shared<FakeHistory>();
  detail.PluginHistory = history;

  EXPECT_EQ(detail.ActionsHistory(), history);
  // Read through the interface pointers from here on, which checks that the overrides forward to
  // the key and the details, and that the order of the vector is kept.
  auto plugins = detail.Plugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->Name(), "cpu");
  EXPECT_EQ(plugins[0]->TypeName(), "collector");
  EXPECT_EQ(plugins[0]->RuntimeKind(), plugin::RuntimeKind::kEmbedded);
  EXPECT_EQ(plugins[0]->Version().String(), "1.2.0");
  EXPECT_EQ(plugins[0]->Details().Counters.TotalMetrics, 7);
  EXPECT_EQ(plugins[1]->Name(), "file");
  EXPECT_EQ(plugins[1]->TypeName(), "publisher");
  EXPECT_EQ(detail.TaskInfo[1].PluginKeyStr, "publisher/file/local/2.0.1");
}

TEST(ToTaskInfo, BuildsOneElementPerPluginWithStatistics) {
  // Holds the name as the plugin gave it, space and slash included. Both tables must use this same
  // text, because the lookup in ToTaskInfo compares it exactly, before any cleaning.
  const std::string cpu_key = "collector/my plugin/x/local/1.0.0";
  Info cpu{.CustomInfo = R"({"cores":4})",
           .PluginName = "my plugin/x",
           .PluginType = plugin::PluginType::kCollector,
           .PluginVersion = pkg::semverutil::Parse("1.0.0").value(),
           .RuntimeKind = plugin::RuntimeKind::kLocal};
  Info file{.CustomInfo = "",
            .PluginName = "file",
            .PluginType = plugin::PluginType::kPublisher,
            .PluginVersion = pkg::semverutil::Parse("2.1.0").value(),
            .RuntimeKind = plugin::RuntimeKind::kEmbedded};

  Statistics stats;
  // The spelled-out types matter: a plain 10 would be stored as int and a plain 3s as seconds, and
  // neither would load into its field.
  stats[cpu_key] = {
      {1, At(1714550400000000000)},
      {4, int64_t{10}},
      {5, int64_t{9}},
      {6, int64_t{1}},
      {7, 0.9},
      {8, std::chrono::nanoseconds(3s)},
      {9, std::chrono::nanoseconds(300ms)},
      {10, std::chrono::nanoseconds(1s)},
      {11, nlohmann::json::parse(R"({"interval":"10s"})")},
      {12, std::vector<std::string>{"/cpu/*"}},
      {13, int64_t{120}},
      {14, int64_t{99}},  // not shown
      {15, 12.0},
      {16, 0.5},
      {18, At(1714550460000000000)},
      {19, std::chrono::nanoseconds(20ms)},
      {20, int64_t{12}},
  };
  // Statistics of the wrong kind leave their fields at zero.
  stats["publisher/file/embedded/2.1.0"] = {
      {4, 3.0}, {7, int64_t{1}}, {11, nlohmann::json(5)}, {12, std::string("/a")}, {8, int64_t{5}}};
  // Without information the key is the zero one.
  stats["collector/gone/local/1.0.0"] = {{4, int64_t{2}}};

  // The idle plugin has information but no statistics, so it must not appear in the result.
  std::map<std::string, Info> infos{{cpu_key, cpu},
                                    {"publisher/file/embedded/2.1.0", file},
                                    {"processor/idle/local/1.0.0", Info{}}};
  std::vector<TaskInfo> got = ToTaskInfo(stats, infos);
  // One element per statistics entry, sorted by key text: collector/gone, then collector/my
  // plugin/x, then publisher/file.
  ASSERT_EQ(got.size(), 3u);
  // The elements follow the statistics table.
  EXPECT_EQ(got[0].PluginKeyStr, "collector//local/0.0.0");
  // Missing information affects only the key and the custom information; the statistics still
  // load.
  EXPECT_EQ(got[0].Details_.Counters.CollectRequests, 2);

  const TaskInfo& c = got[1];
  // The built key carries the cleaned name, so it no longer equals cpu_key.
  EXPECT_EQ(c.PluginKeyStr, "collector/my-plugin-x/local/1.0.0");
  EXPECT_EQ(c.Name(), "my-plugin-x");
  const TaskPluginDetails& d = c.Details_;
  EXPECT_EQ(d.CustomInfo, R"({"cores":4})");
  EXPECT_EQ(d.Loaded, At(1714550400000000000));
  EXPECT_EQ(d.Counters.CollectRequests, 10);
  EXPECT_EQ(d.Counters.CollectRequestsSucceeded, 9);
  EXPECT_EQ(d.Counters.CollectRequestsFailed, 1);
  EXPECT_EQ(d.Counters.CollectSuccessRate, 0.9);
  EXPECT_EQ(d.ProcessingTimes.Total, 3s);
  EXPECT_EQ(d.ProcessingTimes.Average, 300ms);
  EXPECT_EQ(d.ProcessingTimes.Maximum, 1s);
  EXPECT_EQ(d.Configuration, nlohmann::json::parse(R"({"interval":"10s"})"));
  EXPECT_EQ(d.Filters, std::vector<std::string>{"/cpu/*"});
  EXPECT_EQ(d.Counters.TotalMetrics, 120);
  EXPECT_EQ(d.Counters.AvgMetricsPerCollect, 12.0);
  EXPECT_EQ(d.Counters.AvgWarningsPerCollect, 0.5);
  EXPECT_EQ(d.LastMeasurement.Timestamp, At(1714550460000000000));
  EXPECT_EQ(d.LastMeasurement.Duration, 20ms);
  EXPECT_EQ(d.LastMeasurement.ProcessedMetrics, 12);

  const TaskInfo& f = got[2];
  EXPECT_EQ(f.PluginKeyStr, "publisher/file/embedded/2.1.0");
  EXPECT_EQ(f.RuntimeKind(), plugin::RuntimeKind::kEmbedded);
  // Close types are not converted: key 4 held the double 3.0, key 7 an int64_t and key 8 a bare
  // int64_t instead of nanoseconds. Key 11 did hold a JSON value, but the number 5 is not an
  // object, so the configuration stayed empty.
  EXPECT_EQ(f.Details_.Counters.CollectRequests, 0);
  EXPECT_EQ(f.Details_.Counters.CollectSuccessRate, 0);
  EXPECT_EQ(f.Details_.ProcessingTimes.Total, 0ns);
  EXPECT_THAT(f.Details_.Filters, IsEmpty());
  // No configuration, filters or custom information: left out of the JSON form.
  EXPECT_THAT(f.Details_.MarshalJSON().value(), StartsWith(R"({"counters":)"));

  EXPECT_THAT(ToTaskInfo({}, infos), IsEmpty());
}

TEST(ActionsHistory, JsonForm) {
  // Starts waiting at 1 s, gets its lock at 1.5 s and ends at 4 s, which gives the 500 ms wait and
  // 2500 ms execution checked below.
  plugin::ActionHistoryItem ok;
  ok.LockingTime_ = At(1000000000);
  ok.LockedTime_ = At(1500000000);
  ok.UnlockedTime_ = At(4000000000);
  ok.Status_ = plugin::ActionStatus::kSucceeded;
  ok.SetErr(std::nullopt);

  // Its locked and unlocked times are left unset on purpose, for both the JSON text and the
  // duration limits.
  plugin::ActionHistoryItem failed;
  failed.LockingTime_ = At(5000000000);
  failed.Status_ = plugin::ActionStatus::kTimedOut;
  failed.SetErr(Error("action queue timed out"));

  plugin::ActionsHistory h;
  // The failed run sits in both lists and comes first in the events, although it started later, to
  // show that the writer keeps the given order.
  h["collect"] = {.RecentEvents = {failed, ok}, .RecentErrors = {failed}};
  h["load"] = {.RecentEvents = {ok}, .RecentErrors = {}};

  // Builds the expected text of one run. Only "<nil>" is escaped here, so other error texts used
  // with it must contain nothing that JSON escapes.
  auto item = [](const plugin::ActionHistoryItem& i) {
    return R"({"locking_time":")" + Local(i.LockingTime_) + R"(","locked_time":")" +
           Local(i.LockedTime_) + R"(","unlocked_time":")" + Local(i.UnlockedTime_) +
           R"(","status":")" + std::string(plugin::String(i.Status_)) + R"(","err":")" +
           // Written as the system writes every JSON text: "<nil>" with its < and > escaped.
           (i.Err_ == "<nil>" ? std::string(R"(\u003cnil\u003e)") : i.Err_) + R"("})";
  };
  EXPECT_EQ(MarshalJSON(h).value(), R"({"collect":{"recent_events":[)" + item(failed) + "," +
                                        item(ok) + R"(],"recent_errors":[)" + item(failed) +
                                        R"(]},"load":{"recent_events":[)" + item(ok) +
                                        R"(],"recent_errors":[]}})");
  // Spells out the unset times literally, because item formats them with the same library as the
  // code and would hide a change in that text.
  EXPECT_THAT(
      item(failed),
      ::testing::HasSubstr(
          R"("locked_time":"0001-01-01T00:00:00Z","unlocked_time":"0001-01-01T00:00:00Z","status":"timed out","err":"action queue timed out")"));
  EXPECT_EQ(ok.Err_, "<nil>");

  // Wait is locked minus locking time, 1.5 s - 1 s; execution is unlocked minus locked time, 4 s -
  // 1.5 s.
  EXPECT_EQ(ok.WaitDuration(), 500ms);
  EXPECT_EQ(ok.ExecutionDuration(), 2500ms);
  EXPECT_EQ(ok.StartedAt(), ok.LockedTime_);
  EXPECT_EQ(ok.CompletedAt(), ok.UnlockedTime_);
  // A run still waiting has no locked time: the durations hold at their limits instead of
  // overflowing.
  EXPECT_EQ(failed.WaitDuration(), std::chrono::nanoseconds::min());
  // Both ends are unset here, so the difference is zero rather than a limit.
  EXPECT_EQ(failed.ExecutionDuration(), 0ns);
  // Only the locked time is set. Execution subtracts it from the zero time, far in the past, and
  // stops at the minimum; wait subtracts the zero time from it and stops at the maximum.
  plugin::ActionHistoryItem running;
  running.LockedTime_ = At(1000);
  EXPECT_EQ(running.ExecutionDuration(), std::chrono::nanoseconds::min());
  EXPECT_EQ(running.WaitDuration(), std::chrono::nanoseconds::max());

  // Values on both sides of 3, one of them negative, show that String answers "unknown" for them
  // instead of failing.
  for (int s : {0, 3, 8, -1}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(plugin::String(static_cast<plugin::ActionStatus>(s)),
              s == 3 ? "completed" : "unknown");
  }
}

}  // namespace
}  // namespace zelk::core
