// The v3 answer helpers, the bindings and the watch stream, driven through the routes with the
// in-memory request and answer doubles and a task manager double.
#include "mgmt/rest/server/v3/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/metric/metric.h"
#include "core/plugin_views.h"
#include "core/requested_plugin.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/schedule/streaming.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "scheduler/scheduler.h"
#include "scheduler/workflow/metric.h"
#include "testing/resthttp/resthttp.h"
#include "testing/restplugins/recording_plugins.h"
#include "testing/scheduler/fake_controller.h"
#include "testing/scheduler/recording_task_creator.h"
#include "testing/scheduler/scripted_schedule.h"

namespace zelk::mgmt::rest::server::v3 {
namespace {

using namespace std::chrono_literals;
using scheduler::workflow::TaskVersion;
using testing::resthttp::FakeRequest;
using testing::resthttp::ResponseRecorder;

// A metric whose content is fixed when it is built. The namespace, data and tags come from the
// test; version, config, unit, description and advertised time stay empty, since the expected
// stream lines don't hold them.
class DataMetric final : public core::metric::Metric {
 public:
  // The namespace is given as text such as "/a/one" and split by NamespaceFromText. Tags left out
  // stay empty, which the stream is expected to write as "tags":null.
  DataMetric(std::string ns, pkg::value::Value data, core::metric::Tags tags = {})
      : ns_(scheduler::workflow::NamespaceFromText(ns)),
        data_(std::move(data)),
        tags_(std::move(tags)) {}
  core::metric::Namespace Namespace() const override { return ns_; }
  pkg::semverutil::Version Version() const override { return {}; }
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return data_; }
  std::string Description() const override { return {}; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  core::metric::Tags Tags() const override { return tags_; }
  // A constant time, so that the watch test can build the expected line from the same 1700000000
  // seconds and compare it byte for byte.
  pkg::timefmt::TimePoint Timestamp() const override {
    return pkg::timefmt::TimePoint(std::chrono::seconds(1700000000));
  }
  std::string Unit() const override { return {}; }

 private:
  core::metric::Namespace ns_;
  pkg::value::Value data_;
  core::metric::Tags tags_;
};

// Counts the closings of watchers. One FakeTasks hands the same closer to every watch, so the
// count sums over all tasks and all streams of a test.
class CountingCloser final : public zelk::scheduler::TaskWatcherCloser {
 public:
  Result<void> Close() override {
    ++closed;
    return {};
  }
  // Atomic, so the count may be raised and read on different threads.
  std::atomic<int> closed{0};
};

// Tasks that exist by id; WatchTask hands each handler to `on_watch` (on the request's thread).
class FakeTasks final : public api::Tasks {
 public:
  // Makes one FakeTask per id and overwrites the id it was built with by the given one. An id
  // given twice keeps the later task.
  explicit FakeTasks(std::vector<std::string> ids) {
    for (auto& id : ids) {
      auto t = std::make_shared<testing::scheduler::FakeTask>(
          std::make_shared<pkg::schedule::StreamingSchedule>(),
          zelk::scheduler::workflow::SchedulerWorkflow{}, true);
      t->SetID(id);
      tasks_[id] = t;
    }
  }

  core::task::CreatedTask CreateTask(std::shared_ptr<pkg::schedule::Schedule>,
                                     zelk::scheduler::workflow::SchedulerWorkflow, bool,
                                     const std::vector<core::task::TaskOption>&) override {
    return {};
  }
  Result<void> RemoveTask(const std::string&, bool) override { return {}; }
  Result<std::shared_ptr<core::task::Task>> EnableTask(const std::string&) override {
    return Fail("not used");
  }
  // An unknown id is a failure with the same text that WatchTask gives, not a null task.
  Result<std::shared_ptr<core::task::Task>> GetTask(const std::string& id) const override {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return Failf("Task not found: ID({})", id);
    return it->second;
  }
  // A filter matches any id that contains it, and several filters are alternatives. With the ids
  // "task-a" and "task-b", "task" selects both, "task-a" one and "nothing" none. An empty filter
  // list selects every task, and a task matched by two filters is still one entry of the map.
  api::TaskMap GetTasks(const std::vector<std::string>& filters = {}) const override {
    api::TaskMap out;
    for (const auto& [id, t] : tasks_) {
      for (const auto& f : filters) {
        if (id.find(f) != std::string::npos) out[id] = t;
      }
      if (filters.empty()) out[id] = t;
    }
    return out;
  }
  core::serror::ZelkErrors StartTask(const std::string&) override { return {}; }
  core::serror::ZelkErrors StopTask(const std::string&) override { return {}; }
  // The same empty record for any id, known or not.
  Result<std::shared_ptr<const core::TaskDetails>> TaskDetails(const std::string&) const override {
    return std::make_shared<const core::TaskDetail>();
  }
  Result<std::shared_ptr<zelk::scheduler::TaskWatcherCloser>> WatchTask(
      const std::string& id,
      std::shared_ptr<zelk::scheduler::TaskWatcherHandler> handler) override {
    if (!tasks_.contains(id)) return Failf("Task not found: ID({})", id);
    // The handler is kept before the callback runs. This shared ownership keeps the reference that
    // `on_watch` receives valid for threads that go on delivering after the request has ended.
    handlers.push_back({id, handler});
    // Runs before the closer is returned, so whatever the callback delivers directly reaches the
    // handler while the caller is still inside WatchTask.
    if (on_watch) on_watch(id, *handler);
    return closer;
  }

