/*
 * Drives a real manager with scripted plugins, a fake clock and an in-memory log, and checks
 * chunks, errors and log entries. Make builds and keeps the managers; Next, Drain and CollectOnce
 * read the queues with a time limit, so a hang becomes a failure. Streaming tests have to line up
 * three threads: they wait with Signals, Steps or Flood until the plugin has reached a point, wait
 * until the chunk step sleeps on the clock, and then advance it. Several cases end a stream with
 * UnloadTask, which also delivers what is pending.
 */
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::support::Eventually;
using testing::v2plugin::TestCollector;
using testing::v2plugin::TestStreamingCollector;
using namespace std::chrono_literals;

class CollectorManagerTest : public ::testing::Test {
 protected:
  CollectorManagerTest() {
    logger_->SetSink(sink_);
    // Trace level, because the manager writes its "other action is active" entry just when that
    // level is enabled, and a test looks for it.
    logger_->SetLevel(pkg::log::Level::kTrace);
  }

  // Requests run on threads of their own that hold the manager: they end before the clock and
  // the log sink go.
  ~CollectorManagerTest() override {
    // Request and plugin jobs hold a shared pointer to their manager, so a count of 1 means that
    // managers_ is the last owner. A test whose plugin stays blocked fails here.
    for (const auto& m : managers_) {
      EXPECT_TRUE(Eventually([&] { return m.use_count() == 1; })) << "a request still runs";
    }
  }

  // The null statistics controller makes the manager use its EmptyController. The unload pause of
  // 10 ms passes in real time, not on the fake clock, and keeps the unload tests short.
  std::shared_ptr<ContextManager> Make(std::shared_ptr<TestCollector> plugin) {
    return managers_.emplace_back(
        NewContextManager(ctx_, NewCollector("test", "1.0.0", std::move(plugin)), nullptr,
                          {.clock = &clock_, .unloadRetryPause = 10ms}));
  }
  std::shared_ptr<ContextManager> Make(std::shared_ptr<TestStreamingCollector> plugin) {
    return managers_.emplace_back(
        NewContextManager(ctx_, NewStreamingCollector("test", "1.0.0", std::move(plugin)), nullptr,
                          {.clock = &clock_, .unloadRetryPause = 10ms}));
  }
  static bool IsEmptyChunk(const CollectChunk& c) {
    return c.Metrics.empty() && c.Warnings.empty() && !c.Err;
  }

  // The next chunk of `q`, or std::nullopt at its end; fails the test after 30 s.
  static std::optional<CollectChunk> Next(service::ChunkQueue& q) {
    // The limit runs in real time, independent of clock_. Recv gives two layers: the outer one is
    // empty when the limit has passed, the inner one at the end of the queue. Both come back as
    // std::nullopt, but the first has already failed the test.
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 30s);
    auto got = q.Recv(ctx);
    cancel();
    EXPECT_TRUE(got) << "no chunk within 30 s";
    return got ? std::move(*got) : std::nullopt;
  }
  // Reads until the queue ends, so it suits requests that end by themselves or were ended before;
  // a stream still running would hit the limit in Next.
  static std::vector<CollectChunk> Drain(service::ChunkQueue q) {
    std::vector<CollectChunk> out;
    while (auto c = Next(q)) out.push_back(std::move(*c));
    return out;
  }
  // One collect of `task`: its only chunk.
  static CollectChunk CollectOnce(ContextManager& m, std::string_view task = "t1") {
    auto chunks = Drain(m.RequestCollect(task));
    EXPECT_EQ(chunks.size(), 1u);
    // An empty chunk takes its place when none came, so callers can go on reading its fields after
    // the failed check.
    return chunks.empty() ? CollectChunk() : std::move(chunks[0]);
  }
  static std::vector<std::string> Names(const CollectChunk& c) {
    std::vector<std::string> out;
    for (const auto& m : c.Metrics) out.push_back(NamespaceText(m->Namespace_));
    return out;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  // The manager takes its logger from this context, which is how its entries reach sink_. logger_
  // must be declared above it.
  pkg::sync::Context ctx_ = common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_));
  pkg::chrono::FakeClock clock_;
  // Declared last and so destroyed first: the managers keep a plain pointer to clock_.
  std::vector<std::shared_ptr<ContextManager>> managers_;
};

