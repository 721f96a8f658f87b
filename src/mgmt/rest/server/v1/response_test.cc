#include "mgmt/rest/server/v1/response.h"

#include <gtest/gtest.h>

#include "pkg/schedule/windowed.h"
#include "testing/resthttp/resthttp.h"
#include "testing/scheduler/recording_task_creator.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

LoadedPlugin Loaded(std::string name, std::string version, std::string type) {
  LoadedPlugin p;
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.TypeName = std::move(type);
  return p;
}

Metric MetricOf(std::string ns, std::string version) {
  Metric m;
  m.Namespace = std::move(ns);
  m.Version = std::move(version);
  return m;
}

using testing::resthttp::ResponseRecorder;
using testing::scheduler::FakeTask;

TEST(WriteTest, ErrorEnvelopeIsIndentedDeprecatedAndHasNoFinalLineFeed) {
  ResponseRecorder rec;
  Write(404, Error("Task not found: ID(x)"), rec);
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.SentHeaders().Get("Deprecated"), "true");
  EXPECT_FALSE(rec.SentHeaders().Has("Content-Type"));
  EXPECT_EQ(rec.Body(), R"x({
  "meta": {
    "code": 404,
    "message": "Task not found: ID(x)",
    "type": "error",
    "version": 1
  },
  "body": {
    "message": "Task not found: ID(x)",
    "fields": {}
  }
})x");
}

TEST(WriteTest, AmpersandIsLiteralAndAngleBracketsEscaped) {
  ResponseRecorder rec;
  ScheduledTaskStarted body("a&b<c>");
  Write(200, body, rec);
  EXPECT_NE(rec.Body().find(R"("id": "a&b\u003cc\u003e")"), std::string::npos) << rec.Body();
  EXPECT_NE(rec.Body().find(R"("message": "Scheduled task (a&b\u003cc\u003e) started")"),
            std::string::npos);
}

TEST(WriteTest, StatusAlreadySentIsKept) {
  ResponseRecorder rec;
  rec.WriteHeader(200);
  Write(500, ScheduledTaskWatchingEnded(), rec);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.Body().find(R"("code": 500)"), std::string::npos);
  EXPECT_NE(rec.Body().find(R"("body": {})"), std::string::npos) << rec.Body();
}

TEST(BodyTest, Messages) {
  PluginsLoaded loaded;
  loaded.LoadedPlugins = {Loaded("a", "1.0.0", "collector"), Loaded("b", "2.0.0", "publisher")};
  PluginUnloaded unloaded;
  unloaded.Name = "x";
  unloaded.Version = "1.0.0";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {loaded.ResponseBodyMessage(), "Plugins loaded: a(collector v1.0.0), b(publisher v2.0.0)"},
      {unloaded.ResponseBodyMessage(), "Plugin successfully unloaded (xv1.0.0)"},
      {ScheduledTaskStopped("t").ResponseBodyMessage(), "Scheduled task (t) stopped"},
      {ScheduledTaskRemoved("t").ResponseBodyMessage(), "Scheduled task (t) removed"},
      {ScheduledTaskWatchingEnded().ResponseBodyMessage(), "Task watching ended"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(BodyTest, FromZelkErrorsNumbersMessagesAndFields) {
  core::serror::ZelkErrors errs = {
      core::serror::New(zelk::Error("e0"), core::serror::Fields{{"name", "x"}}),
      core::serror::New(zelk::Error("e1")),
  };
  Error e = FromZelkErrors(errs);
  EXPECT_EQ(e.ErrorMessage, "error 0: e0, details: map[name:x] error 1: e1 ");
  EXPECT_EQ(e.Fields, (std::map<std::string, std::string>{{"name_err_0", "x"}}));
  EXPECT_EQ(FromZelkErrors({}).ErrorMessage, "");

  Error one = FromZelkError(*core::serror::New(zelk::Error("plugin not found"),
                                               core::serror::Fields{{"plugin-version", 2}}));
  EXPECT_EQ(one.ErrorMessage, "plugin not found, details: map[plugin-version:2]");
  EXPECT_EQ(one.Fields.at("plugin-version"), "2");
}

std::shared_ptr<FakeTask> WindowedTask() {
  auto schedule = std::make_shared<pkg::schedule::WindowedSchedule>(std::chrono::seconds(10),
                                                                    std::nullopt, std::nullopt, 5);
  auto t = std::make_shared<FakeTask>(schedule, scheduler::workflow::SchedulerWorkflow{}, false);
  t->SetName("a&b<c");
  return t;
}

TEST(TaskRecordTest, ShownTaskHasScheduleListedTaskNot) {
  auto t = WindowedTask();
  AddScheduledTask shown = AddSchedulerTaskFromTask(*t);
  ASSERT_TRUE(shown.Schedule.has_value());
  EXPECT_EQ(shown.Schedule->Type, "windowed");
  EXPECT_EQ(shown.Schedule->Interval, "10s");
  EXPECT_EQ(shown.LastRunTimestamp, -1);
  EXPECT_EQ(shown.Deadline, "55s");
  EXPECT_EQ(shown.State, "Stopped");

  ResponseRecorder rec;
  ScheduledTaskReturned returned;
  returned.AddScheduledTask = shown;
  Write(200, returned, rec);
  EXPECT_NE(rec.Body().find(R"("schedule": {
      "type": "windowed",
      "interval": "10s"
    },)"),
            std::string::npos)
      << rec.Body();
  EXPECT_EQ(rec.Body().find("count"), std::string::npos);
  EXPECT_EQ(rec.Body().find("hit_count"), std::string::npos);
  EXPECT_NE(rec.Body().find(R"("last_run_timestamp": -1)"), std::string::npos);
  EXPECT_NE(rec.Body().find(R"("name": "a&b\u003cc")"), std::string::npos);

  // The workflow map, kept as JSON text, is indented with the rest of the envelope.
  returned.AddScheduledTask.Workflow = R"({"collect":{"metrics":{"/a":{}}}})";
  ResponseRecorder with_workflow;
  Write(200, returned, with_workflow);
  EXPECT_TRUE(with_workflow.Body().ends_with(R"(    "workflow": {
      "collect": {
        "metrics": {
          "/a": {}
        }
      }
    }
  }
})")) << with_workflow.Body();

  ScheduledTaskListReturned list;
  list.ScheduledTasks.push_back(SchedulerTaskFromTask(*t));
  ResponseRecorder rec2;
  Write(200, list, rec2);
  EXPECT_EQ(rec2.Body().find("schedule\""), std::string::npos) << rec2.Body();
}

