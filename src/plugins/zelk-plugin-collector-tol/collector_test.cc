// The multi-collector as the plugin library runs it (its collector context manager, in process),
// with stub sub-collectors registered by the test: loads, the fan-out, the views, the "tol"
// prefix, failures and crashes of sub-collectors, and a collection cancelled while a
// sub-collector still runs.
#include "plugins/zelk-plugin-collector-tol/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "plugins/zelk-plugin-collector-tol/views.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collect_context.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::tol {
namespace {

namespace internal = plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
namespace common = internal::plugins::common;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::support::Eventually;
using testing::v2plugin::TestCollector;
using namespace std::chrono_literals;

// The stub sub-collectors: each name has a prototype whose operations the test sets; every
// instance the registry makes is a fresh copy of it.
std::mutex stubsMu;
// Allocated once and not destroyed, so that no static destructor can remove the map while a thread
// still uses it at exit. It takes no lock itself: callers hold stubsMu.
std::map<std::string, TestCollector>& Prototypes() {
  static auto* p = new std::map<std::string, TestCollector>();
  return *p;
}
// The reference is used after the lock is released, so a test sets operations while no instance is
// being made from that prototype. Adding other names leaves it valid, since std::map does not move
// its elements; the fixture's constructor ends its life by clearing the map.
TestCollector& Stub(const std::string& name) {
  std::lock_guard lock(stubsMu);
  return Prototypes()[name];
}
// Copies under the lock, so the instance made from it is independent of later changes to the
// prototype. A name no test has set up yields a default prototype.
TestCollector Copy(const std::string& name) {
  std::lock_guard lock(stubsMu);
  return Prototypes()[name];
}

// Reads the prototype at the moment of creation, not of registration. One registration therefore
// serves the whole program, while each test decides what the instances do by changing the
// prototype before the load, or before the manager is made in the case of the definition.
class stubCreator final : public CollectorCreator {
 public:
  explicit stubCreator(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<plugin::Collector> Create() override {
    return std::make_shared<TestCollector>(Copy(name_));
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    return std::make_shared<TestCollector>(Copy(name_));
  }

 private:
  std::string name_;
};

// A sub-collector that offers Collect only.
class plainCollector final : public plugin::Collector {
 public:
  // Adds exactly one metric per collection, which the tests count on when they name "plain" in a
  // task.
  Result<void> Collect(plugin::CollectContext& ctx) override {
    return ctx.AddMetric("/plain/value", int64_t{1});
  }
};
// Has no metrics to define. PluginDefinition calls through every definable it is given, so the
// registry has to leave out a null one.
class plainCreator final : public CollectorCreator {
 public:
  std::shared_ptr<plugin::Collector> Create() override {
    return std::make_shared<plainCollector>();
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override { return nullptr; }
};

// The names backed by prototypes. Setting up a Stub under another name has no effect, as no
// creator would copy it.
constexpr const char* kStubs[] = {"apache", "docker", "elasticsearch"};

// A field that is absent and one that prints as empty both give "".
std::string Field(const pkg::log::Record& r, std::string_view key) {
  auto f = r.fields.find(key);
  return f == r.fields.end() ? "" : pkg::value::Sprint(f->second);
}

// Each test starts with blank prototypes, sets operations through Stub, makes a manager with Make
// and then drives tasks through it. Log entries are captured in sink_ from the start, so entries
// written while the manager is being made can be checked too.
class TolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // googletest calls this once per suite, and TolCrashTest inherits it as a suite of its own.
    // The registry outlives both, so without the flag the same names would be registered twice.
    static std::once_flag once;
    std::call_once(once, [] {
      for (const char* name : kStubs) registerCollector(name, std::make_shared<stubCreator>(name));
      registerCollector("plain", std::make_shared<plainCreator>());
    });
  }
  // Operations left by an earlier test capture that test's locals by reference, so they must be
  // gone before new instances are copied.
  TolTest() {
    std::lock_guard lock(stubsMu);
    Prototypes().clear();
  }
  // Requests run on threads of their own that hold the manager: they end before the test does.
  ~TolTest() override {
    for (const auto& m : managers_) {
      // By now the test body has released its own pointer, so a count of 1 means that managers_ is
      // the last owner and no request thread holds the manager.
      EXPECT_TRUE(Eventually([&] { return m.use_count() == 1; })) << "a request still runs";
    }
  }