  // May be empty, in which case a watch gets no metrics. The tests' callbacks often capture locals
  // by reference, so set a new one before watching again once those locals are gone.
  std::function<void(const std::string&, zelk::scheduler::TaskWatcherHandler&)> on_watch;
  std::vector<std::pair<std::string, std::shared_ptr<zelk::scheduler::TaskWatcherHandler>>>
      handlers;
  std::shared_ptr<CountingCloser> closer = std::make_shared<CountingCloser>();

 private:
  std::map<std::string, std::shared_ptr<core::task::Task>> tasks_;
};

// A plugin of plugin control v1, loaded or running.
class ListedPlugin final : public core::CatalogedPlugin, public core::AvailablePlugin {
 public:
  // The version text must parse, as value() is taken without a check. An empty `pprof` stands for
  // an instance without a profiling port, and the listing then leaves the field out.
  ListedPlugin(std::string type, std::string name, std::string version, std::string pprof = "")
      : type_(std::move(type)),
        name_(std::move(name)),
        version_(pkg::semverutil::FromString(version).value()),
        pprof_(std::move(pprof)) {}
  std::string Name() const override { return name_; }
  std::string TypeName() const override { return type_; }
  pkg::semverutil::Version Version() const override { return version_; }
  // True for instances as well, yet the listing expects "signed":false for a plugin that only
  // runs. A true there therefore shows that a catalog entry was found under the key.
  bool IsSigned() const override { return true; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override { return std::nullopt; }
  std::string PluginPath() const override { return "/p/" + name_; }
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override { return nullptr; }
  // Also "loaded" for running instances, so the "running" expected in the listing cannot have been
  // copied from here.
  std::string Status() const override { return "loaded"; }
  int64_t HitCount() const override { return 0; }
  uint32_t ID() const override { return 1; }
  bool IsRemote() const override { return false; }
  pkg::timefmt::TimePoint LastHit() const override { return pkg::timefmt::kZeroTime; }
  std::string PProfPort() const override { return pprof_; }

 private:
  std::string type_, name_;
  pkg::semverutil::Version version_;
  std::string pprof_;
};

// A plugin manager that lists what it is given.
class ListingPlugins final : public api::Plugins {
 public:
  // Running instances and the catalog are set independently, so a test can make a plugin that only
  // runs, one that is only loaded, or both under one key.
  std::vector<std::shared_ptr<core::AvailablePlugin>> running;
  core::PluginCatalog loaded;

  std::vector<std::shared_ptr<core::AvailablePlugin>> AvailablePlugins() const override {
    return running;
  }
  std::string GetTempDir() const override { return ""; }
  bool GetTempDirEnable() const override { return false; }
  std::vector<std::string> KeyringFiles() const override { return {}; }
  api::PluginResult Load(core::RequestedPlugin) override {
    return std::unexpected(core::serror::New(Error("not used")));
  }
  core::PluginCatalog PluginCatalog() const override { return loaded; }
  int64_t PluginTrustLevel() const override { return 0; }
  api::PluginResult SaveAndLoad(std::string_view, core::plugin::PluginType,
                                const pkg::semverutil::Version&, core::RequestedPlugin) override {
    return std::unexpected(core::serror::New(Error("not used")));
  }
  api::PluginResult Unload(std::string_view, core::plugin::PluginType,
                           const pkg::semverutil::Version&) override {
    // Success with a null plugin, unlike Load and SaveAndLoad, which fail.
    return std::shared_ptr<core::CatalogedPlugin>();
  }
};

// GoogleTest builds a new fixture for each test, so the log sink, stop signal and tasks are not
// shared between tests. Within one test they are, and counts and log lines add up from one server
// to the next.
class V3UnitTest : public ::testing::Test {
 protected:
  // Binds the task manager that `tasks_` holds at this moment, so a test that wants other tasks
  // must replace `tasks_` first. All servers made here share `kill_`: once it is closed, later
  // ones in the same test start out stopped.
  std::shared_ptr<apiV3> Make(Tuning tuning = {.watchFlushPeriod = 50ms}) {
    auto a = New(std::make_shared<pkg::sync::WaitGroup>(), kill_, Config{}, tuning);
    a->BindTaskManager(tasks_);
    return a;
  }
  // Runs the route `method path-pattern` of `a` on `target`.
  void Serve(apiV3& a, std::string_view method, std::string_view pattern, FakeRequest& req,
             ResponseRecorder& rec, api::Params ps = {}) {
    // The pattern is compared as text with the route table and the target is not parsed, so the
    // caller must pass the path parameters itself. The handler runs on the calling thread; for a
    // watch this call lasts as long as the stream.
    for (auto& r : a.GetRoutes()) {
      if (r.Method == method && r.Path == pattern) {
        r.Handle(rec, req, ps);
        return;
      }
    }
    // FAIL returns from this helper alone. The test goes on with an unanswered recorder and its
    // later checks fail too.
    FAIL() << "no route " << method << " " << pattern;
  }
  // `query` includes its question mark. The selector goes into both the target and the parameters,
  // because Serve does not derive one from the other. The default "task" is part of both fixture
  // ids and so watches both tasks.
  void Watch(apiV3& a, const std::string& query, ResponseRecorder& rec,
             std::string selector = "task") {
    FakeRequest req("GET", "/v3/tasks/" + selector + "/watch" + query);
    Serve(a, "GET", "/v3/tasks/:taskID/watch", req, rec, api::Params({{"taskID", selector}}));
  }

