// The collector plugin context, driven the way a plugin drives it: inside Collect, through a real
// context manager.
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::v2plugin::TestCollector;
using Definition = std::function<Result<void>(plugin::CollectorDefinition&)>;
using Body = std::function<void(plugin::CollectContext&)>;

// Each test calls Start once and then Collect one or more times on the same task, so what the
// context keeps from one request to the next can be checked too.
class CollectContextTest : public ::testing::Test {
 protected:
  // The logger is set up before Start hands it to the manager, at trace level so that tests can
  // look for low-severity lines in the sink.
  CollectContextTest() {
    logger_->SetSink(sink_);
    logger_->SetLevel(pkg::log::Level::kTrace);
  }
  ~CollectContextTest() override {
    // Waiting for the count to drop to one makes the fixture the last owner, so the manager is
    // destroyed here on the test's thread. A test that never called Start has no manager to wait
    // for.
    if (manager_) {
      EXPECT_TRUE(testing::support::Eventually([&] { return manager_.use_count() == 1; }));
    }
  }

  // A plugin with `definition`, and its task "t1" loaded with `selectors`.
  void Start(Definition definition, std::vector<std::string> selectors = {}) {
    plugin_->on_definition = std::move(definition);
    // The callback reads body_ when a collect runs, not when it is installed, so Collect can swap
    // the body without loading the task again.
    plugin_->on_collect = [this](plugin::CollectContext& ctx) -> Result<void> {
      // A body returns nothing and the collect reports success, so a test that cares about an
      // AddMetric error has to keep it itself.
      body_(ctx);
      return {};
    };
    manager_ = NewContextManager(common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_)),
                                 NewCollector("test", "1.0.0", plugin_), nullptr);
    // A failed ASSERT leaves only Start, not the test that called it. The definitions are checked
    // first because the task's filters are bound to them.
    ASSERT_FALSE(manager_->DefinitionError());
    auto loaded = manager_->LoadTask("t1", "{}", std::move(selectors));
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }
  // One collect whose plugin runs `body`: the metrics it delivers.
  std::vector<std::shared_ptr<Metric>> Collect(Body body) {
    // The body must be in place before the request, which is what makes the plugin run it. It
    // stays stored after Collect returns, with any references it captured to the test's locals,
    // until the next Collect replaces it.
    body_ = std::move(body);
    auto q = manager_->RequestCollect("t1");
    auto chunk = q.Recv();
    EXPECT_TRUE(chunk);
    // The request has to give exactly one chunk and then end. A body that adds nothing still gets
    // its chunk, with an empty metric list.
    EXPECT_FALSE(q.Recv());
    if (!chunk) return {};
    // The streamed text is evaluated only when the check fails, so Err is not dereferenced when it
    // is empty.
    EXPECT_FALSE(chunk->Err) << chunk->Err->Text();
    return chunk->Metrics;
  }

  // Members are destroyed in reverse order: the body, then the manager, and after it the plugin
  // and the logger it was started with.
  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  std::shared_ptr<TestCollector> plugin_ = std::make_shared<TestCollector>();
  std::shared_ptr<ContextManager> manager_;
  Body body_;
};

// The group accepts a value in the second position, so "/plugin/eth0/bytes" matches while
// "/plugin/eth0/packets" does not. The group's description ends up on the element, the metric's
// own on the record.
Result<void> DefineInterfaceBytes(plugin::CollectorDefinition& def) {
  def.DefineGroup("interface", "Network interface");
  def.DefineMetric("/plugin/[interface]/bytes", "B", true, "Bytes sent");
  return {};
}