TEST_F(CollectorManagerTest, DefinitionsLimitsAndExample) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_definition = [](plugin::CollectorDefinition& def) -> Result<void> {
    EXPECT_EQ(def.SetGlobalMetricPrefix("t", false).error().Text(), "invalid prefix");
    EXPECT_TRUE(def.SetGlobalMetricPrefix("tol", false));
    def.DefineMetric("/cpu/usage", "%", true, "CPU usage");
    def.DefineMetric("/cpu/idle", "%", false, "");
    def.DefineMetric("/mem/used", "B", true, "");
    // Three rules are in the tree now, so even the same prefix is refused.
    EXPECT_EQ(def.SetGlobalMetricPrefix("tol", false).error().Text(),
              "global prefix must be set before any metric definition is provided");
    EXPECT_TRUE(def.DefineInstancesLimit(-1));
    EXPECT_TRUE(def.DefineTasksPerInstanceLimit(0));
    // -1 and 0 were accepted above, -2 is refused; the checks after Make show that the refused
    // calls left -1 and 0 in force.
    EXPECT_EQ(def.DefineInstancesLimit(-2).error().Text(), "invalid instances limit");
    EXPECT_EQ(def.DefineTasksPerInstanceLimit(-2).error().Text(), "invalid tasks limit");
    EXPECT_TRUE(def.DefineExampleConfig("version: 2\n"));
    return {};
  };
  auto m = Make(plugin);
  EXPECT_FALSE(m->DefinitionError());
  EXPECT_EQ(m->InstancesLimit, -1);
  EXPECT_EQ(m->TasksLimit, 0);
  EXPECT_EQ(m->ExampleConfigText, "version: 2\n");
  // "/cpu/idle" was defined as not default and is missing; the other two carry the prefix: '/' +
  // "tol" + "/cpu/usage".
  EXPECT_THAT(m->ListDefaultMetrics(), ElementsAre("/tol/cpu/usage", "/tol/mem/used"));
  EXPECT_FALSE(sink_->Contains("Error occurred during plugin definition"));
}

TEST_F(CollectorManagerTest, RefusedDefinitionsStopThePluginAndFailedOnesAreLogged) {
  struct Case {
    std::vector<std::string> namespaces;
    std::string error;
  };
  // Each case makes DefineMetric refuse its last namespace: an empty one, a repeated one, one
  // below the existing rule "/a/b", and one with "*" in the middle. Where the tree's own reason is
  // not spelled out, the check stops at the text the manager puts in front.
  for (const auto& c : std::vector<Case>{
           {{""}, "empty metric definition"},
           {{"/a/b", "/a/b"},
            "wrong metric definition (/a/b): can't find a place to update tree (tree already "
            "contains rule)"},
           {{"/a/b", "/a/b/c"}, "wrong metric definition (/a/b/c): "},
           {{"/a/*/c"}, "wrong metric definition (/a/*/c): "},
       }) {
    auto plugin = std::make_shared<TestCollector>();
    plugin->on_definition = [&](plugin::CollectorDefinition& def) -> Result<void> {
      for (const auto& ns : c.namespaces) def.DefineMetric(ns, "", false, "");
      return {};
    };
    auto m = Make(plugin);
    ASSERT_TRUE(m->DefinitionError()) << c.error;
    EXPECT_THAT(m->DefinitionError()->Text(), StartsWith(c.error));
  }
  EXPECT_TRUE(sink_->Contains("Empty metric definition"));
  EXPECT_TRUE(sink_->Contains("Wrong metric definition"));

  // A definition that fails or throws is logged; what it defined before stays.
  for (bool throws : {false, true}) {
    // Drops the entries of the round before, so exactly one entry can be expected below.
    sink_->Clear();
    auto plugin = std::make_shared<TestCollector>();
    plugin->on_definition = [throws](plugin::CollectorDefinition& def) -> Result<void> {
      def.DefineMetric("/a/b", "", true, "");
      if (throws) throw std::runtime_error("definition crashed");
      return Fail("definition failed");
    };
    auto m = Make(plugin);
    // A failed PluginDefinition is logged and not kept as DefinitionError; "/a/b" was accepted
    // before the failure and stays.
    EXPECT_FALSE(m->DefinitionError());
    EXPECT_THAT(m->ListDefaultMetrics(), ElementsAre("/a/b"));
    auto entries = sink_->WithMessage("Error occurred during plugin definition");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(pkg::value::Sprint(entries[0].fields.at("error")),
              throws ? "user-defined function has ended with panic: definition crashed"
                     : "definition failed");
  }
}