  // Declared first, so the log is captured before the other members are made and until after they
  // are destroyed.
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest();
  // Copies share one state: closing a copy in the watch test stops the server that was built with
  // this one.
  pkg::sync::Signal kill_;
  std::shared_ptr<FakeTasks> tasks_ =
      std::make_shared<FakeTasks>(std::vector<std::string>{"task-a", "task-b"});
};

TEST_F(V3UnitTest, ErrorBodiesAreJsonWhateverTheText) {
  // Holds the characters that would break a body pasted together by hand: quotes, a backslash and
  // a line break, besides the HTML ones.
  const std::string text = "bad \"quote\" \\ back\nslash <b>&";
  ResponseRecorder rec;
  writeError(rec, text, 418);
  EXPECT_EQ(rec.Code(), 418);
  auto j = nlohmann::json::parse(rec.Body());
  // Parsing must give back the exact text, while the raw body may hold no '<': the writer has to
  // escape it, not drop it.
  EXPECT_EQ(j["error"], text);
  EXPECT_EQ(rec.Body().find('<'), std::string::npos);

  // A value that cannot be encoded: one answer, the 500 error body.
  ResponseRecorder bad;
  writeResponse(bad, 200, [](pkg::json::Writer& jw) {
    jw.BeginArray().Double(std::numeric_limits<double>::quiet_NaN()).EndArray();
  });
  // The 200 asked for must not have been sent: the body has to be encoded in full before the
  // status goes out, or the 500 could no longer take its place.
  EXPECT_EQ(bad.Code(), 500);
  EXPECT_EQ(bad.Body(), R"({"error":"json: unsupported value: NaN"})");
}

TEST_F(V3UnitTest, RouteTableAndBindingTwice) {
  auto a = Make();
  std::vector<std::string> routes;
  for (const auto& r : a->GetRoutes()) routes.push_back(r.Method + " " + r.Path);
  // Compared as an ordered list, so a new, missing or moved route fails here.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "GET /v3/metrics",
                        "GET /v3/plugins",
                        "POST /v3/plugins",
                        "GET /v3/plugins/:type",
                        "GET /v3/plugins/:type/:name",
                        "GET /v3/plugins/:type/:name/:version",
                        "DELETE /v3/plugins/:type/:name/:version",
                        "GET /v3/plugins/:type/:name/:version/config",
                        "PUT /v3/plugins/:type/:name/:version/config",
                        "DELETE /v3/plugins/:type/:name/:version/config",
                        "GET /v3/tasks",
                        "POST /v3/tasks",
                        "GET /v3/tasks/:taskID",
                        "PUT /v3/tasks/:taskID",
                        "DELETE /v3/tasks/:taskID",
                        "GET /v3/tasks/:taskID/watch",
                    }));

  auto first = std::make_shared<testing::restplugins::RecordingPlugins>();
  auto second = std::make_shared<testing::restplugins::RecordingPlugins>();
  a->BindPluginManager(TaskVersion::kPluginsV2, first);
  a->BindPluginManager(TaskVersion::kPluginsV2, second);
  // One warning for two bindings: the first, into an empty place, logs nothing.
  EXPECT_EQ(
      sink_->WithMessage("Overwriting a Plugin Manager binding for API v3 (for PluginsV2)").size(),
      1u);
  FakeRequest req("DELETE", "/v3/plugins/collector/x/1.0.0");
  ResponseRecorder rec;
  Serve(*a, "DELETE", "/v3/plugins/:type/:name/:version", req, rec,
        api::Params({{"type", "collector"}, {"name", "x"}, {"version", "1.0.0"}}));
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Body(), "null");
  // The replaced manager must see nothing of the request; the unload reaches the second one with
  // type, name and version joined as one key.
  EXPECT_TRUE(first->Unloads().empty());
  EXPECT_EQ(second->Unloads(), std::vector<std::string>{"collector/x/1.0.0"});
  EXPECT_EQ(rec.SentHeaders().Get("Version"), "3");
}