// Seven texts are added in one collect and errors[i] answers the i-th of them, with an empty
// string for an accepted one.
TEST_F(CollectContextTest, DefinitionsNameGroupAndDescribeMetrics) {
  Start(DefineInterfaceBytes);
  std::vector<std::string> errors;
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    for (const char* ns :
         {"/plugin/eth0/bytes", "|plugin|eth0|bytes", "/plugin/[interface=eth1]/bytes",
          "/plugin/eth0/packets", "", "/plugin/*/bytes", "plugin"}) {
      auto added = ctx.AddMetric(ns, int64_t{10});
      errors.push_back(added ? "" : added.error().Text());
    }
  });
  EXPECT_THAT(errors[3], "couldn't match metric with plugin definition: /plugin/eth0/packets");
  EXPECT_EQ(errors[4], "empty namespace");
  // A wildcard is fine in a selector, but an added metric must name a concrete element, so this is
  // refused before the definitions are consulted.
  EXPECT_THAT(errors[5], StartsWith("invalid namespace (some elements can't be used when adding "
                                    "metric): metric not usable for addition"));
  // The first character of a namespace is taken as its separator, which is why the message
  // complains about "p" rather than about a missing slash.
  EXPECT_THAT(errors[6], StartsWith("invalid namespace (some elements can't be used when adding "
                                    "metric): invalid format of namespace: invalid namespace "
                                    "separator p."));
  // Four of the seven texts were refused; the other three arrive in the order they were added.
  ASSERT_EQ(metrics.size(), 3u);
  const std::vector<NamespaceElement> eth0 = {
      {"", "plugin", ""}, {"interface", "eth0", "Network interface"}, {"", "bytes", ""}};
  EXPECT_EQ(metrics[0]->Namespace_, eth0);
  EXPECT_EQ(metrics[0]->Unit_, "B");
  EXPECT_EQ(metrics[0]->Description_, "Bytes sent");
  EXPECT_EQ(std::get<int64_t>(metrics[0]->Value_), 10);
  // The "|" form matches the definition but its metadata is kept under the "/" form.
  EXPECT_EQ(metrics[1]->Namespace_, eth0);
  EXPECT_EQ(metrics[1]->Unit_, "");
  EXPECT_EQ(metrics[1]->Description_, "");
  // The [interface=eth1] form leaves just "eth1" as the value, and the unit is still found under
  // the definition's text.
  EXPECT_EQ(metrics[2]->Namespace_[1].Value_, "eth1");
  EXPECT_EQ(metrics[2]->Namespace_[1].Name_, "interface");
  EXPECT_EQ(metrics[2]->Unit_, "B");
}

// A group the plugin lets go without a value, named with the empty value, is the group's element
// with that value, described and looked up like any other value of it; another group's empty
// value is refused.
TEST_F(CollectContextTest, EmptyGroupValueIsTheGroupsElement) {
  // Both groups occur in definitions, but only "interface" is allowed to be empty, so "[queue=]"
  // fails while the text is parsed, before any matching.
  Start([](plugin::CollectorDefinition& def) -> Result<void> {
    def.AllowEmptyGroupValue("interface");
    def.DefineMetric("/plugin/[interface]/[queue]/drops", "", false, "");
    return DefineInterfaceBytes(def);
  });
  std::vector<std::string> errors;
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    for (const char* ns : {"/plugin/[interface=]/bytes", "/plugin/eth0/[queue=]/drops"}) {
      auto added = ctx.AddMetric(ns, int64_t{1});
      errors.push_back(added ? "" : added.error().Text());
    }
    EXPECT_TRUE(ctx.ShouldProcess("/plugin/[interface=]/bytes"));
  });
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "");
  EXPECT_THAT(errors[1], StartsWith("invalid namespace (some elements can't be used when adding "
                                    "metric): invalid format of namespace: can't parse namespace"));
  ASSERT_EQ(metrics.size(), 1u);
  const std::vector<NamespaceElement> empty = {
      {"", "plugin", ""}, {"interface", "", "Network interface"}, {"", "bytes", ""}};
  EXPECT_EQ(metrics[0]->Namespace_, empty);
  EXPECT_EQ(metrics[0]->Unit_, "B");
  EXPECT_EQ(metrics[0]->Description_, "Bytes sent");
}

