#include "core/task_manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/requested_plugin.h"
#include "pkg/log/log.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "testing/scheduler/recording_task_creator.h"

namespace zelk::core::task_manifest {
namespace {

using namespace std::chrono_literals;
using scheduler::workflow::TaskVersion;
using task::TaskState;
using ::testing::HasSubstr;
using testing::scheduler::FakeTask;
using testing::scheduler::RecordingTaskCreator;

Result<std::vector<std::shared_ptr<task::Task>>> Create(std::string_view text,
                                                        RecordingTaskCreator& creator,
                                                        std::optional<bool> start = std::nullopt) {
  std::istringstream body{std::string(text)};
  return CreateTasksFromContent(body, start, &creator);
}

std::string CreateError(std::string_view text) {
  RecordingTaskCreator creator;
  auto got = Create(text, creator);
  EXPECT_TRUE(creator.Created().empty()) << text;
  return got ? std::string("<no error>") : got.error().Text();
}

constexpr std::string_view kV1 = R"({
  "schedule": {"type": "simple", "interval": "1s"},
  "workflow": {"collect": {"metrics": {"/demo/mock/foo": {}},
                           "publish": [{"plugin_name": "file"}]}}})";

constexpr std::string_view kWeb = R"({
  "version": 2, "name": "web",
  "plugins": [
    {"plugin_name": "a", "publish": [{"plugin_name": "file"}]},
    {"plugin_name": "b", "publish": [{"plugin_name": "file"}]},
    {"plugin_name": "c", "publish": [{"plugin_name": "file"}]}]})";

// `prefix` followed by "-" and eight lower-case hexadecimal digits.
bool IsMasterId(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 9 || id[prefix.size()] != '-') {
    return false;
  }
  return id.substr(prefix.size() + 1).find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::chrono::nanoseconds IntervalOf(const std::shared_ptr<pkg::schedule::Schedule>& s) {
  auto* w = dynamic_cast<pkg::schedule::WindowedSchedule*>(s.get());
  return w ? w->Interval : std::chrono::nanoseconds(-1);
}

TEST(CreateTasksFromContent, VersionOneWithoutStartMakesOneStoppedTask) {
  RecordingTaskCreator creator;
  auto tasks = Create(kV1, creator);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 1u);
  auto calls = creator.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].start);
  EXPECT_EQ(calls[0].options, 0u);
  EXPECT_EQ(IntervalOf(calls[0].schedule), 1s);
  auto t = creator.Created()[0];
  EXPECT_EQ(t->State(), TaskState::kStopped);
  EXPECT_EQ(t->Version(), TaskVersion::kUnknown);
  EXPECT_EQ(t->GetMasterID(), "");
  EXPECT_EQ(t->GetName(), DefaultTaskName(t->ID()));
  ASSERT_NE(t->WMap(), nullptr);
  EXPECT_EQ(t->WMap()->Collect->Metrics.size(), 1u);
  ASSERT_EQ(t->Workflow().PublishNodes.size(), 1u);
  EXPECT_EQ(t->Workflow().Metrics[0]->Namespace().String(), "/demo/mock/foo");
}

TEST(CreateTasksFromContent, VersionTwoMakesNamedStartedTasksWithOneMasterId) {
  RecordingTaskCreator creator;
  auto tasks = Create(kWeb, creator);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 3u);
  auto made = creator.Created();
  const std::string master = made[0]->GetMasterID();
  EXPECT_TRUE(IsMasterId(master, "web")) << master;
  std::set<pkg::schedule::Schedule*> schedules;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(made[i], (*tasks)[i]);
    EXPECT_EQ(made[i]->GetName(), fmt::format("web-{:02d}", i));
    EXPECT_EQ(made[i]->GetMasterID(), master);
    EXPECT_EQ(made[i]->State(), TaskState::kSpinning);
    EXPECT_EQ(made[i]->Version(), TaskVersion::kPluginsV2);
    EXPECT_EQ(made[i]->Workflow().PluginName, std::string(1, static_cast<char>('a' + i)));
    // Every task fires every 60 s on a schedule of its own.
    EXPECT_EQ(IntervalOf(made[i]->Schedule()), 60s);
    schedules.insert(made[i]->Schedule().get());
  }
  EXPECT_EQ(schedules.size(), 3u);
}