  // Making the manager also runs PluginDefinition, so on_definition has to be set before this
  // call. The manager is kept in managers_ besides being returned, which lets the destructor watch
  // its use count.
  std::shared_ptr<proxy::ContextManager> Make() {
    return managers_.emplace_back(proxy::NewContextManager(
        pkg::sync::Context(),
        internal::NewCollector("tol", "0.0.0", std::make_shared<collector>(false)), nullptr,
        {.clock = nullptr, .unloadRetryPause = 10ms}));
  }

  // The chunks of one request, up to its end; fails the test when one takes longer than 60 s.
  static std::vector<internal::CollectChunk> Drain(
      plugin_lib::v2::internal::service::ChunkQueue chunks) {
    std::vector<internal::CollectChunk> got;
    for (;;) {
      // Each receive has its own 60 s, so a long series of chunks is not cut short by one shared
      // deadline.
      auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 60s);
      auto c = chunks.Recv(ctx);
      cancel();
      EXPECT_TRUE(c) << "no chunk within 60 s";
      // No value at all means the wait failed; an empty inner value is the regular end of the
      // request. Both end the loop with the chunks received so far.
      if (!c || !*c) return got;
      got.push_back(std::move(**c));
    }
  }
  // One collect of `task`: its only chunk.
  static internal::CollectChunk CollectOnce(proxy::ContextManager& m,
                                            std::string_view task = "t1") {
    auto got = Drain(m.RequestCollect(task));
    // An EXPECT, because googletest's ASSERT macros return without a value and do not compile in a
    // function that returns one. The empty chunk below lets the caller go on after the failure is
    // recorded.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? internal::CollectChunk() : std::move(got[0]);
  }

  // Gives "" both for a metric without tags and for one lacking this key.
  static std::string Tag(const internal::Metric& m, const std::string& key) {
    const plugin::TagMap* tags = m.Tags();
    if (tags == nullptr) return "";
    auto t = tags->find(key);
    return t == tags->end() ? "" : t->second;
  }

  // Waits until the worker of sub-collector `name` has logged its end.
  bool WorkerEnded(const std::string& name) {
    // Matches on message and name together, since several workers log the same message. For a
    // worker that did not throw, fanOut has queued the result before writing this entry, so a
    // caller that sees it knows the result is in.
    return sink_->WaitFor(
        [&](const std::vector<pkg::log::Record>& rs) {
          for (const auto& r : rs) {
            if (r.message == "Ended collecting data using subplugin" &&
                Field(r, "sub-plugin-name") == name) {
              return true;
            }
          }
          return false;
        },
        30s);
  }

  // Declared ahead of managers_ and therefore destroyed after it, so the sink is still there while
  // the managers go away.
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest();
  std::vector<std::shared_ptr<proxy::ContextManager>> managers_;
};

TEST_F(TolTest, ATaskWithoutSubCollectorsLoadsAndCollectsNothing) {
  std::atomic<int> made = 0;
  for (const char* name : kStubs) {
    // Counts loads, and so also shows that no instance came from a configuration without
    // sub-collectors.
    Stub(name).on_load = [&](plugin::Context&) -> Result<void> {
      ++made;
      return {};
    };
  }
  auto m = Make();
  int n = 0;
  // An object without members, a null, and an object holding nothing but the two members
  // CreateSubPlugins skips. Each gives an empty table, with which fanOut returns before starting a
  // worker.
  for (const char* config :
       {"{}", "null", R"({"_v1_config_": {"a": 1}, "zelk_version": "1.2.3"})"}) {
    const std::string task = "t" + std::to_string(++n);
    ASSERT_TRUE(m->LoadTask(task, config, {})) << config;
    auto chunk = CollectOnce(*m, task);
    // googletest evaluates the streamed text only when the expectation fails, so Err is not
    // dereferenced while it is empty.
    EXPECT_FALSE(chunk.Err) << config << ": " << chunk.Err->Text();
    EXPECT_THAT(chunk.Metrics, IsEmpty()) << config;
    EXPECT_TRUE(m->UnloadTask(task));
  }
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(sink_->Contains("Loading subplugin"));
  EXPECT_FALSE(sink_->Contains("Starting collecting data using subplugin"));
}