TEST_F(CollectorManagerTest, LoadingTasks) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_load = [](plugin::Context& ctx) -> Result<void> {
    auto mode = ctx.ConfigValue("mode");
    if (mode == "fail") return Fail("bad mode");
    if (mode == "throw") throw std::runtime_error("load crashed");
    ctx.Store("mode", mode.value_or(""));
    return {};
  };
  auto m = Make(plugin);
  struct Case {
    std::string config;
    std::vector<std::string> selectors;
    std::string error;
  };
  // The cases use the same id one after another, which works because a failed load gives the task
  // back and keeps no context. In the second, "/a/b" has already been accepted when the empty
  // selector fails the whole load.
  for (const auto& c : std::vector<Case>{
           {"{", {}, "can't load task: can't create context due to invalid json: "},
           {"{}", {"/a/b", ""}, "wrong filtering rule: empty string"},
           {"{}", {"/a/b", "/a/b"}, "wrong filtering rule (/a/b): can't find a place"},
           {"{}", {"/a/[g]"}, "wrong filtering rule (/a/[g]): can't add rule (/a/[g])"},
           {R"({"mode":"fail"})",
            {},
            "can't load task due to errors returned from user-defined function: bad mode"},
           {R"({"mode":"throw"})",
            {},
            "can't load task due to errors returned from user-defined function: user-defined "
            "function has ended with panic: load crashed"},
       }) {
    auto loaded = m->LoadTask("t1", c.config, c.selectors);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_THAT(loaded.error().Text(), StartsWith(c.error));
    // A failed load leaves nothing behind.
    EXPECT_EQ(CollectOnce(*m).Err->Text(), "can't find a context for a given id: t1");
  }
  ASSERT_TRUE(m->LoadTask("t1", R"({"mode":"ok"})", {}));
  // Refused by id, before the config or the plugin is looked at.
  auto again = m->LoadTask("t1", "{}", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "context with given id was already defined");
}

TEST_F(CollectorManagerTest, PluginCodeLogsThroughTheManagersLogger) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_load = [](plugin::Context& ctx) -> Result<void> {
    ctx.Logger().Info("loading");
    return {};
  };
  plugin->on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    ctx.Logger().Info("collecting");
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  EXPECT_FALSE(CollectOnce(*m).Err);
  // Load has no request around it, while Collect runs in a request's context; both entries must
  // reach the sink, once each, and be marked as plugin output instead of the manager's "lib"
  // layer.
  for (const char* message : {"loading", "collecting"}) {
    auto entries = sink_->WithMessage(message);
    ASSERT_EQ(entries.size(), 1u) << message;
    EXPECT_EQ(pkg::value::Sprint(entries[0].fields.at("layer")), "user-code");
  }
}

TEST_F(CollectorManagerTest, SelectorsDecideWhichMetricsPass) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    for (const char* ns : {"/plugin/cpu/user", "/plugin/cpu/system", "/plugin/mem/used"}) {
      if (auto added = ctx.AddMetric(ns, 1.0); !added) return added;
    }
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("all", "{}", {}));
  ASSERT_TRUE(m->LoadTask("star", "{}", {"/*"}));
  ASSERT_TRUE(m->LoadTask("one", "{}", {"/*", "/plugin/cpu/user"}));
  ASSERT_TRUE(m->LoadTask("cpu", "{}", {"/plugin/cpu/*"}));
  EXPECT_EQ(Names(CollectOnce(*m, "all")).size(), 3u);
  EXPECT_EQ(Names(CollectOnce(*m, "star")).size(), 3u);
  EXPECT_THAT(Names(CollectOnce(*m, "one")), ElementsAre("/plugin/cpu/user"));
  EXPECT_THAT(Names(CollectOnce(*m, "cpu")), ElementsAre("/plugin/cpu/user", "/plugin/cpu/system"));
}

TEST_F(CollectorManagerTest, UnloadingTasks) {
  auto plugin = std::make_shared<TestCollector>();
  std::atomic<int> unload_failures = 2;
  plugin->on_unload = [&](plugin::Context&) -> Result<void> {
    // The value before the decrement picks the outcome: 2 throws, 1 fails, 0 succeeds. The unload
    // of an id that is not loaded does not reach this function and uses up no step.
    const int left = unload_failures--;
    if (left == 2) throw std::runtime_error("unload crashed");
    if (left == 1) return Fail("still busy");
    return {};
  };
  auto m = Make(plugin);
  EXPECT_EQ(m->UnloadTask("t1").error().Text(), "context with given id is not defined");
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  EXPECT_EQ(m->UnloadTask("t1").error().Text(),
            "error occured when trying to unload a task (t1): user-defined function has ended "
            "with panic: unload crashed");
  EXPECT_EQ(m->UnloadTask("t1").error().Text(),
            "error occured when trying to unload a task (t1): still busy");
  EXPECT_FALSE(CollectOnce(*m).Err);  // still loaded
  EXPECT_TRUE(m->UnloadTask("t1"));
  EXPECT_TRUE(CollectOnce(*m).Err);
  EXPECT_TRUE(m->LoadTask("t1", "{}", {}));  // loaded anew under the same id
}