// A text added again gives the same record as the first time, its elements shared rather than
// copied, from the task's first request to the next; the task's filters still decide each time,
// and a refused text stays refused.
TEST_F(CollectContextTest, ATextAddedAgainGivesTheSameRecord) {
  // Of the five texts below, eth2 is defined but matches neither selector: it reports no error and
  // yields no record. With packets refused, eth0 twice and eth1 once remain, three records.
  Start(DefineInterfaceBytes, {"/plugin/eth0/*", "/plugin/[interface=eth1]/bytes"});
  std::vector<std::string> errors;
  auto body = [&](plugin::CollectContext& ctx) {
    for (const char* ns : {"/plugin/eth0/bytes", "/plugin/eth0/bytes", "/plugin/eth2/bytes",
                           "/plugin/eth0/packets", "/plugin/[interface=eth1]/bytes"}) {
      auto added = ctx.AddMetric(ns, int64_t{10});
      errors.push_back(added ? "" : added.error().Text());
    }
  };
  // The second round is a new request on the same task, when the texts are already known from the
  // first; errors and records must come out the same.
  for (int round = 0; round < 2; ++round) {
    errors.clear();
    auto metrics = Collect(body);
    EXPECT_THAT(errors, ElementsAre("", "", "",
                                    "couldn't match metric with plugin definition: "
                                    "/plugin/eth0/packets",
                                    ""))
        << round;
    ASSERT_EQ(metrics.size(), 3u) << round;
    const std::vector<NamespaceElement> eth0 = {
        {"", "plugin", ""}, {"interface", "eth0", "Network interface"}, {"", "bytes", ""}};
    for (int i : {0, 1}) {
      EXPECT_EQ(metrics[i]->Namespace_, eth0);
      EXPECT_EQ(metrics[i]->Unit_, "B");
      EXPECT_EQ(metrics[i]->Description_, "Bytes sent");
    }
    // Comparing addresses rather than contents shows that both records use one element storage.
    // The const view is taken so that the check does not ask for writable access.
    EXPECT_EQ(std::as_const(metrics[0]->Namespace_).data(),
              std::as_const(metrics[1]->Namespace_).data());
    EXPECT_EQ(metrics[2]->Namespace_[1].Value_, "eth1");
  }
}

// A namespace longer than the split keeps inside itself is named, grouped and described as a short
// one, its metadata found under the definition's text.
TEST_F(CollectContextTest, LongNamespacesAreNamedFromTheirDefinition) {
  // The definition has twelve elements, with the groups at indexes 8 and 10.
  Start([](plugin::CollectorDefinition& def) -> Result<void> {
    def.DefineGroup("core", "CPU core");
    def.DefineGroup("slot", "Memory slot");
    def.DefineMetric("/host/1/2/3/4/5/6/7/[core]/8/[slot]/bytes", "B", true, "Deep bytes");
    return {};
  });
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    EXPECT_TRUE(ctx.AddMetric("/host/1/2/3/4/5/6/7/c0/8/[slot=s1]/bytes", int64_t{1}));
    // The same path written with "|" still gets its group names and descriptions, but no unit, as
    // the last check below shows.
    EXPECT_TRUE(ctx.AddMetric("|host|1|2|3|4|5|6|7|c1|8|s2|bytes", int64_t{2}));
  });
  ASSERT_EQ(metrics.size(), 2u);
  std::vector<NamespaceElement> expected;
  for (const char* name : {"host", "1", "2", "3", "4", "5", "6", "7"}) {
    expected.push_back({"", name, ""});
  }
  expected.push_back({"core", "c0", "CPU core"});
  expected.push_back({"", "8", ""});
  expected.push_back({"slot", "s1", "Memory slot"});
  expected.push_back({"", "bytes", ""});
  EXPECT_EQ(metrics[0]->Namespace_, expected);
  EXPECT_EQ(metrics[0]->Unit_, "B");
  EXPECT_EQ(metrics[0]->Description_, "Deep bytes");
  // Only the two group values differ between the records, so the expected list is reused with
  // indexes 8 and 10 replaced.
  expected[8].Value_ = "c1";
  expected[10].Value_ = "s2";
  EXPECT_EQ(metrics[1]->Namespace_, expected);
  EXPECT_EQ(metrics[1]->Unit_, "");
}