TEST_F(TolTest, AnUnknownSubCollectorFailsTheLoadWhateverTheOrder) {
  std::atomic<int> loaded = 0;
  Stub("apache").on_load = [&](plugin::Context&) -> Result<void> {
    ++loaded;
    return {};
  };
  auto m = Make();
  // The unknown name comes after a known one, then before it. The third configuration shows that
  // names are matched by case: "Apache" is not "apache".
  for (const char* config : {R"({"apache": {}, "nosuch": {}})", R"({"nosuch": {}, "apache": {}})",
                             R"({"Apache": {}})"}) {
    auto r = m->LoadTask("t1", config, {});
    ASSERT_FALSE(r) << config;
    const std::string name =
        std::string(config).find("Apache") != std::string::npos ? "Apache" : "nosuch";
    // The first part is the library's wrapping; the registry's text follows unchanged, because
    // Load passes errors of instance creation on without the "loading plugin failure" list.
    EXPECT_EQ(r.error().Text(),
              "can't load task due to errors returned from user-defined function: "
              "subplugin not available: " +
                  name);
  }
  // Even with apache named first nothing is loaded, since all instances are made before the first
  // Load call.
  EXPECT_EQ(loaded, 0);
}

TEST_F(TolTest, EachSubCollectorIsLoadedCollectedAndUnloadedThroughItsOwnView) {
  // The table of what each sub-collector saw, by operation.
  std::mutex mu;
  std::map<std::string, std::string> seen;
  for (const std::string name : {"apache", "docker"}) {
    // The name is captured by value because the operation runs long after this loop variable is
    // gone; mu and seen outlive the requests that use them.
    Stub(name).on_load = [&, name](plugin::Context& ctx) -> Result<void> {
      std::lock_guard lock(mu);
      seen["load " + name] = ctx.RawConfig();
      // Both sub-collectors store under the same key. Without a key of its own per view, docker's
      // text would overwrite apache's and the collect entries below would be equal.
      ctx.Store("collector_service", std::string("service of " + name));
      return {};
    };
    Stub(name).on_collect = [&, name](plugin::CollectContext& ctx) -> Result<void> {
      std::string service;
      if (auto r = ctx.LoadTo("collector_service", &service); !r) return r;
      // The workers run at the same time, so the shared map is written under the lock.
      std::lock_guard lock(mu);
      seen["collect " + name] = service;
      return {};
    };
    Stub(name).on_unload = [&, name](plugin::Context& ctx) -> Result<void> {
      std::lock_guard lock(mu);
      seen["unload " + name] = ctx.Load("collector_service") ? "found" : "missing";
      return {};
    };
  }
  auto m = Make();
  // plain is named with a null configuration: the name alone is enough to have an instance made
  // and collected.
  ASSERT_TRUE(m->LoadTask(
      "t1",
      R"({"apache": {"url": "http://127.0.0.1/"}, "docker": {"timeout": 30000000000}, "plain": null})",
      {}));
  auto chunk = CollectOnce(*m);
  EXPECT_FALSE(chunk.Err) << chunk.Err->Text();
  ASSERT_EQ(chunk.Metrics.size(), 1u);  // plain's
  EXPECT_TRUE(m->UnloadTask("t1"));
  // Comparing the whole map also rules out extra calls under other names. Each load saw its own
  // member of the configuration alone, written without the spaces of the original text.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"load apache", R"({"url":"http://127.0.0.1/"})"},
                      {"load docker", R"({"timeout":30000000000})"},
                      {"collect apache", "service of apache"},
                      {"collect docker", "service of docker"},
                      {"unload apache", "found"},
                      {"unload docker", "found"},
                  }));
  // A set, so the order in which the workers happen to log does not matter.
  const auto names_of = [&](const char* message) {
    std::set<std::string> names;
    for (const auto& r : sink_->WithMessage(message)) names.insert(Field(r, "sub-plugin-name"));
    return names;
  };
  for (const char* message : {"Loading subplugin", "Starting collecting data using subplugin",
                              "Ended collecting data using subplugin", "Unloading subplugin"}) {
    // plain offers no Load and no Unload, but is collected.
    std::set<std::string> want = {"apache", "docker"};
    if (std::string_view(message).find("collecting") != std::string_view::npos)
      want.insert("plain");
    // A sub-collection's end is logged by its worker once it has handed over its metrics, which
    // may be after the collection returned.
    EXPECT_TRUE(Eventually([&] { return names_of(message) == want; })) << message;
    // Looks the same as the wait above, but on a failure this one prints both sets, where the wait
    // just yields false.
    EXPECT_EQ(names_of(message), want) << message;
    for (const auto& r : sink_->WithMessage(message)) EXPECT_EQ(r.level, pkg::log::Level::kInfo);
  }
}