TEST(CreateTasksFromContent, DefaultNamesGetTheSuffixesToo) {
  std::string eleven = R"({"version":2,"plugins":[)";
  for (int i = 0; i < 11; ++i) {
    eleven += std::string(i ? "," : "") + R"({"plugin_name":"p","publish":[{"plugin_name":"f"}]})";
  }
  eleven += "]}";
  RecordingTaskCreator creator;
  auto tasks = Create(eleven, creator);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  auto made = creator.Created();
  ASSERT_EQ(made.size(), 11u);
  EXPECT_EQ(made[0]->GetName(), DefaultTaskName(made[0]->ID()) + "-00");
  EXPECT_EQ(made[10]->GetName(), DefaultTaskName(made[10]->ID()) + "-10");
  EXPECT_TRUE(IsMasterId(made[0]->GetMasterID(), "Task")) << made[0]->GetMasterID();
}

TEST(CreateTasksFromContent, AFailedVersionTwoTaskRemovesTheOnesBeforeIt) {
  RecordingTaskCreator creator;
  creator.fail_at = 2;
  auto tasks = Create(kWeb, creator);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().Text(), "plugin not found -- bad config");
  auto made = creator.Created();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_THAT(creator.Removed(), ::testing::ElementsAre(std::pair(made[0]->ID(), true),
                                                        std::pair(made[1]->ID(), true)));
  // Nothing is renamed.
  EXPECT_EQ(made[0]->GetName(), "web");
  EXPECT_EQ(made[0]->GetMasterID(), "");

  // A removal that fails is logged; the creation error still comes back.
  RecordingTaskCreator stubborn;
  stubborn.fail_at = 1;
  stubborn.remove_error = Error("task not found");
  auto sink = pkg::log::CaptureForTest();
  auto again = Create(kWeb, stubborn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "plugin not found -- bad config");
  EXPECT_TRUE(sink->Contains("cannot remove task of a failed manifest"));
  auto logged = sink->WithMessage("error creating task");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("plugin_no")), "1");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_function")), "CreateTaskFromContent");
}

TEST(CreateTasksFromContent, VersionOneCreatorErrorsAreJoined) {
  RecordingTaskCreator creator;
  creator.fail_at = 0;
  creator.fail_errors = {"a", "b", "c"};
  auto tasks = Create(kV1, creator);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().Text(), "a -- b -- c");
  EXPECT_TRUE(creator.Removed().empty());
}

TEST(CreateTasksFromContent, StartFlags) {
  struct Case {
    std::string_view manifest;
    std::string extra;  // inserted after the opening brace
    std::optional<bool> caller;
    bool want;
  } cases[] = {
      {kV1, "", std::nullopt, false},
      {kV1, R"("start":true,)", std::nullopt, true},
      {kV1, "", true, true},
      {kWeb, "", std::nullopt, true},
      {kWeb, R"("start":false,)", std::nullopt, false},
      {kWeb, R"("start":false,)", true, true},
      {kWeb, "", false, false},
  };
  for (const auto& c : cases) {
    std::string text = "{" + c.extra + std::string(c.manifest.substr(c.manifest.find('{') + 1));
    RecordingTaskCreator creator;
    auto tasks = Create(text, creator, c.caller);
    ASSERT_TRUE(tasks) << text << ": " << tasks.error().Text();
    for (const auto& call : creator.Calls()) EXPECT_EQ(call.start, c.want) << text;
  }
}

TEST(CreateTasksFromContent, OptionsReachTheTask) {
  RecordingTaskCreator creator;
  auto tasks = Create(R"({"name":"n","deadline":"5s","max-failures":-1,"max-metrics-buffer":7,
      "max-collect-duration":"1m","schedule":{"type":"streaming"},
      "workflow":{"collect":{"metrics":{"/a":{}}}}})",
                      creator);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  auto t = creator.Created()[0];
  EXPECT_EQ(t->GetName(), "n");
  EXPECT_EQ(t->DeadlineDuration(), 5s);
  EXPECT_EQ(t->GetStopOnFailure(), -1);
  EXPECT_EQ(t->MaxMetricsBuffer(), 7);
  EXPECT_EQ(t->MaxCollectDuration(), 1min);
  EXPECT_NE(dynamic_cast<pkg::schedule::StreamingSchedule*>(t->Schedule().get()), nullptr);

  // 0 leaves the defaults.
  RecordingTaskCreator plain;
  ASSERT_TRUE(Create(R"({"max-failures":0,"schedule":{"type":"simple","interval":"1s"},
      "workflow":{"collect":{"metrics":{"/a":{}}}}})",
                     plain));
  EXPECT_EQ(plain.Created()[0]->GetStopOnFailure(), -1);
  EXPECT_EQ(plain.Calls()[0].options, 0u);
}