TEST_F(CollectorManagerTest, CustomInformation) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_info = [](plugin::Context& ctx) -> nlohmann::json {
    auto what = ctx.ConfigValue("info").value_or("");
    // JSON has no NaN, so the plugin call succeeds and the conversion to text fails afterwards.
    if (what == "nan") return std::nan("");
    if (what == "throw") throw std::runtime_error("info crashed");
    return {{"tag", "<b>"}, {"n", 2.0}};
  };
  auto m = Make(plugin);
  EXPECT_EQ(m->CustomInfo("t1").error().Text(), "context with given id is not defined");
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  ASSERT_TRUE(m->LoadTask("nan", R"({"info":"nan"})", {}));
  ASSERT_TRUE(m->LoadTask("throw", R"({"info":"throw"})", {}));
  // Keys come out sorted, 2.0 as 2, and "<" and ">" as escapes.
  EXPECT_EQ(*m->CustomInfo("t1"), R"({"n":2,"tag":"\u003cb\u003e"})");
  EXPECT_EQ(m->CustomInfo("nan").error().Text(),
            "can't unmarshal custom info to JSON: json: unsupported value: NaN");
  EXPECT_EQ(m->CustomInfo("throw").error().Text(),
            "user-defined function has ended with panic: info crashed");

  // Without the capability: empty and no error.
  class Plain final : public plugin::Collector {
    Result<void> Collect(plugin::CollectContext&) override { return {}; }
  };
  // Make takes the test plugins alone, so this manager is added to managers_ by hand for the
  // destructor to wait for. It has the default seams and so the system clock.
  auto plain = managers_.emplace_back(
      NewContextManager(ctx_, NewCollector("plain", "1", std::make_shared<Plain>()), nullptr));
  ASSERT_TRUE(plain->LoadTask("t1", "{}", {}));
  EXPECT_EQ(*plain->CustomInfo("t1"), "");
}

TEST_F(CollectorManagerTest, OneShotCollectResults) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    auto mode = ctx.ConfigValue("mode").value_or("");
    // Added before the mode is acted on, so the three tasks differ just in how the function ends:
    // 2 metrics and 1 warning are pending in each case.
    EXPECT_TRUE(ctx.AddMetric("/a/one", 1.0));
    EXPECT_TRUE(ctx.AddMetric("/a/two", 2.0));
    ctx.AddWarning("careful");
    if (mode == "fail") return Fail("boom");
    if (mode == "throw") throw std::out_of_range("index 3");
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("ok", "{}", {}));
  ASSERT_TRUE(m->LoadTask("fail", R"({"mode":"fail"})", {}));
  ASSERT_TRUE(m->LoadTask("throw", R"({"mode":"throw"})", {}));

  CollectChunk ok = CollectOnce(*m, "ok");
  EXPECT_FALSE(ok.Err);
  EXPECT_THAT(Names(ok), ElementsAre("/a/one", "/a/two"));
  ASSERT_EQ(ok.Warnings.size(), 1u);
  EXPECT_EQ(ok.Warnings[0].Message, "careful");
  // The fake clock has not moved, so the metric's timestamp equals the time now.
  EXPECT_EQ(ok.Metrics[0]->Timestamp_, clock_.Now());
  EXPECT_TRUE(sink_->Contains("Collect completed"));

  // An error comes with the metrics and warnings added before it.
  CollectChunk failed = CollectOnce(*m, "fail");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Text(), "user-defined Collect method ended with error: boom");
  EXPECT_EQ(failed.Metrics.size(), 2u);
  EXPECT_EQ(failed.Warnings.size(), 1u);

  // A throw delivers only the error, and the plugin goes on serving.
  CollectChunk thrown = CollectOnce(*m, "throw");
  ASSERT_TRUE(thrown.Err);
  EXPECT_EQ(thrown.Err->Text(), "user-defined function has ended with panic: index 3");
  EXPECT_TRUE(thrown.Metrics.empty());
  EXPECT_TRUE(sink_->Contains("user-defined function has ended with panic"));
  EXPECT_FALSE(CollectOnce(*m, "ok").Err);

  // The request's context ends with it: later additions are refused.
  plugin::CollectContext* seen = nullptr;
  plugin->on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    // The pointer stays valid after the collect, because the manager keeps the context as long as
    // the task is loaded.
    seen = &ctx;
    return {};
  };
  CollectChunk empty = CollectOnce(*m, "ok");
  EXPECT_TRUE(IsEmptyChunk(empty));
  ASSERT_NE(seen, nullptr);
  // No wait is needed: the run is cancelled before the chunk is sent, so a reader that has the
  // chunk sees the ended context.
  EXPECT_TRUE(seen->IsDone());
  EXPECT_EQ(seen->AddMetric("/a/late", 1.0).error().Text(), "task has been canceled");
}