// The task list as it was written before the list read one view a task: a copy of the table, a
// getter a field and every key escaped.
std::string FieldByFieldList(const api::Tasks& tasks, const api::Request& r, bool all) {
  pkg::json::Writer jw;
  // The array is opened at the first task that passes, so a list with none can become null instead
  // of [].
  bool any = false;
  for (const auto& [id, t] : tasks.GetTasks()) {
    // The state is read once, so the filter and the "task_state" field agree even if the task
    // changes in between.
    const core::task::TaskState s = t->State();
    if (!all && s != core::task::TaskState::kSpinning && s != core::task::TaskState::kFiring) {
      continue;
    }
    if (!any) jw.BeginArray();
    any = true;
    jw.BeginObject();
    jw.Field("id", id);
    jw.Field("href", HrefBase(r) + "/v3/tasks/" + id);
    jw.Field("name", t->GetName());
    jw.Field("deadline", pkg::duration::Format(t->DeadlineDuration()));
    jw.FieldOmitEmpty("creation_timestamp", UnixSeconds(t->CreationTime()));
    jw.FieldOmitEmpty("last_run_timestamp", UnixSeconds(t->LastRunTime()));
    jw.FieldOmitEmpty("hit_count", t->HitCount());
    jw.FieldOmitEmpty("miss_count", t->MissedCount());
    jw.Field("task_state", core::task::String(s));
    jw.FieldOmitEmpty("master_id", t->GetMasterID());
    jw.EndObject();
  }
  if (any) {
    jw.EndArray();
  } else {
    jw.Null();
  }
  // The result is taken without a check, so every value written above must be one the writer can
  // encode.
  return *std::move(jw).Finish();
}

