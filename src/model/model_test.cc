/*
 * Runs the model's decoders and encoders over literal reply bodies and checks the records, the
 * readers of a plugin's action history and the JSON written back. The history readers are tested
 * on a decoded task and again on records filled by hand, which separates a decoding problem from
 * one in the readers. Encoded texts are compared as whole strings, so key order and indentation
 * count as much as the values.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include "pkg/json/to_value.h"
#include "pkg/value/value.h"

namespace zelk::model {
namespace {

// The times are chosen to tell the history readers apart: "collect" has the zero time as its
// unlock time and so is still running, and the unlock time under "recent_errors" (10:00:00.5)
// differs from that of the same failure under "recent_events" (10:00:02).
constexpr char kTask[] = R"([{"id":"t1","href":"/v3/tasks/t1","name":"a/b/c","deadline":"5s",
  "last_run_timestamp":-62135596800,"task_state":"Running","master_id":"m1",
  "schedule":{"type":"streaming"},"workflow":{"collect":{}},
  "plugins_used":[{"name":"file","type":"publisher","version":"1.0.0","key":"k",
    "counters":{"total_metrics":42,"collect_success_rate":0.5},
    "last_measurement":{"timestamp":"2026-01-02T10:00:00Z","processed_metrics":3,"duration":1500000},
    "history":{
      "collect":{"recent_events":[{"err":"<nil>","locked_time":"2026-01-02T10:00:00Z",
          "locking_time":"2026-01-02T10:00:00Z","status":"ok","unlocked_time":"0001-01-01T00:00:00Z"}],
        "recent_errors":[]},
      "publish":{"recent_events":[
          {"err":"boom","locked_time":"2026-01-02T10:00:01Z","locking_time":"2026-01-02T10:00:01Z",
           "status":"failed","unlocked_time":"2026-01-02T10:00:02Z"},
          {"err":"<nil>","locked_time":"2026-01-02T09:00:01Z","locking_time":"2026-01-02T09:00:01Z",
           "status":"ok","unlocked_time":"2026-01-02T09:00:02Z"}],
        "recent_errors":[{"err":"boom","locked_time":"2026-01-02T10:00:01Z",
          "locking_time":"2026-01-02T10:00:01Z","status":"failed",
          "unlocked_time":"2026-01-02T10:00:00.5Z"}]}}}]}])";

TEST(ModelTest, TaskRecordsCarryTheFieldsTheTableReads) {
  std::vector<TaskResponse> tasks;
  ASSERT_TRUE(DecodeTasks(kTask, tasks));
  ASSERT_EQ(tasks.size(), 1u);
  const TaskResponse& t = tasks[0];
  EXPECT_EQ(t.LastRunTimestamp, kNeverRun);
  EXPECT_EQ(t.MasterID, "m1");
  ASSERT_TRUE(t.Schedule_);
  EXPECT_EQ(t.Schedule_->Type, "streaming");
  EXPECT_TRUE(t.Workflow.has_value());
  ASSERT_EQ(t.PluginsUsed.size(), 1u);
  const PluginInfo& p = t.PluginsUsed[0];
  EXPECT_EQ(p.TotalMetrics, 42);
  EXPECT_EQ(p.ProcessedMetrics, 3);
  EXPECT_EQ(p.Duration, 1500000);

  // "collect" is still locked: it is the last action although "publish" unlocked later.
  EXPECT_EQ(p.History.LastAction(), "collect");
  // The upper-case argument shows that case is ignored. The entries keep the order of the events:
  // "boom" first, then the "<nil>" event, which gives an empty optional.
  auto errs = p.History.ActionErrs("PUBLISH");
  ASSERT_EQ(errs.size(), 2u);
  ASSERT_TRUE(errs[0]);
  EXPECT_EQ(errs[0]->Text(), "boom");
  EXPECT_FALSE(errs[1]);
  EXPECT_TRUE(p.History.ActionErrs("load").empty());
  // The half second exists only under "recent_errors", so this proves which list is read and that
  // the daemon's text is kept unchanged.
  EXPECT_EQ(p.History.LastFailureTime().text, "2026-01-02T10:00:00.5Z");
}

TEST(ModelTest, LastActionTakesTheLatestUnlockAndSkipsHealthChecks) {
  auto item = [](const char* unlocked) {
    ActionHistoryItem i;
    i.Err = "<nil>";
    // The lock time is set because an action with zero lock and unlock times would not look like
    // one that ran.
    i.LockedTime.time = *pkg::timefmt::ParseRFC3339("2026-01-01T00:00:00Z");
    i.UnlockedTime.time = *pkg::timefmt::ParseRFC3339(unlocked);
    return i;
  };
  TaskPluginHistory h;
  h.Actions["collect"].RecentEvents = {item("2026-01-01T00:00:01Z")};
  h.Actions["publish"].RecentEvents = {item("2026-01-01T00:00:02Z")};
  // Both skipped actions unlock at second 9, well after "publish" at second 2, so counting either
  // would change the answer.
  h.Actions["health-check"].RecentEvents = {item("2026-01-01T00:00:09Z")};
  h.Actions["info"].RecentEvents = {item("2026-01-01T00:00:09Z")};
  // Indexing the map inserts "load" with no events at all, which the readers have to pass over.
  h.Actions["load"];
  EXPECT_EQ(h.LastAction(), "publish");
  EXPECT_TRUE(h.LastFailureTime().IsZero());
  EXPECT_EQ(TaskPluginHistory{}.LastAction(), "");
}

TEST(ModelTest, WatchLinesReadNumbersAsFloats) {
  TaskWatchMetric m;
  ASSERT_TRUE(DecodeWatchMetric(
      R"({"namespace":"/zelk/mock/foo","data":1000000,"timestamp":"t","tags":null,)"
      R"("source_task_id":"x"})",
      m));
  // The number prints as a float, 1e+06, yet the encoder below still writes it as 1000000.
  EXPECT_EQ(pkg::value::Sprint(pkg::json::ToValue(m.Data)), "1e+06");
  EXPECT_FALSE(m.Tags);
  auto text = EncodeWatchMetric(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"namespace\": \"/zelk/mock/foo\",\n  \"data\": 1000000,\n  \"tags\": null,\n"
            "  \"timestamp\": \"t\",\n  \"source_task_id\": \"x\"\n}");
  // The failure is reported by the return value even though the record still holds the earlier
  // line.
  EXPECT_FALSE(DecodeWatchMetric("not json", m));
}

TEST(ModelTest, PluginListAndLoadResults) {
  std::vector<ShortPlugin> plugins;
  ASSERT_TRUE(DecodePlugins(
      R"([{"name":"mock","version":"1.0.0","type":"collector","signed":false,"status":"loaded",
           "loaded_timestamp":"2026-01-02T10:00:00Z","task_version":"PluginsV1"},
          {"name":"x","version":"2.0.0","type":"collector","runtime":"embedded","task_version":2}])",
      plugins));
  ASSERT_EQ(plugins.size(), 2u);
  // The version is given once as a name and once as a number; both end up as the same kind of
  // integer.
  EXPECT_EQ(plugins[0].TaskVersion, 1);
  // A missing runtime stays empty and does not become 0, which would read as "local".
  EXPECT_FALSE(plugins[0].Runtime);
  EXPECT_TRUE(plugins[0].LoadedTimestamp);
  EXPECT_EQ(plugins[1].Runtime, 2);
  EXPECT_EQ(TaskVersionWord(plugins[1].TaskVersion), "PluginsV2");
  EXPECT_EQ(RuntimeWord(-1), "unknown-v1");
  EXPECT_EQ(RuntimeWord(7), "invalid");

  // A number under "name" has the wrong JSON type, so the whole decoding reports an error.
  std::vector<ShortPlugin> bad;
  EXPECT_FALSE(DecodePlugins(R"([{"name":1}])", bad));

  LoadPluginResult loaded;
  ASSERT_TRUE(DecodeLoadResult(
      R"([{"plugin_api_version":"PluginsV1","loaded_plugin":{"name":"mock","version":"1.0.0",
           "type":"collector","signed":false,"status":"loaded","loaded_timestamp":1700000000,
           "href":""}}])",
      loaded));
  auto text = EncodeLoadResult(loaded);
  ASSERT_TRUE(text);
  // The version integer is written back as its word, a missing error as null, and the empty policy
  // list leaves no key behind.
  EXPECT_EQ(*text,
            "[\n  {\n    \"loaded_plugin\": {\n      \"name\": \"mock\",\n      \"version\": "
            "\"1.0.0\",\n      \"type\": \"collector\",\n      \"signed\": false,\n      "
            "\"status\": \"loaded\",\n      \"loaded_timestamp\": 1700000000,\n      \"href\": "
            "\"\"\n    },\n    \"plugin_api_version\": \"PluginsV1\",\n    \"Err\": null\n  }\n]");
}

}  // namespace
}  // namespace zelk::model