TEST(CreateTasksFromContent, RefusedManifestsCreateNothing) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {R"({"Name":"x"})", "Unrecognized key 'Name' in task creation request"},
      {R"({"name":5})",
       "json: cannot unmarshal number into Go value of type string (while parsing 'name')"},
      {R"({"max-failures":1.5})",
       "json: cannot unmarshal number 1.5 into Go value of type int (while parsing "
       "'max-failures')"},
      {R"({"start":"yes"})",
       "json: cannot unmarshal string into Go value of type bool (while parsing 'start')"},
      {R"({"schedule":{"count":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Schedule.count of type uint"
       " (while parsing 'schedule')"},
      {R"({"version":"PluginsV3"})", "invalid task version: 3"},
      {R"({"version":7})", "invalid task version: 7"},
      {R"({"workflow":{"collect":{"targets":1}}})",
       "Unrecognized key 'targets' in collect workflow of task."},
      {R"({"plugins":[{"x":1}]})",
       "Unrecognized key 'x' in workflow of task. (while parsing 'plugins')"},
      {R"({"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "task config must define a non-empty schedule"},
      {R"({"schedule":{},"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "task config must define a non-empty schedule"},
      {R"({"schedule":{"type":"simple","interval":"1s"}})",
       "task config must define a non-empty workflow"},
      {R"({"schedule":{"type":"simple","interval":"1s"},"workflow":{}})",
       "task config must define a non-empty workflow"},
      {R"({"version":1,"schedule":{"type":"simple","interval":"1s"},
           "workflow":{"collect":{"metrics":{"/a":{}}}},"plugins":[{"plugin_name":"p"}]})",
       "task config cannot define plugins list"},
      {R"({"version":2,"workflow":{"collect":{}},"plugins":[{"plugin_name":"p"}]})",
       "task config cannot define a workflow"},
      {R"({"version":2})", "task config must define non-empty plugins list"},
      {R"({"schedule":{"type":"simple"},"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "missing `interval` in configuration of schedule"},
      {R"({"schedule":{"type":"cron"},"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "missing `interval` in configuration of schedule"},
      {R"({"schedule":{"type":"hourly"},"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "unknown schedule type `hourly`"},
      {R"({"schedule":{"type":"simple","interval":"0s"},"workflow":{"collect":{"metrics":{"/a":{}}}}})",
       "Interval must be greater than 0"},
      {R"({"deadline":"5x","schedule":{"type":"simple","interval":"1s"},
           "workflow":{"collect":{"metrics":{"/a":{}}}}})",
       R"(time: unknown unit "x" in duration "5x")"},
      {R"({"schedule":{"type":"simple","interval":"1s"},"workflow":{"collect":{}}})",
       "Collection node has no metrics defined to collect"},
      {R"({"version":2,"plugins":[{"plugin_name":"p"}]})", "no publish nodes"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateError(c.text), c.err) << c.text;

  EXPECT_EQ(
      CreateTasksFromContent(*std::make_unique<std::istringstream>("{}"), std::nullopt, nullptr)
          .error()
          .Text(),
      "Missing workflow creation routine");
}

TEST(CreateTasksFromContent, FailuresAreLoggedWithoutLineBreaks) {
  auto sink = pkg::log::CaptureForTest();
  RecordingTaskCreator creator;
  ASSERT_FALSE(Create(R"({"Name":"x"})", creator));
  auto logged = sink->WithMessage("cannot create task request");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")),
            "Unrecognized key 'Name' in task creation request");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_function")), "CreateTaskFromContent");
}