// The metrics a tag modifier tags first share its own table; one that gets more tags gets a table
// of its own, and a modifier over the plugin's table tags each metric as the table is when added.
TEST_F(CollectContextTest, MetricsShareATagModifiersTableAndNeverEachOthersChanges) {
  Start(DefineInterfaceBytes);
  // The test keeps this map and changes it between two adds, unlike the one behind the host
  // modifier, which nobody else holds.
  auto callers = std::make_shared<plugin::TagMap>(plugin::TagMap{{"v", "1"}});
  // Built outside the body so that both collects pass the very same modifier, which is what lets
  // their metrics share its table.
  const plugin::Modifiers host = {plugin::MetricTags(plugin::TagMap{{"host", "h1"}})};
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    // This matches eth1 alone and runs after the call's own modifiers, so that record receives a
    // second tag on top of the shared host table.
    ASSERT_TRUE(ctx.AlwaysApply("/plugin/eth1/bytes", {plugin::MetricTag("nic", "1")}));
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0, host));
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth1/bytes", 1.0, host));
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth2/bytes", 1.0, host));
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth3/bytes", 1.0,
                              {plugin::MetricTag("a", "1"), plugin::MetricTag("b", "2")}));
    const plugin::Modifiers by_callers = {plugin::MetricTags(callers)};
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth4/bytes", 1.0, by_callers));
    (*callers)["v"] = "2";
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth5/bytes", 1.0, by_callers));
  });
  ASSERT_EQ(metrics.size(), 6u);
  // Tags is called on a const record so that reading does not detach a shared table; the non-const
  // call further down is the one that prepares for a change.
  auto tags = [&](size_t i) { return std::as_const(*metrics[i]).Tags(); };
  // Without the dereference this compares the pointers: eth0 and eth2 hold one table, not two
  // equal ones.
  EXPECT_EQ(tags(0), tags(2));
  EXPECT_EQ(*tags(0), (plugin::TagMap{{"host", "h1"}}));
  EXPECT_EQ(*tags(1), (plugin::TagMap{{"host", "h1"}, {"nic", "1"}}));
  EXPECT_EQ(*tags(3), (plugin::TagMap{{"a", "1"}, {"b", "2"}}));
  // The map was changed to "2" after this metric was added, yet the record keeps the "1" it saw
  // then.
  EXPECT_EQ(*tags(4), (plugin::TagMap{{"v", "1"}}));
  EXPECT_EQ(*tags(5), (plugin::TagMap{{"v", "2"}}));

  // The next collect's metrics share the same table, and a change of one (a plugin's publisher
  // in the same process may change them) reaches no other.
  auto next = Collect([&](plugin::CollectContext& ctx) {
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0, host));
  });
  ASSERT_EQ(next.size(), 1u);
  // Both records still point at one table here, so the two changes that follow start from shared
  // state.
  EXPECT_EQ(std::as_const(*next[0]).Tags(), tags(0));
  (*metrics[0]->Tags())["host"] = "changed";
  // One record is edited through its table and another through RemoveTags. Afterwards the first
  // has "changed", the third still has "h1", and this one has a table with nothing in it.
  next[0]->RemoveTags({"host"});
  EXPECT_EQ(*tags(0), (plugin::TagMap{{"host", "changed"}}));
  EXPECT_EQ(*tags(2), (plugin::TagMap{{"host", "h1"}}));
  EXPECT_TRUE(std::as_const(*next[0]).Tags()->empty());
}

// With no definitions there is nothing to match against, so a concrete path is accepted as it
// stands, but "[g=v]" is refused because no definition declares such a group.
TEST_F(CollectContextTest, WithoutDefinitionsEveryAddableNamespaceIsStatic) {
  Start(nullptr);
  std::string group_error;
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    EXPECT_TRUE(ctx.AddMetric("/a/b/c", true));
    EXPECT_TRUE(ctx.AddMetric("/a/b", std::monostate{}));  // no value at all is accepted
    group_error = ctx.AddMetric("/a/[g=v]/c", 1.0).error().Text();
  });
  EXPECT_EQ(group_error,
            "invalid namespace (some elements can't be used when adding metric): metric not "
            "usable for addition");
  ASSERT_EQ(metrics.size(), 2u);
  for (const auto& e : metrics[0]->Namespace_) EXPECT_FALSE(e.IsDynamic());
}