TEST_F(TolTest, MetricsKeepTheirNamesAndCarryTheSubCollectorsTag) {
  Stub("apache").on_definition = [](plugin::CollectorDefinition& def) -> Result<void> {
    def.DefineGroup("webserver", "The web server");
    def.DefineMetric("/apache/[webserver]/busy_workers", "", true, "Busy workers");
    return {};
  };
  Stub("apache").on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    // The sub-collector's own collector_plugin tag gives way to the view's.
    return ctx.AddMetric(
        "/apache/local/busy_workers", int64_t{3},
        {plugin::MetricTag("collector_plugin", "own"), plugin::MetricTag("server", "local")});
  };
  // docker defines no metrics here; this one is accepted because PluginDefinition allows undefined
  // metrics.
  Stub("docker").on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    return ctx.AddMetric("/docker/c1/cpu", 0.5);
  };
  auto m = Make();
  // The listing shows the definition under the prefix, while the collected namespaces further down
  // come without it.
  EXPECT_THAT(m->ListDefaultMetrics(), ElementsAre("/tol/apache/[webserver]/busy_workers"));
  ASSERT_TRUE(m->LoadTask("t1", R"({"apache": {}, "docker": {}})", {}));
  auto chunk = CollectOnce(*m);
  ASSERT_FALSE(chunk.Err) << chunk.Err->Text();
  std::map<std::string, std::string> tagged;
  for (const auto& metric : chunk.Metrics) {
    tagged[internal::NamespaceText(metric->Namespace_)] = Tag(*metric, "collector_plugin");
    if (Tag(*metric, "collector_plugin") == "apache") {
      EXPECT_EQ(Tag(*metric, "server"), "local");
      EXPECT_EQ(metric->Description_, "Busy workers");
    }
  }
  // The defined group appears in the first namespace with its value, [webserver=local]; docker's
  // undefined metric keeps plain elements.
  EXPECT_EQ(tagged, (std::map<std::string, std::string>{
                        {"/apache/[webserver=local]/busy_workers", "apache"},
                        {"/docker/c1/cpu", "docker"},
                    }));
  // A task's filter is held under the prefix too.
  ASSERT_TRUE(m->LoadTask("t2", R"({"apache": {}, "docker": {}})", {"/docker/*/cpu"}));
  chunk = CollectOnce(*m, "t2");
  // Both sub-collectors still run, but apache's metric does not match the filter, which leaves one
  // of the two.
  ASSERT_EQ(chunk.Metrics.size(), 1u);
  EXPECT_EQ(internal::NamespaceText(chunk.Metrics[0]->Namespace_), "/docker/c1/cpu");
}

TEST_F(TolTest, FailuresOfACollectionComeInTheOrderTheyArrived) {
  // The second one to fail waits until the first one's result is in.
  for (const auto& [first, second] :
       {std::pair<std::string, std::string>{"apache", "docker"}, {"docker", "apache"}}) {
    Stub(first).on_collect = [first](plugin::CollectContext&) -> Result<void> {
      return Fail(first + " down");
    };
    Stub(second).on_collect = [this, first, second](plugin::CollectContext&) -> Result<void> {
      // Waiting for the log entry is enough, as the worker queues its result before logging its
      // end. Hence the first failure is received before this one is even returned.
      EXPECT_TRUE(WorkerEnded(first));
      return Fail(second + " down");
    };
    Stub("elasticsearch").on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
      return ctx.AddMetric("/elasticsearch/up", int64_t{1});
    };
    // In the first round docker's end was logged as well. Left in the sink, that entry would
    // satisfy the second round's wait for docker at once and the order would be down to chance.
    sink_->Clear();
    auto m = Make();
    ASSERT_TRUE(m->LoadTask("t1", R"({"apache": {}, "docker": {}, "elasticsearch": {}})", {}));
    auto chunk = CollectOnce(*m);
    ASSERT_TRUE(chunk.Err);
    EXPECT_EQ(chunk.Err->Text(),
              "user-defined Collect method ended with error: collect failure: [" + first +
                  " down " + second + " down]");
    // What the others added is kept.
    ASSERT_EQ(chunk.Metrics.size(), 1u);
    EXPECT_EQ(internal::NamespaceText(chunk.Metrics[0]->Namespace_), "/elasticsearch/up");
  }
}