TEST(CreateTasksFromContent, YamlAndJsonTwinsMakeTheSameTasks) {
  constexpr std::string_view json = R"({
    "version": 1, "name": "twin", "deadline": "3s", "max-failures": 4,
    "schedule": {"type": "windowed", "interval": "10s", "count": 5},
    "workflow": {"collect": {
      "metrics": {"/intel/cpu/*": {"version": 2}},
      "config": {"/intel": {"user": "root", "port": 8080, "ratio": 0.5, "on": true}},
      "tags": {"/intel": {"dc": "east"}},
      "process": [{"plugin_name": "Tag", "plugin_version": 1, "target": "127.0.0.1:21415",
                   "publish": [{"plugin_name": "file", "config": {"file": "/tmp/a"}}]}]}}})";
  constexpr std::string_view yaml = R"(
version: 1
name: twin
deadline: 3s
max-failures: 4
schedule:
  type: windowed
  interval: 10s
  count: 5
workflow:
  collect:
    metrics:
      /intel/cpu/*:
        version: 2
    config:
      /intel:
        user: root
        port: 8080
        ratio: 0.5
        "on": true
    tags:
      /intel:
        dc: east
    process:
      - plugin_name: Tag
        plugin_version: 1
        target: 127.0.0.1:21415
        publish:
          - plugin_name: file
            config:
              file: /tmp/a
)";
  RecordingTaskCreator a, b;
  ASSERT_TRUE(Create(json, a));
  auto r = Create(yaml, b);
  ASSERT_TRUE(r) << r.error().Text();
  auto ta = a.Created()[0];
  auto tb = b.Created()[0];
  EXPECT_EQ(ta->Workflow().String(), tb->Workflow().String());
  EXPECT_EQ(ta->WMap()->ToJson().value(), tb->WMap()->ToJson().value());
  EXPECT_EQ(ta->GetName(), tb->GetName());
  EXPECT_EQ(ta->DeadlineDuration(), tb->DeadlineDuration());
  EXPECT_EQ(ta->GetStopOnFailure(), 4);
  EXPECT_EQ(tb->GetStopOnFailure(), 4);
  auto* wa = dynamic_cast<pkg::schedule::WindowedSchedule*>(ta->Schedule().get());
  auto* wb = dynamic_cast<pkg::schedule::WindowedSchedule*>(tb->Schedule().get());
  ASSERT_TRUE(wa && wb);
  EXPECT_EQ(wa->Interval, wb->Interval);
  EXPECT_EQ(wa->Count, 5u);
  EXPECT_EQ(wb->Count, 5u);
  EXPECT_EQ(ta->Workflow().ConfigTree->Get({"intel", "cpu"})->MarshalJSON().value(),
            tb->Workflow().ConfigTree->Get({"intel", "cpu"})->MarshalJSON().value());
}

TEST(UnmarshalBody, ReadsAtMostTheFileSizeLimit) {
  const int64_t saved = MaxFileSizeToRead();
  SetMaxFileSizeToRead(16);
  int decoded = 0;
  auto decode = [&decoded](std::string_view) -> Result<void> {
    ++decoded;
    return {};
  };
  std::istringstream small(R"({"a":1})");
  EXPECT_EQ(UnmarshalBody(decode, small).status, 200);
  std::istringstream big(std::string(17, ' '));
  BodyStatus st = UnmarshalBody(decode, big);
  EXPECT_EQ(st.status, 400);
  ASSERT_TRUE(st.error);
  EXPECT_EQ(st.error->Text(), "request body is larger than max_file_size_to_read (16 bytes)");
  EXPECT_EQ(decoded, 1);
  SetMaxFileSizeToRead(saved);

  std::istringstream broken("x");
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(UnmarshalBody(decode, broken).status, 500);
  std::istringstream bad_json("{");
  BodyStatus refused = UnmarshalBody(
      [](std::string_view text) -> Result<void> {
        TaskCreationRequest r;
        return UnmarshalJSON(text, r);
      },
      bad_json);
  EXPECT_EQ(refused.status, 400);
}

TEST(TaskNames, DefaultAndCustomized) {
  const std::string id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  EXPECT_EQ(DefaultTaskName(id), "Task-1a2b3c4d");
  EXPECT_EQ(CustomizedDefaultTaskName(id, "Task-1a2b3c4d-01", "REST"), "REST-1a2b3c4d-01");
  EXPECT_EQ(CustomizedDefaultTaskName(id, "web-01", "REST"), "web-01");
  EXPECT_EQ(CustomizedDefaultTaskName(id, "x-Task-1a2b3c4d", "HOLTC"), "x-Task-1a2b3c4d");
  EXPECT_EQ(CustomizedDefaultTaskName(id, "Task-1a2b3c4d/Task-1a2b3c4d", "f.yaml"),
            "f.yaml-1a2b3c4d/f.yaml-1a2b3c4d");
}

TEST(TaskOptions, GiveBackTheOptionThatRestores) {
  FakeTask t(nullptr, {}, false);
  auto sink = pkg::log::CaptureForTest();
  task::TaskOption undo = t.Option({TaskDeadlineDuration(5s)});
  EXPECT_EQ(t.DeadlineDuration(), 5s);
  undo(t);
  EXPECT_EQ(t.DeadlineDuration(), 55s);
  auto logged = sink->WithMessage("Setting deadlineDuration on task");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("task deadline duration")), "5s");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_block")), "TaskDeadlineDuration");

  undo = OptionStopOnFailure(3)(t);
  EXPECT_EQ(t.GetStopOnFailure(), 3);
  undo(t);
  EXPECT_EQ(t.GetStopOnFailure(), -1);
  EXPECT_TRUE(sink->Contains("Setting stop-on-failure limit for task"));

  const std::string name = t.GetName();
  SetTaskName("x")(t)(t);
  EXPECT_EQ(t.GetName(), name);
  SetMaxMetricsBuffer(9)(t)(t);
  EXPECT_EQ(t.MaxMetricsBuffer(), 0);
  undo = SetMaxCollectDuration(2s)(t);
  EXPECT_EQ(t.MaxCollectDuration(), 2s);
  undo(t);
  EXPECT_EQ(t.MaxCollectDuration(), 0s);
}

TEST(MakeSchedule, Kinds) {
  auto cron = makeSchedule("cron", "*/5 * * * * *", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(cron) << cron.error().Text();
  EXPECT_NE(dynamic_cast<pkg::schedule::CronSchedule*>(cron->get()), nullptr);
  EXPECT_FALSE(makeSchedule("cron", "not a cron", std::nullopt, std::nullopt, 0));
  auto past = pkg::timefmt::ParseRFC3339("2001-01-01T00:00:00Z").value();
  auto ended = makeSchedule("windowed", "1s", std::nullopt, past, 0);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "Stop time is in the past");
  EXPECT_EQ(makeSchedule("simple", "1q", std::nullopt, std::nullopt, 0).error().Text(),
            R"(time: unknown unit "q" in duration "1q")");
  EXPECT_TRUE(makeSchedule("streaming", "", std::nullopt, std::nullopt, 0));
}