// The call's modifiers run first and the registered ones after them, so for a matching metric a
// registered unit replaces the one passed to AddMetric.
TEST_F(CollectContextTest, AlwaysApplyRunsLastUntilDismissed) {
  Start(DefineInterfaceBytes);
  std::string refused;
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    auto kb = ctx.AlwaysApply("/plugin/*/bytes", {plugin::MetricUnit("kB")});
    ASSERT_TRUE(kb);
    auto eth0 = ctx.AlwaysApply("/plugin/[interface=eth0]/bytes", {plugin::MetricTag("nic", "0")});
    ASSERT_TRUE(eth0);
    // A bare group is not accepted in a selector, even with an empty modifier list; "*" or
    // "[interface=eth0]" expresses the same position.
    refused = ctx.AlwaysApply("/plugin/[interface]/bytes", {}).error().Text();
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0, {plugin::MetricUnit("B")}));  // kB, tag
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth1/bytes", 1.0));                             // kB
    (*kb)->Dismiss();
    // Dismissing one registration leaves the other in force: the unit is now the caller's "MB",
    // while the eth0 tag is still added.
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0, {plugin::MetricUnit("MB")}));  // MB, tag
    ctx.DismissAllModifiers();
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0));  // B, from the definition
  });
  EXPECT_THAT(refused,
              StartsWith("can't apply modifiers: can't add rule (/plugin/[interface]/bytes)"));
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[0]->Unit_, "kB");
  ASSERT_TRUE(metrics[0]->Tags_);
  EXPECT_EQ(*metrics[0]->Tags_.get(), (plugin::TagMap{{"nic", "0"}}));
  EXPECT_EQ(metrics[1]->Unit_, "kB");
  // eth1 matched only the unit registration, so it has no tag table at all rather than an empty
  // one.
  EXPECT_FALSE(metrics[1]->Tags_);
  EXPECT_EQ(metrics[2]->Unit_, "MB");
  EXPECT_TRUE(metrics[2]->Tags_);
  EXPECT_EQ(metrics[3]->Unit_, "B");
  EXPECT_FALSE(metrics[3]->Tags_);

  // Registrations last one request.
  auto next = Collect(
      [](plugin::CollectContext& ctx) { EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", 1.0)); });
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]->Unit_, "B");
}

// Both metrics are defined and just "/a/b" is selected, so the silent drop comes from the task's
// filters and not from the definitions.
TEST_F(CollectContextTest, FilterMissesAreDroppedSilently) {
  Start(
      [](plugin::CollectorDefinition& def) -> Result<void> {
        def.DefineMetric("/a/b", "", false, "");
        def.DefineMetric("/a/c", "", false, "");
        return {};
      },
      {"/a/b"});
  auto metrics = Collect([](plugin::CollectContext& ctx) {
    EXPECT_TRUE(ctx.AddMetric("/a/b", 1.0));
    EXPECT_TRUE(ctx.AddMetric("/a/c", 1.0));
    EXPECT_TRUE(ctx.ShouldProcess("/a/b"));
    EXPECT_FALSE(ctx.ShouldProcess("/a/c"));
    // A wildcard asks whether something under it could be wanted, and "/a/b" is enough for a yes.
    EXPECT_TRUE(ctx.ShouldProcess("/a/*"));
    EXPECT_FALSE(ctx.ShouldProcess("/x/y"));
  });
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(NamespaceText(metrics[0]->Namespace_), "/a/b");
  // The caller gets no error for "/a/c"; the log line is the trace that it was dropped.
  EXPECT_TRUE(sink_->Contains("couldn't match metrics with plugin filters"));
}