TEST_F(CollectorManagerTest, RefusedRequests) {
  auto plugin = std::make_shared<TestCollector>();
  pkg::sync::Signal entered;
  pkg::sync::Signal release;
  // Pays no heed to its context and holds the task until `release`. entered.Close() runs once, as
  // the refused requests do not reach the plugin.
  plugin->on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    entered.Close();
    release.Wait();
    return ctx.AddMetric("/a/b", 1.0);
  };
  auto m = Make(plugin);
  CollectChunk unknown = CollectOnce(*m, "t9");
  ASSERT_TRUE(unknown.Err);
  EXPECT_EQ(unknown.Err->Text(), "can't find a context for a given id: t9");
  ASSERT_TRUE(m->LoadTask("t9", "{}", {}));  // the refused request left the task free

  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto first = m->RequestCollect("t1");
  // From here on the task is surely held; without this wait the second request could win it.
  entered.Wait();
  CollectChunk second = CollectOnce(*m, "t1");
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Err->Text(),
            "can't process collect request, other request for the same id (t1) is in progress");
  // Busy, not "already defined": LoadTask acquires the task before it looks the id up.
  EXPECT_EQ(m->LoadTask("t1", "{}", {}).error().Text(),
            "can't process load request, other request for the same id (t1) is in progress");
  release.Close();
  auto chunks = Drain(std::move(first));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].Metrics.size(), 1u);
}

TEST_F(CollectorManagerTest, UnloadCancelsARunningCollect) {
  auto plugin = std::make_shared<TestCollector>();
  pkg::sync::Signal entered;
  pkg::sync::Signal returned;
  plugin->on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    EXPECT_TRUE(ctx.AddMetric("/a/b", 1.0));
    entered.Close();
    ctx.Done().Wait();  // a plugin that runs until it is told to stop
    returned.Close();
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto collect = m->RequestCollect("t1");
  entered.Wait();
  // The first try finds the task busy and cancels the collect. The request thread frees the task
  // without waiting for the plugin to return, and a later try gets it.
  EXPECT_TRUE(m->UnloadTask("t1"));
  EXPECT_TRUE(sink_->Contains("other action is active, requesting stop"));
  // The cancelled request hands over an empty chunk: its results are dropped.
  auto chunks = Drain(std::move(collect));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].Metrics.empty());
  EXPECT_FALSE(chunks[0].Err);
  returned.Wait();
  // Logged by the plugin thread after Collect has returned, possibly later than the unload, hence
  // the wait.
  EXPECT_TRUE(sink_->WaitForMessage("Collect completed after task had been canceled", 30s));
}

TEST_F(CollectorManagerTest, ACollectWhoseReaderLeftEndsAndFreesTheTask) {
  auto plugin = std::make_shared<TestCollector>();
  pkg::sync::Signal entered;
  std::atomic<bool> cancelled = false;
  std::atomic<bool> block = true;
  plugin->on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    if (!block) return {};
    entered.Close();
    ctx.Done().Wait();
    cancelled = true;
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  {
    // The queue lives in this block; its end tells the sender that the reader has gone, which
    // cancels the run. The wait below makes sure that the plugin is inside by then.
    auto collect = m->RequestCollect("t1");
    entered.Wait();
  }  // the reader goes away
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  block = false;
  // Tried repeatedly, because the first request may not have given the task back yet when the
  // plugin sees the end; until then a collect is refused.
  EXPECT_TRUE(Eventually([&] { return !CollectOnce(*m).Err; }));
}

// A streaming plugin that runs, one at a time, the steps the test hands it, until its context ends.
class Steps {
 public:
  using Step = std::function<void(plugin::CollectContext&)>;

  // Takes one step at a time from the test. The select returns the index of the case that was
  // ready; 1 stands for the second case, the end of the context, which ends the stream without an
  // error.
  Result<void> Stream(plugin::CollectContext& ctx) {
    for (;;) {
      std::optional<Step> step;
      if (pkg::sync::Select().Recv(steps_, &step).Done(ctx.RawContext()).Run() == 1) return {};
      (*step)(ctx);
      done_.Send(true);
    }
  }
  // Runs `step` in the plugin and waits until it has run.
  void Run(Step step) {
    // The first wait ends when the plugin has the step, the second when the step has run, so its
    // metrics are pending when Run returns. A failed ASSERT leaves just this helper, not the test
    // that called it.
    ASSERT_TRUE(steps_.Send(std::move(step)));
    ASSERT_TRUE(done_.Recv());
  }

 private:
  pkg::sync::Channel<Step> steps_{0};
  pkg::sync::Channel<bool> done_{0};
};

// AddMetrics(ctx, 2, "b") adds "/stream/b0" and "/stream/b1" with the values 0 and 1. It expects
// acceptance, so it is for contexts that have not ended.
void AddMetrics(plugin::CollectContext& ctx, int n, const std::string& prefix = "m") {
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(ctx.AddMetric("/stream/" + prefix + std::to_string(i), int64_t{i}));
  }
}