// The task list gives the bytes the field-by-field encoding gives, over the scheduler's own tasks
// (its table's snapshot and its tasks' views) and over a task manager that only has GetTasks, for
// names, master ids and hosts that need escaping; running tasks only without ?all=true, null when
// none runs, and again after tasks were added and removed.
TEST_F(V3UnitTest, TaskListBytesMatchTheFieldByFieldEncoding) {
  auto sched = zelk::scheduler::New(zelk::scheduler::GetDefaultConfig());
  sched->AddPluginsController(std::make_shared<testing::scheduler::FakeController>("v1"), 1);
  ASSERT_TRUE(sched->Start());
  // One schedule without a script serves all tasks. The byte comparisons need states and counters
  // to hold still between building the expected list and asking for the real one.
  auto never = std::make_shared<testing::scheduler::ScriptedSchedule>();
  const auto create = [&](bool start) {
    zelk::scheduler::workflow::SchedulerWorkflow wf;
    wf.Version = TaskVersion::kPluginsV1;
    wf.Metrics = {std::make_shared<zelk::scheduler::workflow::metric>(
        zelk::scheduler::workflow::NamespaceFromText("/zelk/mock/foo"),
        pkg::semverutil::Version{})};
    auto made = sched->CreateTask(never, std::move(wf), start, {});
    // A lambda that returns a value cannot use ASSERT_TRUE, so a failed creation comes back as
    // null and the caller asserts on it.
    EXPECT_TRUE(made.task);
    return made.task;
  };
  // Each case puts a different kind of text into the name and master id: quotes, HTML characters,
  // control characters, invalid UTF-8, line separators and multi-byte letters. The explicit length
  // 8 keeps the text after the NUL byte. The literal is split before "code" because a hex escape
  // would otherwise take the "c" as one more digit.
  struct Case {
    std::string name;
    std::string master_id;
    bool start;
  } cases[] = {
      {"plain", "", true},
      {"quote \" and back\\slash", "m\"1", false},
      {"<b>&amp;</b>", "<m>&", true},
      {"line\nfeed\ttab\x01\x1f", "", true},
      {std::string("nul\0byte", 8), "", false},
      {"bad \xff\xfe utf-8 \xc3", "\xe2\x80", true},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "", false},
      {"\xc3\xbc"
       "n\xc3\xaf"
       "code \xe2\x9c\x93",
       "\xf0\x9f\x98\x80", true},
      {"", "", true},
  };
  // Kept so that the tasks can be removed by id at the end.
  std::vector<std::shared_ptr<core::task::Task>> made;
  for (const auto& c : cases) {
    auto t = create(c.start);
    ASSERT_TRUE(t);
    t->SetName(c.name);
    t->SetMasterID(c.master_id);
    t->SetDeadlineDuration(1500ms);
    made.push_back(t);
  }
  // Replaced before Make, which binds it. These ids hold quotes and angle brackets, so escaping is
  // also tested in "id" and "href"; the scheduler picks its own ids.
  tasks_ = std::make_shared<FakeTasks>(std::vector<std::string>{"task-\"a\"", "task-<b>"});
  auto over_scheduler = Make();
  // Takes the place of the fake manager that Make has just bound; `over_getters` keeps the fake
  // one.
  over_scheduler->BindTaskManager(sched);
  auto over_getters = Make();
  const auto list = [&](apiV3& a, const std::string& target) {
    FakeRequest req("GET", target);
    ResponseRecorder rec;
    Serve(a, "GET", "/v3/tasks", req, rec);
    EXPECT_EQ(rec.Code(), 200) << rec.Body();
    return rec.Body();
  };
  // The third target is absolute, so HrefBase is not empty and every "href" carries a host whose
  // '&' needs escaping.
  for (const std::string target :
       {"/v3/tasks?all=true", "/v3/tasks", "http://a&b.example:8181/v3/tasks?all=true"}) {
    SCOPED_TRACE(target);
    FakeRequest req("GET", target);
    const bool all = req.Query().Get("all") == "true";
    // Guards the test itself: if the query or the base were read differently, both encodings could
    // agree while covering less than intended.
    EXPECT_EQ(all, target.ends_with("all=true"));
    EXPECT_EQ(HrefBase(req).empty(), target.starts_with("/"));
    const std::string want = FieldByFieldList(*sched, req, all);
    EXPECT_EQ(list(*over_scheduler, target), want);
    EXPECT_EQ(list(*over_getters, target), FieldByFieldList(*tasks_, req, all));
    // Every case is in the list (9 tasks, 6 of them running).
    auto parsed = nlohmann::json::parse(want);
    // Also proves that the reference list is not empty, as two null lists would match as well.
    EXPECT_EQ(parsed.size(), all ? 9u : 6u);
  }

  // Tasks that come and go show in the next answer.
  auto extra = create(true);
  ASSERT_TRUE(extra);
  FakeRequest req("GET", "/v3/tasks?all=true");
  EXPECT_EQ(list(*over_scheduler, "/v3/tasks?all=true"), FieldByFieldList(*sched, req, true));
  // The nine cases and the extra task. A server that kept an old snapshot would still answer nine.
  EXPECT_EQ(nlohmann::json::parse(list(*over_scheduler, "/v3/tasks?all=true")).size(), 10u);
  for (const auto& t : made) ASSERT_TRUE(sched->RemoveTask(t->ID(), true)) << t->GetName();
  ASSERT_TRUE(sched->RemoveTask(extra->ID(), true));
  // With every task gone both forms are null, so ?all=true does not turn an empty list into [].
  EXPECT_EQ(list(*over_scheduler, "/v3/tasks"), "null");
  EXPECT_EQ(list(*over_scheduler, "/v3/tasks?all=true"), "null");
  sched->Stop();
}