// The selector "/docker/cpu" is stored as "/tol/docker/cpu", added names are checked with the
// prefix as well, and the records handed out lose that first element again.
TEST_F(CollectContextTest, GlobalPrefixIsCheckedAndLeftOutOfTheOutput) {
  Start(
      [](plugin::CollectorDefinition& def) -> Result<void> {
        // A refused prefix is returned at once, so no metric is defined without it.
        if (auto set = def.SetGlobalMetricPrefix("tol", true); !set) return set;
        def.DefineMetric("/docker/cpu", "%", true, "");
        def.DefineMetric("/docker/mem", "B", true, "");
        return {};
      },
      {"/docker/cpu"});
  std::vector<std::string> requested;
  auto metrics = Collect([&](plugin::CollectContext& ctx) {
    requested = ctx.RequestedMetrics();
    EXPECT_TRUE(ctx.AddMetric("/docker/cpu", 1.0));
    EXPECT_TRUE(ctx.AddMetric("/docker/mem", 1.0));  // filtered out
    EXPECT_TRUE(ctx.ShouldProcess("/docker/cpu"));
    EXPECT_FALSE(ctx.ShouldProcess("/docker/mem"));
    // Plugin code names metrics without the prefix; a text that already carries it matches no
    // filter.
    EXPECT_FALSE(ctx.ShouldProcess("/tol/docker/cpu"));
  });
  // Both listings show prefixed names, unlike the delivered metrics. The defaults include
  // "/tol/docker/mem" too, since they come from the definitions and not from the task's selectors.
  EXPECT_THAT(requested, ElementsAre("/tol/docker/cpu"));
  EXPECT_THAT(manager_->ListDefaultMetrics(), ElementsAre("/tol/docker/cpu", "/tol/docker/mem"));
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(NamespaceText(metrics[0]->Namespace_), "/docker/cpu");
  EXPECT_EQ(metrics[0]->Unit_, "%");
}

TEST_F(CollectContextTest, RequestedMetricsAndShouldProcessWithoutDefinitions) {
  Start(nullptr, {"|plugin|b", "|plugin|a", "/plugin/cpu/*"});
  auto metrics = Collect([](plugin::CollectContext& ctx) {
    // Selectors written with "|" come back in the "/" form and in sorted order, not in the order
    // they were given.
    EXPECT_THAT(ctx.RequestedMetrics(), ElementsAre("/plugin/a", "/plugin/b", "/plugin/cpu/*"));
    EXPECT_TRUE(ctx.ShouldProcess("/plugin/cpu"));
    EXPECT_FALSE(ctx.ShouldProcess("/plugin/mem"));
    EXPECT_FALSE(ctx.ShouldProcess("/plugin/[g]/x"));
  });
  EXPECT_THAT(metrics, IsEmpty());
  EXPECT_TRUE(sink_->Contains("Should NOT process metric"));
}

// Eight threads add 200 metrics each while registrations come and go, which exercises the
// context's locking together with its modifiers.
TEST_F(CollectContextTest, MetricsAddedFromManyThreadsArriveOnce) {
  Start(nullptr);
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  auto metrics = Collect([](plugin::CollectContext& ctx) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The context is captured by reference but t by value, because the loop variable changes
      // while the threads run.
      threads.emplace_back([&ctx, t] {
        std::shared_ptr<plugin::Dismisser> d;
        // Four of the threads hold a registration of their own on the same selector, so a metric
        // from one thread may be tagged by another's.
        if (t % 2 == 0) d = *ctx.AlwaysApply("/t/*", {plugin::MetricTag("seen", "yes")});
        for (int i = 0; i < kEach; ++i) {
          // Own dismissals happen at i = 50 and thread 1 dismisses everything at i = 100. The
          // threads are not in step, so a Dismiss can also reach a registration that is already
          // gone.
          if (d && i == kEach / 4) d->Dismiss();
          if (t == 1 && i == kEach / 2) ctx.DismissAllModifiers();
          EXPECT_TRUE(
              ctx.AddMetric("/t/" + std::to_string(t) + "_" + std::to_string(i), int64_t{i}));
          if (i == kEach / 2) ctx.AddWarning("half way");
        }
      });
    }
    // The threads must finish inside the body: the context serves the running request, and an add
    // after its end is refused as canceled.
    for (auto& th : threads) th.join();
  });
  std::set<std::string> names;
  for (const auto& m : metrics) names.insert(NamespaceText(m->Namespace_));
  // Names are unique by thread and index, such as "/t/3_17", so one lost metric would leave fewer
  // than 8 * 200 = 1600.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