TEST_F(CollectorManagerTest, AStreamSendsAtMostOneChunkASecond) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  Steps steps;
  plugin->on_stream = [&](plugin::CollectContext& ctx) { return steps.Stream(ctx); };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto q = m->RequestCollect("t1");

  steps.Run([](plugin::CollectContext& ctx) {
    AddMetrics(ctx, 5);
    ctx.AddWarning("w1");
    ctx.AddWarning("w2");
  });
  // Advance wakes sleepers that are there already; without this wait the second could pass before
  // the chunk step starts its sleep, and no chunk would come.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(1s);
  auto first = Next(q);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Metrics.size(), 5u);
  EXPECT_EQ(first->Warnings.size(), 2u);
  EXPECT_FALSE(first->Err);

  // A second without anything added sends nothing: the stream goes back to sleep without
  // waiting for a reader.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));

  steps.Run([](plugin::CollectContext& ctx) { AddMetrics(ctx, 1, "later"); });
  clock_.Advance(1s);
  auto second = Next(q);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Metrics.size(), 1u);
  EXPECT_EQ(NamespaceText(second->Metrics[0]->Namespace_), "/stream/later0");
  EXPECT_TRUE(second->Warnings.empty());

  // An unload ends the stream; what was pending goes in a last chunk.
  steps.Run([](plugin::CollectContext& ctx) { AddMetrics(ctx, 2, "last"); });
  // No second passes here: the end of the run wakes the sleep, the loop stops, and the take after
  // it collects the two metrics.
  ASSERT_TRUE(m->UnloadTask("t1"));
  auto last = Next(q);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Metrics.size(), 2u);
  EXPECT_FALSE(Next(q));
}

TEST_F(CollectorManagerTest, WarningsAfterTheEndOfARequestAreDropped) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  pkg::sync::Signal warned;
  plugin->on_stream = [&](plugin::CollectContext& ctx) -> Result<void> {
    ctx.AddWarning("before");
    warned.Close();
    ctx.Done().Wait();  // an unload from elsewhere
    ctx.AddWarning("after");
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto q = m->RequestCollect("t1");
  warned.Wait();
  ASSERT_TRUE(m->UnloadTask("t1"));
  auto last = Next(q);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Warnings.size(), 1u);
  EXPECT_EQ(last->Warnings[0].Message, "before");
  EXPECT_FALSE(Next(q));
  // Written when the plugin thread adds "after", which may be later than the last chunk.
  EXPECT_TRUE(sink_->WaitForMessage("task has been canceled", 30s));
}

TEST_F(CollectorManagerTest, AChunkTheReaderDidNotTakeGoesWithTheLastOne) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  Steps steps;
  plugin->on_stream = [&](plugin::CollectContext& ctx) { return steps.Stream(ctx); };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto q = m->RequestCollect("t1");
  steps.Run([](plugin::CollectContext& ctx) { AddMetrics(ctx, 3, "a"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(1s);  // the chunk of three waits for a reader that does not read yet
  // The plugin can go on adding while the chunk step waits for a reader; these two stay in the
  // pending list.
  steps.Run([](plugin::CollectContext& ctx) { AddMetrics(ctx, 2, "b"); });
  // Works without a reader, because the task is given back before the last send. The cancelled
  // chunk a0 to a2 is put in front of the pending b0 and b1: 3 + 2 = 5 metrics in order.
  ASSERT_TRUE(m->UnloadTask("t1"));
  std::vector<std::string> names;
  while (auto c = Next(q)) {
    for (const auto& n : Names(*c)) names.push_back(n);
  }
  EXPECT_THAT(names,
              ElementsAre("/stream/a0", "/stream/a1", "/stream/a2", "/stream/b0", "/stream/b1"));
}

TEST_F(CollectorManagerTest, AStreamThatEndsCarriesItsErrorOnce) {
  for (bool throws : {false, true}) {
    auto plugin = std::make_shared<TestStreamingCollector>();
    plugin->on_stream = [throws](plugin::CollectContext& ctx) -> Result<void> {
      AddMetrics(ctx, 1);
      ctx.AddWarning("trouble ahead");
      if (throws) throw std::runtime_error("stream crashed");
      return Fail("stream broke");
    };
    auto m = Make(plugin);
    ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
    // The clock stands still: the plugin's return ends the run, which wakes the chunk step, and
    // the take after the loop puts error, metric and warning in one chunk.
    auto chunks = Drain(m->RequestCollect("t1"));
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_TRUE(chunks[0].Err);
    // Unlike a one-shot collect, the stream passes the plugin's error on without a text in front.
    EXPECT_EQ(
        chunks[0].Err->Text(),
        throws ? "user-defined function has ended with panic: stream crashed" : "stream broke");
    EXPECT_EQ(chunks[0].Metrics.size(), 1u);
    EXPECT_EQ(chunks[0].Warnings.size(), 1u);
  }
}

TEST_F(CollectorManagerTest, AStreamWhoseReaderLeftEnds) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  std::atomic<int> ended = 0;
  pkg::sync::Signal added;
  plugin->on_stream = [&](plugin::CollectContext& ctx) -> Result<void> {
    AddMetrics(ctx, 1);
    added.Close();
    ctx.Done().Wait();
    ++ended;
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  {
    auto q = m->RequestCollect("t1");
    added.Wait();
    ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
    clock_.Advance(1s);  // a chunk is ready, and nobody reads it
  }
  // Dropping the queue releases a chunk step that waits in Send and cancels the run, which is what
  // the plugin waits for.
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1; }));
  // The task is free again: a load is refused for being loaded, not for being busy.
  EXPECT_TRUE(Eventually([&] {
    return m->LoadTask("t1", "{}", {}).error().Text() ==
           "context with given id was already defined";
  }));
}