TEST_F(TolTest, FailedLoadsAndUnloadsListEverySubCollectorsError) {
  std::atomic<int> loads = 0;
  for (const std::string name : {"apache", "docker", "elasticsearch"}) {
    Stub(name).on_load = [&, name](plugin::Context&) -> Result<void> {
      ++loads;
      if (name == "docker") return {};
      return Fail(name + " refused");
    };
    Stub(name).on_unload = [name](plugin::Context&) -> Result<void> {
      if (name == "docker") return {};
      return Fail(name + " stuck");
    };
  }
  auto m = Make();
  auto r = m->LoadTask("t1", R"({"apache": {}, "docker": {}, "elasticsearch": {}})", {});
  ASSERT_FALSE(r);
  // All three were called although apache, the first by name, had already failed.
  EXPECT_EQ(loads, 3);
  // docker's success leaves no gap in the list, and the errors stand in name order because Load
  // walks a sorted map.
  EXPECT_EQ(r.error().Text(),
            "can't load task due to errors returned from user-defined function: "
            "loading plugin failure: [apache refused elasticsearch refused]");

  // Affects the instances the next LoadTask makes, as each is a fresh copy. The same task name can
  // be loaded again because the failed load left no task behind.
  for (const char* name : {"apache", "elasticsearch"}) Stub(name).on_load = nullptr;
  ASSERT_TRUE(m->LoadTask("t1", R"({"apache": {}, "docker": {}, "elasticsearch": {}})", {}));
  // Unload goes on after a failure just as Load does, so the error of elasticsearch is listed
  // behind that of apache.
  auto u = m->UnloadTask("t1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "error occured when trying to unload a task (t1): "
            "unloading plugin failure: [apache stuck elasticsearch stuck]");
}

// Which operation of apache throws, and what becomes of it.
struct crashCase {
  // One of the four names compared in the test body; it also becomes the last part of the test's
  // name.
  std::string operation;
  // The message CallSubPlugin logs for a throw in that operation.
  std::string panic;
};

// The parameter names the operation in which apache throws; docker runs beside it as the
// sub-collector that must not be affected.
class TolCrashTest : public TolTest, public ::testing::WithParamInterface<crashCase> {};