// The listing shows version-1 plugins before version-2 ones, each by the text of its key
// "<type>/<name>/<version>" ("a-b" before "a", as '-' sorts before '/'); a running instance and
// a loaded plugin under one key are one entry (the later of two instances wins); a version-2
// plugin that only runs is left out of the list and is null among the details.
TEST_F(V3UnitTest, PluginListingOrdersAndMergesByKey) {
  auto a = Make();
  auto v1 = std::make_shared<ListingPlugins>();
  // Given out of order on purpose. The two instances of collector/a/1.0.0 differ in their port
  // alone, so the port in the answer tells which one won.
  v1->running = {std::make_shared<ListedPlugin>("publisher", "file", "2.0.0", "6060"),
                 std::make_shared<ListedPlugin>("collector", "a", "1.0.0", "7070"),
                 std::make_shared<ListedPlugin>("collector", "a", "1.0.0", "8080")};
  // The first entry shares its key with the running instances and must merge with them. The third
  // sorts after it as text: "1.0.0" and "1.10.0" first differ at '0' against '1'.
  v1->loaded = {std::make_shared<ListedPlugin>("collector", "a", "1.0.0"),
                std::make_shared<ListedPlugin>("collector", "a-b", "1.0.0"),
                std::make_shared<ListedPlugin>("collector", "a", "1.10.0")};
  auto v2 = std::make_shared<testing::restplugins::RecordingPlugins>();
  zelk::core::RequestedPlugin rp;
  rp.SetPath("/opt/plugins/mock");
  (void)v2->SaveAndLoad("mock", core::plugin::PluginType::kCollector,
                        pkg::semverutil::FromString("1.0.0").value(), std::move(rp));
  // Version 2 is bound first, yet version 1 must be listed first: the order does not follow the
  // bindings.
  a->BindPluginManager(TaskVersion::kPluginsV2, v2);
  a->BindPluginManager(TaskVersion::kPluginsV1, v1);

  // The fake instances report kZeroTime as their last hit, which is written as a date in year 1
  // and not left out.
  const std::string zero = R"("last_hit_timestamp":"0001-01-01T00:00:00Z")";
  // A version-1 entry: `loaded` when the catalog holds it (signed), `running` when an instance
  // runs.
  auto v1_entry = [&](std::string_view type, std::string_view name, std::string_view version,
                      bool loaded, bool running, std::string_view pprof) {
    // `loaded` decides "signed" and `running` decides "status", so a plugin that is both shows
    // true and "running". The bytes are compared, so the optional fields must be added in exactly
    // this order.
    std::string e = fmt::format(
        R"({{"name":"{}","version":"{}","type":"{}","signed":{},"status":"{}",)"
        R"("href":"/v3/plugins/{}/{}/{}")",
        name, version, type, loaded, running ? "running" : "loaded", type, name, version);
    if (running) e += "," + zero;
    if (!pprof.empty()) e += fmt::format(R"(,"pprof_port":"{}")", pprof);
    return e + R"(,"task_version":"PluginsV1"})";
  };
  const std::string v2_mock = fmt::format(
      R"({{"name":"mock","version":"1.0.0","type":"collector","signed":false,"status":"loaded",)"
      R"("loaded_timestamp":"{}","href":"/v3/plugins/collector/mock/1.0.0",)"
      R"("runtime":"local","task_version":"PluginsV2"}})",
      pkg::timefmt::FormatRFC3339Nano(pkg::timefmt::TimePoint(std::chrono::seconds(1700000000))));

  FakeRequest list("GET", "/v3/plugins");
  ResponseRecorder rec;
  Serve(*a, "GET", "/v3/plugins", list, rec);
  // The port is 8080 and not 7070: the later instance won. The merged key gives one entry, so
  // three instances and three catalog plugins make four version-1 entries.
  EXPECT_EQ(rec.Body(), "[" + v1_entry("collector", "a-b", "1.0.0", true, false, "") + "," +
                            v1_entry("collector", "a", "1.0.0", true, true, "8080") + "," +
                            v1_entry("collector", "a", "1.10.0", true, false, "") + "," +
                            // Running only: not signed, no loading time.
                            v1_entry("publisher", "file", "2.0.0", false, true, "6060") + "," +
                            v2_mock + "]");

  // Only running version-1 plugins, and every version-2 one.
  FakeRequest running("GET", "/v3/plugins?running");
  ResponseRecorder running_rec;
  Serve(*a, "GET", "/v3/plugins", running, running_rec);
  // The two plugins that are only loaded, a-b 1.0.0 and a 1.10.0, drop out. The bare parameter
  // without a value is enough.
  EXPECT_EQ(running_rec.Body(),
            "[" + v1_entry("collector", "a", "1.0.0", true, true, "8080") + "," +
                v1_entry("publisher", "file", "2.0.0", false, true, "6060") + "," + v2_mock + "]");

  // Filtered by type and name; a version-2 plugin that only runs is null among the details.
  auto v2_running = std::make_shared<ListingPlugins>();
  // This manager has an instance but an empty catalog. Binding it replaces the one holding "mock".
  v2_running->running = {std::make_shared<ListedPlugin>("collector", "a", "3.0.0")};
  a->BindPluginManager(TaskVersion::kPluginsV2, v2_running);
  FakeRequest details("GET", "/v3/plugins/collector/a");
  ResponseRecorder details_rec;
  Serve(*a, "GET", "/v3/plugins/:type/:name", details, details_rec,
        api::Params({{"type", "collector"}, {"name", "a"}}));
  // The plugin without a catalog entry keeps its place as null, so a reader of the details must
  // expect null elements. "a-b" is absent: the name is matched whole, not as a prefix.
  EXPECT_EQ(details_rec.Body(), "[" + v1_entry("collector", "a", "1.0.0", true, true, "8080") +
                                    "," + v1_entry("collector", "a", "1.10.0", true, false, "") +
                                    ",null]");

  // Nothing that passes: null.
  FakeRequest none("GET", "/v3/plugins/processor");
  ResponseRecorder none_rec;
  Serve(*a, "GET", "/v3/plugins/:type", none, none_rec,
        api::Params({{"type", "processor"}, {"name", ""}}));
  EXPECT_EQ(none_rec.Body(), "null");
}

