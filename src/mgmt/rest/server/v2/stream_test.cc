/*
 * Exercises the stream helpers from single values up to a whole served stream. The first tests
 * call the conversion, hand-over, namespace and gzip functions directly. The last two run
 * ServeTaskWatch against OneTask, a fake task manager that keeps the registered handler so that
 * the test can play the scheduler and push events into it. Where a stream runs, it has its own
 * thread, and the test joins that thread before it reads what was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/metric/metric.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/stream.h"
#include "pkg/log/log.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/eventually.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

using namespace std::chrono_literals;

// A metric with a chosen namespace, value and tags; the remaining properties are fixed or empty,
// since the stream form does not use them.
class FakeMetric final : public core::metric::Metric {
 public:
  FakeMetric(std::string ns, pkg::value::Value data, core::metric::Tags tags = {})
      : ns_(std::move(ns)), data_(std::move(data)), tags_(std::move(tags)) {}
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return data_; }
  std::string Description() const override { return {}; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return {}; }
  core::metric::Namespace Namespace() const override {
    // The text becomes one static element, so "a" reads back as "/a".
    return core::metric::Namespace().AddStaticElement(ns_);
  }
  core::metric::Tags Tags() const override { return tags_; }
  pkg::timefmt::TimePoint Timestamp() const override {
    // 1700000000 s is 2023-11-14 22:13:20 UTC, and the 5 ms give the time a fraction; the JSON
    // test matches the date part.
    return pkg::timefmt::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(5));
  }
  std::string Unit() const override { return {}; }
  pkg::semverutil::Version Version() const override { return {}; }

 private:
  std::string ns_;
  pkg::value::Value data_;
  core::metric::Tags tags_;
};

// Three metrics go in and two come out. The NaN in the middle is dropped and logged, so index 1 of
// the result is the third input, "c".
TEST(StreamedMetricsTest, AValueJsonCannotCarryCostsOnlyItsMetric) {
  auto sink = pkg::log::CaptureForTest();
  scheduler::plugin::Metrics metrics = {
      std::make_shared<FakeMetric>("a", pkg::value::Value(1.5), core::metric::Tags{{"k", "v"}}),
      std::make_shared<FakeMetric>("nan", pkg::value::Value(std::nan(""))),
      std::make_shared<FakeMetric>("c", pkg::value::Value("x<y"))};
  StreamedMetrics out = ToStreamedMetrics(metrics, "_mgmt-rest-v2");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Namespace, "/a");
  EXPECT_EQ(out[0].Data, "1.5");
  // The text is already escaped and quoted at this point, before an event is built around it.
  EXPECT_EQ(out[1].Data, R"("x\u003cy")");
  EXPECT_TRUE(sink->Contains("Metric left out of the streamed event: its value has no JSON form"));

  StreamedTaskEvent e{.EventType = "metric-event", .Message = "", .Event = out};
  const std::string json = e.ToJSON();
  EXPECT_NE(json.find(R"("tags":{"k":"v"})"), std::string::npos) << json;
  // This is "c", which was made without tags; "a" supplies the tags object checked above.
  EXPECT_NE(json.find(R"("tags":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("timestamp":"2023-11-14T)"), std::string::npos) << json;
}

// The event channel has capacity 0, so a hand-over succeeds only while someone receives. The three
// parts cover a receiver, no receiver, and a stream that has ended.
TEST(TaskWatchHandlerTest, HandsOverGivesUpInTimeAndAtOnceAfterTheStreamEnded) {
  auto sink = pkg::log::CaptureForTest();
  TaskWatchHandler h("_mgmt-rest-v2", 200ms);

  // Taken by the stream.
  std::optional<HandedOver> got;
  // The thread may start receiving after the Catch call begins; the 200 ms time-out covers that
  // gap.
  std::jthread reader([&] { got = h.events().Recv(); });
  h.CatchTaskDisabled("t", "too many failures");
  // The join comes before the read of got, which the other thread writes without a lock.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.EventType, "task-disabled");
  EXPECT_EQ(got->event.Message, "too many failures");

  // Nobody takes it: dropped after the time-out and logged.
  h.CatchTaskStarted("t");
  auto failed = sink->WithMessage("Failed");
  // Exactly one entry also shows that the event taken earlier was not logged as dropped.
  ASSERT_EQ(failed.size(), 1u);

  // Once the stream has ended, a hand-over does not wait at all (with an hour's time-out this
  // would hang the suite) and drops nothing worth a log line.
  TaskWatchHandler ended("_mgmt-rest-v2", std::chrono::hours(1));
  ended.StreamEnded();
  ended.CatchTaskStopped("t");
  ended.CatchCollection("t", {});
  // Still the one entry from the first handler: both calls after StreamEnded returned without
  // logging.
  EXPECT_EQ(sink->WithMessage("Failed").size(), 1u);
}

TEST(NamespaceTextTest, QueryAndPathForms) {
  struct Case {
    std::string text;
    std::vector<std::string> query;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/host/*", {"host"}, {"host", "*"}},
      {"/host/", {"host", ""}, {"host"}},
      {"|host|cpu", {"host", "cpu"}, {"host", "cpu"}},
      {"//a//b", {"a", "", "b"}, {"a", "", "b"}},
      {"/*", {}, {"*"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitQueryNamespace(c.text), c.query) << c.text;
    EXPECT_EQ(ParseNamespace(c.text), c.path) << c.text;
  }
}

TEST(UploadHelpersTest, GunzipIsBoundedAndDotNamesAreRefused) {
  const std::string data(100000, 'z');
  auto packed = Gzip(data);
  ASSERT_TRUE(packed);
  // The bound is inclusive: 100000 bytes pass a limit of 100000, and a limit one lower fails with
  // PartTooLarge.
  EXPECT_EQ(Gunzip(*packed, 100000).value(), data);
  auto bomb = Gunzip(*packed, 99999);
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().Is(api::PartTooLarge()));
  EXPECT_FALSE(Gunzip("not gzip", 0));
  EXPECT_FALSE(Gunzip(packed->substr(0, packed->size() / 2), 0));
  for (const char* name : {"", ".", ".."}) EXPECT_TRUE(IsDotName(name)) << name;
  // The whole name is compared, so a name that merely starts with dots is allowed.
  EXPECT_FALSE(IsDotName("..a"));
}

// A task manager with one watchable task, "t".
class OneTask final : public api::Tasks {
 public:
  // The task manager calls up to WatchTask are stubs with empty results or the error "no"; the
  // stream tests rely on WatchTask alone.
  core::task::CreatedTask CreateTask(std::shared_ptr<pkg::schedule::Schedule>,
                                     scheduler::workflow::SchedulerWorkflow, bool,
                                     const std::vector<core::task::TaskOption>&) override {
    return {};
  }
  Result<void> RemoveTask(const std::string&, bool) override { return {}; }
  Result<std::shared_ptr<core::task::Task>> EnableTask(const std::string&) override {
    return std::unexpected(Error("no"));
  }
  Result<std::shared_ptr<core::task::Task>> GetTask(const std::string&) const override {
    return std::unexpected(Error("no"));
  }
  api::TaskMap GetTasks(const std::vector<std::string>& = {}) const override { return {}; }
  core::serror::ZelkErrors StartTask(const std::string&) override { return {}; }
  core::serror::ZelkErrors StopTask(const std::string&) override { return {}; }
  Result<std::shared_ptr<const core::TaskDetails>> TaskDetails(const std::string&) const override {
    return std::unexpected(Error("no"));
  }
  Result<std::shared_ptr<scheduler::TaskWatcherCloser>> WatchTask(
      const std::string& id, std::shared_ptr<scheduler::TaskWatcherHandler> handler) override {
    // The missing-task test expects this failure to be answered with 404.
    if (id != "t") return std::unexpected(Error("Task not found: ID(" + id + ")"));
    // WatchTask runs on the stream's thread while the test polls Watcher() from its own, so both
    // take the lock.
    std::lock_guard lock(mu);
    watcher = std::move(handler);
    return std::make_shared<Closer>(this);
  }
  std::shared_ptr<scheduler::TaskWatcherHandler> Watcher() {
    std::lock_guard lock(mu);
    return watcher;
  }
  // Counts Close calls on the watchers handed out, so a test can tell that the stream unregistered
  // exactly once.
  std::atomic<int> closed{0};

 private:
  struct Closer final : scheduler::TaskWatcherCloser {
    explicit Closer(OneTask* t) : task(t) {}
    Result<void> Close() override {
      ++task->closed;
      return {};
    }
    // A plain pointer: the OneTask must outlive each closer it gives out.
    OneTask* task;
  };
  std::mutex mu;
  std::shared_ptr<scheduler::TaskWatcherHandler> watcher;
};

// The same stream is ended in three ways, and each must close the watcher once, leave the wait
// group and run on_end last.
TEST(ServeTaskWatchTest, EndsOnAnEndEventTheServersStopOrTheClientsLeaving) {
  using ::zelk::testing::resthttp::FakeRequest;
  using ::zelk::testing::resthttp::ResponseRecorder;
  enum class End { kEvent, kKill, kClient };
  for (End end : {End::kEvent, End::kKill, End::kClient}) {
    OneTask tasks;
    FakeRequest r("GET", "/v1/tasks/t/watch");
    ResponseRecorder w;
    StreamOptions o;
    o.api = "v1";
    o.module = "_mgmt-rest-v1";
    o.wg = std::make_shared<pkg::sync::WaitGroup>();
    o.fail = [](int, const std::string& text) { ADD_FAILURE() << text; };
    o.on_end = [](api::ResponseWriter& out) { (void)out.Write("END"); };
    // The thread works on the locals above by reference. It is declared after them, so it is
    // joined before they are destroyed.
    std::jthread stream([&] { ServeTaskWatch(tasks, "t", w, r, o); });
    // The handler exists only once the stream has registered it; until then there is nothing to
    // send events to.
    ASSERT_TRUE(::zelk::testing::support::Eventually([&] { return tasks.Watcher() != nullptr; }));
    auto h = tasks.Watcher();
    // Returns once the stream has taken the event or the time-out has passed, so the started event
    // is in the stream's hands before the end is triggered.
    h->CatchTaskStarted("t");
    switch (end) {
      case End::kEvent:
        h->CatchTaskEnded("t");
        break;
      case End::kKill:
        // The stream was given o by reference, so closing the signal here reaches it.
        o.kill.Close();
        break;
      case End::kClient:
        r.Disconnect();
        break;
    }
    stream.join();
    // A zero wait checks that the count has already dropped when ServeTaskWatch returns.
    EXPECT_TRUE(o.wg->WaitFor(0s)) << "the stream left the wait group";
    EXPECT_EQ(tasks.closed.load(), 1);
    std::string want =
        "data: {\"type\":\"stream-open\",\"message\":\"Stream opened\"}\n\n"
        "data: {\"type\":\"task-started\",\"message\":\"\"}\n\n";
    // Only the end event adds a line of its own; a stop or a disconnection ends the stream without
    // a further event.
    if (end == End::kEvent) want += "data: {\"type\":\"task-ended\",\"message\":\"\"}\n\n";
    EXPECT_EQ(w.Body(), want + "END");
    EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "text/event-stream");
    EXPECT_FALSE(w.SentHeaders().Has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(w.WriteLimitLifted());
    // A late event finds the stream gone and does not wait.
    h->CatchTaskStopped("t");
  }
}

TEST(ServeTaskWatchTest, AMissingTaskIsAnsweredBeforeAnyStream) {
  OneTask tasks;
  ::zelk::testing::resthttp::FakeRequest r("GET", "/v2/tasks/x/watch");
  ::zelk::testing::resthttp::ResponseRecorder w;
  StreamOptions o;
  o.wg = std::make_shared<pkg::sync::WaitGroup>();
  // Starts at a value that is no HTTP status, so a fail callback that never ran would show.
  int status = 0;
  o.fail = [&](int code, const std::string&) { status = code; };
  // Runs on the test's own thread: with no watcher registered the call returns by itself, leaving
  // the body empty and the wait group at zero.
  ServeTaskWatch(tasks, "x", w, r, o);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(o.wg->WaitFor(0s));
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v2