TEST(TaskCreationRequest, JsonFormWritesEveryKey) {
  TaskCreationRequest empty;
  EXPECT_EQ(empty.MarshalJSON().value(),
            R"({"name":"","version":"Unknown","deadline":"","workflow":null,"schedule":null,)"
            R"("start":null,"max-failures":0,"max-collect-duration":"","max-metrics-buffer":0,)"
            R"("plugins":null})");

  TaskCreationRequest r;
  ASSERT_TRUE(UnmarshalJSON(R"({"name":"n","version":2,"start":true,
      "schedule":{"type":"simple","interval":"1s","start_timestamp":"2030-01-02T03:04:05Z"},
      "plugins":[{"plugin_name":"p","publish":[{"plugin_name":"f"}]}]})",
                            r));
  std::string text = r.MarshalJSON().value();
  EXPECT_THAT(text, HasSubstr(R"("version":"PluginsV2")"));
  EXPECT_THAT(text,
              HasSubstr(R"("schedule":{"type":"simple","interval":"1s","start_timestamp":")"));
  EXPECT_THAT(text, HasSubstr(R"("start":true,)"));
  EXPECT_THAT(text, HasSubstr(R"("plugins":[{"plugin_name":"p",)"));
  // What is written reads back the same.
  TaskCreationRequest again;
  ASSERT_TRUE(UnmarshalJSON(text, again));
  EXPECT_EQ(again.MarshalJSON().value(), text);
}

}  // namespace
}  // namespace zelk::core::task_manifest