TEST_F(CollectorManagerTest, MetricsOfAStreamFromManyThreadsArriveOnce) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::atomic<int> added = 0;
  plugin->on_stream = [&](plugin::CollectContext& ctx) -> Result<void> {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(ctx.AddMetric("/s/t" + std::to_string(t) + "_" + std::to_string(i), 1.0));
          ++added;
        }
      });
    }
    // The threads use `ctx`, so they are joined before the function returns; it then stays until
    // the unload, because returning would end the run.
    for (auto& th : threads) th.join();
    ctx.Done().Wait();
    return {};
  };
  auto m = Make(plugin);
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  std::set<std::string> seen;
  size_t received = 0;
  size_t chunks = 0;
  // The thread owns the queue, and `mutable` lets Next read from it. The plain counters are
  // written here and read by the test after the join.
  std::thread reader([&, q = m->RequestCollect("t1")]() mutable {
    while (auto c = Next(q)) {
      ++chunks;
      for (const auto& n : Names(*c)) seen.insert(n);
      received += c->Metrics.size();
    }
  });
  // Seconds pass while the threads add; chunks are taken in between.
  while (added.load() < kThreads * kEach) {
    // Advances when the chunk step sleeps and otherwise looks at `added` again after 1 ms, so the
    // loop is not held up while the step waits in Send.
    if (clock_.WaitForSleepers(1, 1ms)) clock_.Advance(1s);
  }
  ASSERT_TRUE(m->UnloadTask("t1"));
  reader.join();
  EXPECT_GE(chunks, 1u);
  // 4 * 250 = 1000 metrics with distinct names: the count and the set together show that none is
  // lost and none comes twice.
  EXPECT_EQ(received, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// A streaming plugin that adds `n` metrics "/stream/m<i>" as fast as it can, counting those added
// and keeping the first refusal.
struct Flood {
  // Raised after AddMetric has returned, so a call that waits for room is not counted yet.
  std::atomic<int> added = 0;
  std::mutex mu;
  std::optional<std::string> refused;
  PluginContext* pctx = nullptr;

  Result<void> Run(plugin::CollectContext& ctx, int n, size_t value_size = 0) {
    {
      std::lock_guard lock(mu);
      // Full() asks PluginContext for PendingFull, hence the cast. The lock is needed because the
      // test thread reads the pointer while the plugin runs.
      pctx = dynamic_cast<PluginContext*>(&ctx);
    }
    for (int i = 0; i < n; ++i) {
      plugin::MetricValue v = int64_t{i};
      if (value_size > 0) v = std::string(value_size, 'x');
      if (auto r = ctx.AddMetric("/stream/m" + std::to_string(i), std::move(v)); !r) {
        std::lock_guard lock(mu);
        refused = r.error().Text();
        break;
      }
      ++added;
    }
    // Stays until the request ends, also after a refusal: returning earlier would end the run and
    // with it the stream under test.
    ctx.Done().Wait();
    return {};
  }
  bool Full() {
    std::lock_guard lock(mu);
    return pctx != nullptr && pctx->PendingFull();
  }
};

TEST_F(CollectorManagerTest, AStreamAtItsBoundWaitsUntilTheChunkStepTakesItsMetrics) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  Flood flood;
  plugin->on_stream = [&](plugin::CollectContext& ctx) { return flood.Run(ctx, 10); };
  auto m = Make(plugin);
  // Zero bytes select the default, so the four metrics decide. Set before RequestCollect, because
  // a request reads the limits once when it starts.
  m->SetPendingLimits({.metrics = 4, .bytes = 0});
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto q = m->RequestCollect("t1");

  // Four are taken at once into a chunk that waits for its reader, four more fill the list again,
  // and the ninth waits: no second of the clock has passed.
  ASSERT_TRUE(Eventually([&] { return flood.added.load() == 8 && flood.Full(); }));
  EXPECT_FALSE(Eventually([&] { return flood.added.load() > 8; }, 200ms));

  auto first = Next(q);
  ASSERT_TRUE(first);
  EXPECT_THAT(Names(*first), ElementsAre("/stream/m0", "/stream/m1", "/stream/m2", "/stream/m3"));
  // Taking the chunk lets the step take the next four, which frees the plugin for the last two.
  ASSERT_TRUE(Eventually([&] { return flood.added.load() == 10; }));
  auto second = Next(q);
  ASSERT_TRUE(second);
  EXPECT_THAT(Names(*second), ElementsAre("/stream/m4", "/stream/m5", "/stream/m6", "/stream/m7"));

  // Below the bound the step keeps its rhythm of one chunk a second.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(1s);
  auto third = Next(q);
  ASSERT_TRUE(third);
  EXPECT_THAT(Names(*third), ElementsAre("/stream/m8", "/stream/m9"));
  ASSERT_TRUE(m->UnloadTask("t1"));
  EXPECT_FALSE(Next(q));
  std::lock_guard lock(flood.mu);
  EXPECT_FALSE(flood.refused);
}