TEST_F(V3UnitTest, WatchWritesEachMetricLineAndEndsAtItsTimeOut) {
  auto a = Make();
  // Batches arrive from other threads while the stream runs, as the scheduler delivers them.
  std::vector<std::jthread> senders;
  tasks_->on_watch = [&](const std::string& id, zelk::scheduler::TaskWatcherHandler& h) {
    // The handler may be captured by reference because `tasks_` keeps it alive. The id is copied,
    // as the thread can outlast this callback.
    senders.emplace_back([&h, id] {
      // The value that cannot be encoded stands in the middle, so the test shows that it costs
      // neither the metric before it nor the one after it.
      h.CatchCollection(id,
                        {std::make_shared<DataMetric>("/a/one", pkg::value::Value(1)),
                         std::make_shared<DataMetric>("/a/nan", pkg::value::Value(std::nan(""))),
                         std::make_shared<DataMetric>("/a/two", pkg::value::Value("x"),
                                                      core::metric::Tags{{"k", "v"}})});
      // Must add no line to the stream: each line read below has to carry a namespace.
      h.CatchTaskStopped(id);
    });
  };
  ResponseRecorder rec;
  // Returns when the 300 ms are over, although both tasks have reported that they stopped.
  Watch(*a, "?timeout=300ms", rec);
  // Destroying the jthreads joins them, so no delivery is still under way when the results are
  // checked.
  senders.clear();
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_TRUE(rec.WriteLimitLifted());
  EXPECT_EQ(rec.SentHeaders().Get("Content-Type"), "text/x-json-stream");
  EXPECT_EQ(rec.SentHeaders().Get("Version"), "3");
  EXPECT_GE(rec.Flushes(), 1);
  // Both tasks match "task"; the unencodable metric is skipped, the next of its batch arrives.
  std::istringstream lines(rec.Body());
  // The two senders may interleave their lines, so order is checked within each task and not
  // across the whole body.
  std::map<std::string, std::vector<std::string>> by_task;
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    by_task[j["source_task_id"]].push_back(j["namespace"]);
    if (j["namespace"] == "/a/one") {
      EXPECT_EQ(line, R"({"namespace":"/a/one","data":1,"timestamp":")" +
                          pkg::timefmt::FormatRFC3339Nano(
                              pkg::timefmt::TimePoint(std::chrono::seconds(1700000000))) +
                          R"(","tags":null,"source_task_id":")" +
                          j["source_task_id"].get<std::string>() + "\"}");
    } else {
      EXPECT_EQ(j["tags"]["k"], "v");
    }
  }
  EXPECT_EQ(by_task["task-a"], (std::vector<std::string>{"/a/one", "/a/two"}));
  EXPECT_EQ(by_task["task-b"], (std::vector<std::string>{"/a/one", "/a/two"}));
  // One invalid metric in each of the two tasks' batches.
  EXPECT_EQ(sink_->WithMessage("invalid metric").size(), 2u);
  // One closing for each watched task.
  EXPECT_EQ(tasks_->closer->closed, 2);
}

TEST_F(V3UnitTest, WatchEndsOnAFailedWriteAFullQueueOrTheServersStop) {
  {
    // The first write fails while the client is still there: a failure, the watchers are
    // closed.
    auto a = Make();
    // Delivered on the request's own thread, so the batch is already there when WatchTask returns
    // and the first write is sure to be tried.
    tasks_->on_watch = [](const std::string& id, zelk::scheduler::TaskWatcherHandler& h) {
      h.CatchCollection(id, {std::make_shared<DataMetric>("/a", pkg::value::Value(1))});
    };
    ResponseRecorder rec;
    rec.FailWrites(Error("broken pipe"));
    const auto began = std::chrono::steady_clock::now();
    Watch(*a, "?timeout=30s", rec, "task-a");
    // Far below the 30 s time-out, so it was the failed write that ended the stream. The two cases
    // below use the same bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(tasks_->closer->closed, 1);
    EXPECT_TRUE(sink_->Contains("error occurred when sending text stream to user"));
  }
  {
    // A burst past the queue: the stream ends rather than hold the scheduler's watchers.
    auto a = Make({.watchFlushPeriod = 50ms, .watchQueueBatches = 2});
    tasks_->on_watch = [](const std::string& id, zelk::scheduler::TaskWatcherHandler& h) {
      // Five batches against room for two, all handed over before WatchTask returns.
      for (int i = 0; i < 5; ++i) {
        h.CatchCollection(id, {std::make_shared<DataMetric>("/a", pkg::value::Value(i))});
      }
    };
    ResponseRecorder rec;
    const auto began = std::chrono::steady_clock::now();
    Watch(*a, "?timeout=30s", rec, "task-a");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    // The closer is shared by the whole test: one closing from the case above and one from this.
    EXPECT_EQ(tasks_->closer->closed, 2);
  }
  {
    // The server stops while the stream is open.
    auto a = Make();
    tasks_->on_watch = [this](const std::string&, zelk::scheduler::TaskWatcherHandler&) {
      // The thread holds its own copy of the signal, so it needs nothing of the fixture once
      // detached. `kill_` stays closed for the rest of the test.
      std::thread([kill = kill_] { kill.Close(); }).detach();
    };
    ResponseRecorder rec;
    const auto began = std::chrono::steady_clock::now();
    Watch(*a, "?timeout=30s", rec, "task-a");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(tasks_->closer->closed, 3);
  }
  for (const bool write_fails : {false, true}) {
    // The client leaves (Ctrl-C on a watch), seen before or through the failed write: the
    // stream's ordinary end, no failure.
    sink_->Clear();
    // The server of the case above has stopped; this one runs.
    auto a = New(std::make_shared<pkg::sync::WaitGroup>(), pkg::sync::Signal(), Config{},
                 {.watchFlushPeriod = 50ms});
    a->BindTaskManager(tasks_);
    // Built here and not by Watch, because the callback must disconnect this very request.
    FakeRequest req("GET", "/v3/tasks/task-a/watch?timeout=30s");
    tasks_->on_watch = [&](const std::string& id, zelk::scheduler::TaskWatcherHandler& h) {
      // Comes before the metric, so by the time a write fails the client is known to be gone. That
      // is the one difference from the first case, where the same kind of failure counts as an
      // error.
      req.Disconnect();
      if (write_fails) {
        h.CatchCollection(id, {std::make_shared<DataMetric>("/a", pkg::value::Value(1))});
      }
    };
    ResponseRecorder rec;
    if (write_fails) rec.FailWrites(Error("write: broken pipe"));
    // The shared count already holds the earlier cases, so the check is for one more.
    const int closed = tasks_->closer->closed;
    Serve(*a, "GET", "/v3/tasks/:taskID/watch", req, rec,
          api::Params({{"taskID", std::string("task-a")}}));
    EXPECT_EQ(tasks_->closer->closed, closed + 1);
    // The log was cleared above because the first case had written this very message.
    EXPECT_FALSE(sink_->Contains("error occurred when sending text stream to user"));
    EXPECT_TRUE(sink_->Contains("The client left the watch stream"));
  }
}