TEST_P(TolCrashTest, ACrashingSubCollectorIsLoggedAndReportedAsItsFailure) {
  const crashCase& c = GetParam();
  // Generic, because the operations take different parameter types: a definition, a context or a
  // collect context. The return type is spelled out since the body has no return statement to
  // deduce it from.
  auto boom = [](auto&) -> Result<void> { throw std::runtime_error("boom"); };
  std::atomic<int> docker_calls = 0;
  auto count = [&](auto&) -> Result<void> {
    ++docker_calls;
    return {};
  };
  // Both references stay valid together, as adding docker to the map does not move apache's entry.
  // The operations are set before Make because the definition already runs there.
  TestCollector& apache = Stub("apache");
  TestCollector& docker = Stub("docker");
  if (c.operation == "PluginDefinition") apache.on_definition = boom;
  if (c.operation == "Load") apache.on_load = boom;
  if (c.operation == "Collect") apache.on_collect = boom;
  if (c.operation == "Unload") apache.on_unload = boom;
  docker.on_load = count;
  docker.on_collect = count;
  docker.on_unload = count;

  const std::string failure = "sub-plugin apache ended with panic: boom";
  auto m = Make();
  if (c.operation == "PluginDefinition") {
    // A failed definition is logged while the manager is made and does not prevent its use: the
    // load, collect and unload below are expected to succeed.
    auto logged = sink_->WithMessage("Error occurred during plugin definition");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(Field(logged[0], "error"), failure);
  }
  const char* config = R"({"apache": {}, "docker": {}})";
  auto loaded = m->LoadTask("t1", config, {});
  if (c.operation == "Load") {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(),
              "can't load task due to errors returned from user-defined function: "
              "loading plugin failure: [" +
                  failure + "]");
    EXPECT_EQ(docker_calls, 1);  // docker's load still ran
  } else {
    ASSERT_TRUE(loaded) << loaded.error().Text();
    auto chunk = CollectOnce(*m);
    if (c.operation == "Collect") {
      // The failure reaches the caller in the same form as an error the sub-collector returned
      // itself, inside the usual list.
      ASSERT_TRUE(chunk.Err);
      EXPECT_EQ(chunk.Err->Text(),
                "user-defined Collect method ended with error: collect failure: [" + failure + "]");
    } else {
      EXPECT_FALSE(chunk.Err) << chunk.Err->Text();
    }
    auto unloaded = m->UnloadTask("t1");
    if (c.operation == "Unload") {
      ASSERT_FALSE(unloaded);
      EXPECT_EQ(unloaded.error().Text(),
                "error occured when trying to unload a task (t1): unloading plugin failure: [" +
                    failure + "]");
    } else {
      EXPECT_TRUE(unloaded);
    }
    // One load, one collect and one unload. The count is final here, because the collection does
    // not return normally before docker's result is in.
    EXPECT_EQ(docker_calls, 3);
  }

  // The crash at error level with its value, then the stack at warning level; a crashed
  // collection's worker logs its end first. Other sub-collectors log meanwhile: only apache's
  // entries count.
  std::vector<pkg::log::Record> records;
  // The sink can be read without waiting: a crashing call logs its entries before CallSubPlugin
  // returns, and so before the worker delivers the result that ends the collection.
  for (auto& r : sink_->Records()) {
    if (Field(r, "sub-plugin-name") == "apache") records.push_back(std::move(r));
  }
  // Finds the panic entry, whose neighbours are then checked. For Collect, apache's entries run:
  // loading (0), starting (1), ended (2), panic (3), stack (4), so at becomes 3.
  size_t at = 0;
  while (at < records.size() && records[at].message != c.panic) ++at;
  ASSERT_LT(at, records.size()) << c.panic << " not logged";
  EXPECT_EQ(records[at].level, pkg::log::Level::kError);
  EXPECT_EQ(Field(records[at], "error"), "boom");
  EXPECT_EQ(Field(records[at], "sub-plugin-name"), "apache");
  ASSERT_LT(at + 1, records.size());
  EXPECT_EQ(records[at + 1].level, pkg::log::Level::kWarning);
  EXPECT_FALSE(records[at + 1].message.empty());
  if (c.operation == "Collect") {
    // Guards the index below: with at equal to 0, at - 1 would wrap around, since size_t is
    // unsigned.
    ASSERT_GT(at, 0u);
    EXPECT_EQ(records[at - 1].message, "Ended collecting data using subplugin");
  }
}

// The last argument names the tests after the operation, for which googletest accepts letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, TolCrashTest,
    ::testing::Values(crashCase{"PluginDefinition", "Panic at PluginDefinition"},
                      crashCase{"Load", "Panic at Load"}, crashCase{"Collect", "Panic at Collect"},
                      crashCase{"Unload", "Panic at Unload"}),
    [](const auto& info) { return info.param.operation; });

TEST_F(TolTest, AnUnloadEndsACollectionWhoseSubCollectorStillRuns) {
  // entered tells the test that apache is inside Collect; release holds it there until the test
  // lets go. Between the two, the unload is sure to meet a running sub-collector.
  pkg::sync::Signal entered;
  pkg::sync::Signal release;
  std::atomic<bool> finished = false;
  // Empty until the late AddMetric has returned, which tells "not called yet" from "called and
  // refused".
  std::optional<Result<void>> late;
  std::mutex mu;
  Stub("apache").on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    entered.Close();
    release.Wait();  // a sub-collector that does not watch its context
    // By now fanOut has returned and closed the guard, so the call is refused instead of reaching
    // the task's context.
    auto r = ctx.AddMetric("/apache/late", int64_t{1});
    {
      std::lock_guard lock(mu);
      late = r;
    }
    ctx.Store("after", 1);  // dropped: the task is gone
    // Set last, after every other use of the test's locals, so that the test can wait for it
    // before those locals go out of scope.
    finished = true;
    return {};
  };
  Stub("docker").on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    return ctx.AddMetric("/docker/early", int64_t{1});
  };
  auto m = Make();
  ASSERT_TRUE(m->LoadTask("t1", R"({"apache": {}, "docker": {}})", {}));
  auto chunks = m->RequestCollect("t1");
  entered.Wait();
  // apache is still blocked at this point, so this can succeed only if fanOut stops waiting once
  // the task's request ends.
  ASSERT_TRUE(m->UnloadTask("t1"));
  // The collection returned without waiting for apache; the task is gone.
  auto got = Drain(std::move(chunks));
  ASSERT_EQ(got.size(), 1u);
  // An ended request counts as success in fanOut, hence no error. The metrics are not checked,
  // because nothing made the unload wait for docker to add its own.
  EXPECT_FALSE(got[0].Err);
  // Must happen before the test ends: the operation refers to locals of this function, and the
  // wait below sees it through.
  release.Close();
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  std::lock_guard lock(mu);
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  // The refusal is an ordinary error from the closed guard, not a throw, so the sub-collector can
  // carry on and return.
  EXPECT_EQ(late->error().Text(), "task has been canceled");
}