TEST_F(CollectorManagerTest, TheByteBoundCountsWhatTheMetricsHold) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  Flood flood;
  // Each metric holds 1 KiB of text: eight of them pass a bound of 8 KiB.
  plugin->on_stream = [&](plugin::CollectContext& ctx) { return flood.Run(ctx, 40, 1024); };
  auto m = Make(plugin);
  // 40 metrics can't reach 1000, so the bytes decide: the text alone, 8 * 1024 = 8192 bytes, fills
  // the bound by the eighth metric.
  m->SetPendingLimits({.metrics = 1000, .bytes = 8 * 1024});
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  std::vector<size_t> sizes;
  size_t received = 0;
  std::thread reader([&, q = m->RequestCollect("t1")]() mutable {
    while (auto c = Next(q)) {
      sizes.push_back(c->Metrics.size());
      received += c->Metrics.size();
    }
  });
  ASSERT_TRUE(Eventually([&] { return flood.added.load() == 40; }));
  ASSERT_TRUE(m->UnloadTask("t1"));
  reader.join();
  EXPECT_EQ(received, 40u);
  // 40 metrics at no more than 8 a chunk need at least 40 / 8 = 5 chunks. The clock is not
  // advanced, so it is the bound that frees the plugin.
  ASSERT_GE(sizes.size(), 5u);
  for (size_t n : sizes) EXPECT_LE(n, 8u);
}

TEST_F(CollectorManagerTest, EndingTheRequestWakesAnAddMetricThatWaitsForRoom) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  Flood flood;
  plugin->on_stream = [&](plugin::CollectContext& ctx) { return flood.Run(ctx, 100); };
  auto m = Make(plugin);
  m->SetPendingLimits({.metrics = 2, .bytes = 0});
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  auto q = m->RequestCollect("t1");
  // Nobody reads: two wait in a chunk, two in the list, and the plugin waits.
  ASSERT_TRUE(Eventually([&] { return flood.added.load() == 4 && flood.Full(); }));
  ASSERT_TRUE(m->UnloadTask("t1"));
  // The fifth AddMetric, "/stream/m4", returns with a refusal instead of waiting on, so it is
  // missing from the names below.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(flood.mu);
    return flood.refused.has_value();
  }));
  {
    std::lock_guard lock(flood.mu);
    EXPECT_EQ(*flood.refused, "task has been canceled");
  }
  // What was added before the end is still handed over, once and in order.
  std::vector<std::string> names;
  while (auto c = Next(q)) {
    for (const auto& n : Names(*c)) names.push_back(n);
  }
  EXPECT_THAT(names, ElementsAre("/stream/m0", "/stream/m1", "/stream/m2", "/stream/m3"));
}

TEST_F(CollectorManagerTest, AOneShotCollectIsNotBounded) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    AddMetrics(ctx, 20);
    return {};
  };
  auto m = Make(plugin);
  // A bound of four would stop the plugin long before its 20 metrics. Just streamingCollect sets
  // it: here nobody takes metrics before Collect returns, so a wait for room would not end by
  // itself.
  m->SetPendingLimits({.metrics = 4, .bytes = 64});
  ASSERT_TRUE(m->LoadTask("t1", "{}", {}));
  EXPECT_EQ(CollectOnce(*m).Metrics.size(), 20u);
}

TEST(PendingBytesTest, CountsTheTextsAndElementsARecordOwns) {
  Metric small;
  small.Namespace_.resize(2);
  small.Value_ = int64_t{1};
  const size_t base = PendingBytes(small);
  EXPECT_GE(base, sizeof(Metric));

  Metric text = small;
  text.Value_ = std::string(1000, 'x');
  // At least, not exactly: a string may reserve more than its length.
  EXPECT_GE(PendingBytes(text), base + 1000);

  Metric deep = small;
  deep.Namespace_.resize(6);
  deep.Namespace_[5].Value_ = std::string(300, 'y');
  // 6 - 2 = 4 further elements, plus 300 bytes of text owned by the last one.
  EXPECT_GE(PendingBytes(deep), base + 4 * sizeof(NamespaceElement) + 300);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