TEST(SortTest, PluginsByNameTypeSemverAndTasksByCreation) {
  PluginList list;
  list.LoadedPlugins = {Loaded("b", "1.0.0", "collector"), Loaded("a", "1.10.0", "collector"),
                        Loaded("a", "1.9.0", "collector"), Loaded("a", "1.0.0", "publisher")};
  list.Sort();
  std::vector<std::string> got;
  for (const auto& p : list.LoadedPlugins) got.push_back(p.Name + p.TypeName + p.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"acollector1.9.0", "acollector1.10.0", "apublisher1.0.0",
                                           "bcollector1.0.0"}));

  ScheduledTaskListReturned tasks;
  for (auto [name, created] : {std::pair{"z", 5}, {"b", 9}, {"a", 9}}) {
    ScheduledTask t;
    t.Name = name;
    t.CreationTimestamp = created;
    tasks.ScheduledTasks.push_back(t);
  }
  tasks.Sort();
  EXPECT_EQ(tasks.ScheduledTasks[0].Name, "z");
  EXPECT_EQ(tasks.ScheduledTasks[1].Name, "a");
  EXPECT_EQ(tasks.ScheduledTasks[2].Name, "b");

  MetricsReturned metrics;
  metrics.Metrics = {MetricOf("/a", "2.0.0"), MetricOf("/a", "10.0.0")};
  metrics.Sort();
  EXPECT_EQ(metrics.Metrics[0].Version, "10.0.0");
}

TEST(ReaderTest, AnswersReadBackIntoTheirTypedBodies) {
  PluginList list;
  LoadedPlugin p = Loaded("mock", "1.0.0", "collector");
  p.Signed = true;
  p.Status = "loaded";
  p.LoadedTimestamp = 1700000000;
  p.Href = "http://localhost/v1/plugins/collector/mock/1.0.0";
  list.LoadedPlugins = {p};
  AvailablePlugin a;
  a.Name = "mock";
  a.Version = "1.0.0";
  a.LastHitTimestamp = -62135596800;
  list.AvailablePlugins = {a};
  auto text = Render(200, list);
  ASSERT_TRUE(text);

  APIResponse r;
  ASSERT_TRUE(r.UnmarshalJSON(*text)) << *text;
  EXPECT_EQ(r.Meta.Code, 200);
  EXPECT_EQ(r.Meta.Type, "plugin_list_returned");
  EXPECT_EQ(r.Meta.Version, 1);
  auto back = std::dynamic_pointer_cast<PluginList>(r.Body);
  ASSERT_NE(back, nullptr);
  auto again = Render(200, *back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  SetPluginConfigItem item;
  item.Node->UnmarshalJSON(R"({"a":1,"b":1.5,"c":"x","d":true})").value();
  auto ctext = Render(200, item);
  ASSERT_TRUE(ctext);
  APIResponse c;
  ASSERT_TRUE(c.UnmarshalJSON(*ctext));
  auto cback = std::dynamic_pointer_cast<SetPluginConfigItem>(c.Body);
  ASSERT_NE(cback, nullptr);
  EXPECT_EQ(cback->Node->MarshalJSON().value(), R"({"a":1,"b":1.5,"c":"x","d":true})");

  auto metrics = UnmarshalBody("metrics_returned", R"([{"namespace":"/a","version":"1.0.0"}])");
  ASSERT_TRUE(metrics);
  auto m = std::dynamic_pointer_cast<MetricsReturned>(*metrics);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Metrics.size(), 1u);
  EXPECT_EQ(m->Metrics[0].Namespace, "/a");
}

TEST(ReaderTest, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"body":{}})", "Unable to parse JSON response"},
      {R"({"meta":{"code":200,"type":"plugins_list","version":1},"body":{}})",
       "Cannot unmarshal body: invalid type"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    APIResponse r;
    auto got = r.UnmarshalJSON(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(r.Body, nullptr);
  }
  auto bad = UnmarshalBody("plugins_list", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Cannot unmarshal body: invalid type");
  EXPECT_FALSE(UnmarshalBody("scheduled_task_started", R"({"id":3})"));
}

TEST(StreamedTaskEventTest, CompactFormAndEmptyEventLeftOut) {
  StreamedTaskEvent open{.EventType = "stream-open", .Message = "Stream opened", .Event = {}};
  EXPECT_EQ(open.ToJSON(), R"({"type":"stream-open","message":"Stream opened"})");
  StreamedTaskEvent metric{.EventType = "metric-event",
                           .Message = "",
                           .Event = {{.Namespace = "/a&b",
                                      .Data = "1",
                                      .Timestamp = "2024-01-01T00:00:00Z",
                                      .Tags = std::nullopt}}};
  EXPECT_EQ(metric.ToJSON(),
            R"({"type":"metric-event","message":"","event":[{"namespace":"/a\u0026b","data":1,)"
            R"("timestamp":"2024-01-01T00:00:00Z","tags":null}]})");
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v1