TEST_F(TolTest, SubCollectorsCollectAtOnceOnReusedThreads) {
  // Three sub-collectors add, store and read at the same time on every collection; the workers
  // run on parked threads, so many collections need only a few threads.
  constexpr int kCollections = 20;
  constexpr int kMetrics = 200;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (const std::string name : kStubs) {
    Stub(name).on_collect = [&, name](plugin::CollectContext& ctx) -> Result<void> {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kMetrics; ++i) {
        if (auto r = ctx.AddMetric("/" + name + "/m" + std::to_string(i) + "/value", int64_t{i});
            !r) {
          return r;
        }
        // Every sub-collector writes the same key at the same time. If the views shared one entry,
        // the value read back could be another sub-collector's counter and the check below would
        // fail.
        ctx.Store("counter", i);
        int back = -1;
        if (auto r = ctx.LoadTo("counter", &back); !r) return r;
        if (back != i) return Failf("{} read {} back as {}", name, i, back);
      }
      return {};
    };
  }
  auto m = Make();
  ASSERT_TRUE(m->LoadTask("t1", R"({"apache": {}, "docker": {}, "elasticsearch": {}})", {}));
  for (int c = 0; c < kCollections; ++c) {
    auto chunk = CollectOnce(*m);
    ASSERT_FALSE(chunk.Err) << chunk.Err->Text();
    // 3 sub-collectors with 200 metrics each make 600 per collection; fewer would mean that
    // concurrent additions were lost.
    ASSERT_EQ(chunk.Metrics.size(), size_t{3 * kMetrics});
    std::map<std::string, int> per_tag;
    for (const auto& metric : chunk.Metrics) {
      const std::string ns = internal::NamespaceText(metric->Namespace_);
      const std::string tag = Tag(*metric, "collector_plugin");
      // The first namespace element names the sub-collector that added the metric, so
      // "/apache/m0/value" must carry the tag "apache". A mismatch would mean that two workers'
      // views were mixed up.
      ASSERT_TRUE(ns.starts_with("/" + tag + "/")) << ns << " tagged " << tag;
      ++per_tag[tag];
    }
    EXPECT_EQ(per_tag,
              (std::map<std::string, int>{
                  {"apache", kMetrics}, {"docker", kMetrics}, {"elasticsearch", kMetrics}}));
  }
  EXPECT_TRUE(m->UnloadTask("t1"));
  std::lock_guard lock(mu);
  // At most 12 different threads for 60 collects. Some slack over 3 is needed, since a worker may
  // not have parked again when the next collection starts.
  EXPECT_LE(threads.size(), 4u * 3)
      << "workers on " << threads.size() << " threads for " << kCollections * 3 << " collects";
}

// A context whose configuration the reader refuses (the library refuses such a task before it
// ever reaches the plugin, so this one is made by hand).
class arrayConfigContext final : public testing::v2plugin::TestCollectContext {
 public:
  // Accepts and discards the metric; the test that uses this context adds none.
  Result<void> AddMetric(std::string_view, plugin::MetricValue, plugin::Modifiers) override {
    return {};
  }
  // Returns a reference, so the text has to be a member that lives as long as the context.
  const std::string& RawConfig() const override { return raw_; }

 private:
  std::string raw_ = "[1]";
};

TEST_F(TolTest, AConfigurationThatIsNoObjectFailsTheLoadAndViewsReadItAsEmpty) {
  arrayConfigContext ctx;
  collector tol(false);
  // Called directly rather than through a manager, so the error comes without the library's "can't
  // load task" wrapping.
  auto r = tol.Load(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "invalid configuration: can't unmarshal config json: json: cannot unmarshal array "
            "into Go value of type map[string]interface {}");
  context view(ctx, "docker");
  EXPECT_EQ(view.RawConfig(), "");
  // Load above returns this text without logging it, so the entry shows that it was the view that
  // reported the unreadable configuration.
  EXPECT_TRUE(sink_->Contains(
      "invalid configuration: can't unmarshal config json: json: cannot unmarshal array into Go "
      "value of type map[string]interface {}"));
}