TEST_F(V3UnitTest, WatchTimeOutsAndSelections) {
  // A short default, so that falling back to it can be timed.
  auto a = Make({.watchFlushPeriod = 50ms, .watchQueueBatches = 8, .watchDefaultTimeout = 200ms});
  ResponseRecorder zero;
  // Zero is a valid time-out and does not mean the default: the answer is an empty stream with
  // status 200.
  Watch(*a, "?timeout=0s", zero);
  EXPECT_EQ(zero.Code(), 200);
  EXPECT_EQ(zero.Body(), "");
  // An unreadable time-out takes the default one.
  ResponseRecorder unreadable;
  const auto began = std::chrono::steady_clock::now();
  Watch(*a, "?timeout=abc", unreadable);
  // Slightly less than the 200 ms default, to leave room for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 190ms);
  EXPECT_EQ(unreadable.Code(), 200);
  ResponseRecorder none;
  Watch(*a, "", none, "nothing");
  // No task id contains "nothing", so the request is refused with an error body before a stream
  // begins.
  EXPECT_EQ(none.Code(), 400);
  EXPECT_EQ(none.Body(), R"({"error":"invalid task id"})");
}

TEST_F(V3UnitTest, AStreamFedWithoutPauseStillFlushesAndEndsAtItsTimeOut) {
  // Room for 1048576 batches, so that the time-out ends the stream and not a full queue.
  auto a = Make({.watchFlushPeriod = 50ms, .watchQueueBatches = 1 << 20});
  std::atomic<bool> stop{false};
  std::vector<std::jthread> feeders;
  tasks_->on_watch = [&](const std::string& id, zelk::scheduler::TaskWatcherHandler& h) {
    feeders.emplace_back([&h, &stop, id] {
      // Built once and sent again and again, so the feeder loses no time making metrics.
      const zelk::scheduler::plugin::Metrics batch{
          std::make_shared<DataMetric>("/a", pkg::value::Value(1))};
      while (!stop) h.CatchCollection(id, batch);
    });
  };
  ResponseRecorder rec;
  const auto began = std::chrono::steady_clock::now();
  Watch(*a, "?timeout=300ms", rec, "task-a");
  const auto took = std::chrono::steady_clock::now() - began;
  // Must come before the feeders are joined, since their loops end on this flag alone. Until then
  // they still call the handler of the finished stream, which `tasks_` keeps alive.
  stop = true;
  feeders.clear();
  // The two bounds belong together: the stream must not end early on the load, and steady input
  // must not keep it from noticing its time-out.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);
  // 300 ms hold about six periods of 50 ms; asking for two leaves room for a slow machine.
  EXPECT_GE(rec.Flushes(), 2);  // the periodic ones and the last
  EXPECT_FALSE(rec.Body().empty());
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v3