TEST_F(TolTest, TheViewsPrefixConfigurationAndStoredObjectsWithTheName) {
  auto task = common::NewContext(
      R"({"docker": {"endpoint": "unix:///run/d.sock"},
          "apache": {"ratio": 1.50, "timeout": 30000000000, "url": "http://127.0.0.1/?a=1&b=<2>"}})");
  ASSERT_TRUE(task) << task.error().Text();
  context docker(**task, "docker");
  context apache(**task, "apache");
  context absent(**task, "elasticsearch");

  // Keys are listed with the sub-collector's name in front, although ConfigValue takes them
  // without it.
  EXPECT_THAT(docker.ConfigKeys(), ElementsAre("docker.endpoint"));
  EXPECT_EQ(docker.ConfigValue("endpoint"), "unix:///run/d.sock");
  // The view puts its name in front itself, so a key that already has it is looked up as
  // docker.docker.endpoint, which does not exist.
  EXPECT_EQ(docker.ConfigValue("docker.endpoint"), std::nullopt);
  EXPECT_EQ(docker.RawConfig(), R"({"endpoint":"unix:///run/d.sock"})");
  // Numbers keep their digits and texts their characters.
  EXPECT_EQ(apache.RawConfig(),
            R"({"ratio":1.50,"timeout":30000000000,"url":"http://127.0.0.1/?a=1&b=<2>"})");
  // A sub-collector the configuration does not name reads an empty text, not an empty object.
  EXPECT_EQ(absent.RawConfig(), "");
  EXPECT_THAT(absent.ConfigKeys(), IsEmpty());

  apache.Store("collector_service", std::string("apache's"));
  docker.Store("collector_service", std::string("docker's"));
  std::string got;
  ASSERT_TRUE(apache.LoadTo("collector_service", &got));
  EXPECT_EQ(got, "apache's");
  ASSERT_TRUE(docker.LoadTo("collector_service", &got));
  EXPECT_EQ(got, "docker's");
  // Read through the task's own context, the objects show the keys the views really use, one per
  // sub-collector, with nothing under the bare key.
  EXPECT_TRUE((*task)->Load("apache.collector_service"));
  EXPECT_TRUE((*task)->Load("docker.collector_service"));
  EXPECT_FALSE((*task)->Load("collector_service"));
  // One view cannot reach another's object by spelling out its full key, as the name is put in
  // front of that too.
  EXPECT_FALSE(docker.Load("apache.collector_service"));
  // The message shows the full key, including the part the caller did not pass.
  EXPECT_EQ(absent.LoadTo("collector_service", &got).error().Text(),
            "couldn't find object with a given key (elasticsearch.collector_service)");
}

TEST_F(TolTest, TheStreamingVariantFindsNoSubCollectors) {
  collector streaming(true);
  EXPECT_EQ(streaming.Name(), "tol-stream");
  EXPECT_EQ(collector(false).Name(), "tol");
  EXPECT_EQ(collector(false).Version(), "0.0.0");
  // Make builds the collecting variant, so this manager is made by hand; it still goes into
  // managers_ for the destructor to wait on.
  auto m = managers_.emplace_back(proxy::NewContextManager(
      pkg::sync::Context(),
      internal::NewStreamingCollector("tol-stream", "0.0.0", std::make_shared<collector>(true)),
      nullptr, {.clock = nullptr, .unloadRetryPause = 10ms}));
  // apache is registered through registerCollector, while the streaming variant looks names up
  // with CreateStreamer, where the stub is not found.
  auto r = m->LoadTask("t1", R"({"apache": {}})", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "can't load task due to errors returned from user-defined function: "
            "subplugin not available: apache");
  // Without sub-collectors nothing is looked up, so the load succeeds and the stream returns at
  // once on the empty table.
  ASSERT_TRUE(m->LoadTask("t2", "{}", {}));
  // A stream that ends at once, having added nothing, hands over no chunk.
  for (const auto& chunk : Drain(m->RequestCollect("t2"))) EXPECT_FALSE(chunk.Err);
  EXPECT_TRUE(m->UnloadTask("t2"));
}

}  // namespace
}  // namespace zelk::plugins::tol
