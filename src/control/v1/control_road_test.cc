// The road of a version-1 task through plugin control v1, against the real plugin programs of
// testing/plugins: catalog queries, dependency validation, subscription of the task's plugins,
// collect, process and publish, the errors of each step, and the task following plugin loads and
// unloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "control/v1/control.h"
#include "control/v1/plugin_manager.h"
#include "control/v1/subscription_groups.h"
#include "core/control_event/control_event.h"
#include "pkg/semverutil/semverutil.h"
#include "testing/controlv1/control_fixture.h"
#include "testing/support/event_recorder.h"

namespace zelk::control::v1 {
namespace {

using namespace ::zelk::testing::controlv1;  // NOLINT
using core::metric::Namespace;
using core::plugin::PluginType;
using ::zelk::testing::plugins::FilePublisherPath;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::plugins::MockStreamCollectorPath;
using ::zelk::testing::plugins::PassthroughProcessorPath;

// Builds a namespace of static elements only: {"zelk", "mock", "foo"} prints as "/zelk/mock/foo".
Namespace Ns(std::initializer_list<std::string_view> elements) {
  return Namespace().AddStaticElements(elements);
}

std::vector<std::string> Keys(const Result<CatalogedMetrics>& found) {
  std::vector<std::string> out;
  if (!found) return {found.error().Text()};
  for (const auto& m : *found) out.push_back(m->Namespace().String() + "@" + m->Version().String());
  return out;
}

std::vector<std::string> KeysOf(const core::SubscribedPlugins& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(key(*p));
  return out;
}

// PluginsOf is called on the concrete type, so the interface is cast down. A cast of a reference
// throws std::bad_cast when the type does not fit, so no null has to be checked.
subscriptionGroups& Groups(ControlFixture& f) {
  return dynamic_cast<subscriptionGroups&>(f.control->SubscriptionGroups());
}

TEST(ControlQueriesTest, TheMockCollectorsMetricTypes) {
  ControlFixture f;
  EXPECT_TRUE(f.control->MetricCatalog()->empty());
  EXPECT_TRUE(f.control->AvailablePlugins().empty());
  ASSERT_TRUE(f.LoadProgram("mock-1", MockCollectorPath(), MockEnv("{}")));

  // The wildcard query lists in sorted order, where "*" comes before "bar". The query with
  // alternatives below follows the order they are written in, so foo comes before bar.
  EXPECT_EQ(Keys(f.control->GetMetrics(Ns({"zelk", "mock", "*"}), {})),
            (std::vector<std::string>{"/zelk/mock/*/baz@1.0.0", "/zelk/mock/bar@1.0.0",
                                      "/zelk/mock/foo@1.0.0"}));
  EXPECT_EQ(Keys(f.control->GetMetrics(Ns({"zelk", "mock", "(foo;bar)"}), {})),
            (std::vector<std::string>{"/zelk/mock/foo@1.0.0", "/zelk/mock/bar@1.0.0"}));
  auto host = f.control->GetMetric(Ns({"zelk", "mock", "host1", "baz"}), {});
  ASSERT_TRUE(host) << host.error().Text();
  // Index 2 is the third element, after "zelk" and "mock". The queried "host1" becomes the value
  // of the dynamic element, while its name "host" is kept.
  EXPECT_EQ((*host)->Namespace()[2].Value, "host1");
  EXPECT_EQ((*host)->Namespace()[2].Name, "host");
  // The catalog keeps the dynamic element as it was advertised.
  EXPECT_EQ(Keys(f.control->FetchMetrics(Ns({"zelk", "mock"}), {})),
            (std::vector<std::string>{"/zelk/mock/*/baz@1.0.0", "/zelk/mock/bar@1.0.0",
                                      "/zelk/mock/foo@1.0.0"}));
  EXPECT_FALSE(f.control->MetricExists(Ns({"zelk", "nope"}), {}));
  EXPECT_TRUE(f.control->MetricExists(Ns({"zelk", "mock", "foo"}), {}));

  // The same program reports version 2 through its environment, so the catalog holds the three
  // metric types twice, once per version.
  ASSERT_TRUE(f.LoadProgram("mock-2", MockCollectorPath(), MockEnv(R"({"version":2})")));
  EXPECT_EQ(f.control->PluginCatalog().size(), 2u);
  // AnyNewerVersion lies below zero and so asks for the newest: three entries, all 2.0.0. The zero
  // version {} is another question and gives all six.
  const auto newest = pkg::semverutil::AnyNewerVersion();
  EXPECT_EQ(Keys(f.control->FetchMetrics(Ns({"zelk", "mock"}), newest)),
            (std::vector<std::string>{"/zelk/mock/*/baz@2.0.0", "/zelk/mock/bar@2.0.0",
                                      "/zelk/mock/foo@2.0.0"}));
  EXPECT_EQ(Keys(f.control->FetchMetrics(Ns({"zelk", "mock"}), V("1.0.0"))),
            (std::vector<std::string>{"/zelk/mock/*/baz@1.0.0", "/zelk/mock/bar@1.0.0",
                                      "/zelk/mock/foo@1.0.0"}));
  EXPECT_EQ(f.control->FetchMetrics(Ns({"zelk", "mock"}), {})->size(), 6u);
  // A version nobody loaded gives an empty list and not an error, as the namespace itself is
  // known.
  EXPECT_TRUE(f.control->FetchMetrics(Ns({"zelk", "mock"}), V("3.0.0"))->empty());
  EXPECT_EQ(f.control->MetricCatalog()->size(), 6u);
  EXPECT_EQ(Keys(f.control->GetMetricVersions(Ns({"zelk", "mock", "foo"}))),
            (std::vector<std::string>{"/zelk/mock/foo@1.0.0", "/zelk/mock/foo@2.0.0"}));
  EXPECT_EQ(f.control->GetPlugins(Ns({"zelk", "mock", "foo"}))->size(), 2u);
}

// Collector, passthrough processor and file publisher: validated, subscribed, and a metric
// collected, processed and published with the configuration and tags each layer gives it.
TEST(ControlRoadTest, CollectProcessPublish) {
  ControlFixture f([](core::control::Config& c) {
    // Both tags are set for everything under "/zelk". The collect below gives its own "env" and
    // leaves "site" alone, which shows the override and the fallback in one metric.
    c.Tags["/zelk"] = {{"env", "control"}, {"site", "control"}};
    auto node = core::cdata::ConfigDataNode::New();
    node->AddItem("shared", core::ctypes::ConfigValueStr{"plugins"});
    node->AddItem("only-plugins", core::ctypes::ConfigValueStr{"plugins"});
    // The empty version makes these items hold for every version of mock-file. "shared" is set
    // again by the task, "only-plugins" is not.
    c.Plugins()->mergePluginConfigDataNode(PluginType::kPublisher, "mock-file", {}, *node);
  });
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.LoadProgram("passthrough", PassthroughProcessorPath(), ProcessorEnv("{}")));
  ASSERT_TRUE(f.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));

  const std::string out = f.dir.File("published.jsonl");
  auto processor = Processor("passthrough", V("1.0.0"), R"({"add_tag":"p=1"})");
  // The output path and the expected task id travel in the publisher's configuration; the program
  // writes what it received to that file, which is read back below.
  auto publisher = Publisher("mock-file", V("1.0.0"),
                             R"({"file":")" + out + R"(","task-id":"task-1","shared":"task"})");
  const auto requested = Requested({"/zelk/mock/foo"});
  const core::SubscribedPlugins nodes = {processor, publisher};

  // Comparing the texts with an empty list, and not just asking whether there are errors, makes a
  // failure print them.
  EXPECT_EQ(Texts(f.control->ValidateDeps(requested, nodes, EmptyTree(), {})),
            std::vector<std::string>{});
  ASSERT_EQ(Texts(f.control->SubscribeDeps("task-1", requested, nodes, EmptyTree())),
            std::vector<std::string>{});
  EXPECT_EQ(f.Instances("collector/mock/1.0.0"), 1);
  EXPECT_EQ(f.Instances("processor/passthrough/1.0.0"), 1);
  EXPECT_EQ(f.Instances("publisher/mock-file/1.0.0"), 1);
  // The group lists the collector first, though only the processor and publisher were passed in:
  // it is derived from the requested metric.
  EXPECT_EQ(KeysOf(Groups(f).PluginsOf("task-1")),
            (std::vector<std::string>{"collector/mock/1.0.0", "processor/passthrough/1.0.0",
                                      "publisher/mock-file/1.0.0"}));

  // The workflow tags belong to this one call. For "env" they win over the configured "control",
  // while "site" has no rival and stays.
  auto collected = f.control->CollectMetrics("task-1", {{"/zelk", {{"env", "workflow"}}}});
  // The text after << is evaluated only when the assertion fails, so index 0 is never read from an
  // empty list.
  ASSERT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
  ASSERT_EQ(collected.metrics.size(), 1u);
  EXPECT_EQ(collected.metrics[0]->Namespace().String(), "/zelk/mock/foo");
  auto tags = collected.metrics[0]->Tags();
  EXPECT_EQ(tags["env"], "workflow");
  EXPECT_EQ(tags["site"], "control");

  // Control does not chain the steps itself: the caller hands the metrics of one step to the next,
  // together with the task's configuration for that plugin.
  auto processed = f.control->ProcessMetrics(collected.metrics, processor->Config()->TableCopy(),
                                             "task-1", "passthrough", V("1.0.0"));
  ASSERT_TRUE(processed.errors.empty()) << Texts(processed.errors)[0];
  ASSERT_EQ(processed.metrics.size(), 1u);
  EXPECT_EQ(processed.metrics[0]->Tags()["p"], "1");

  auto published = f.control->PublishMetrics(processed.metrics, publisher->Config()->TableCopy(),
                                             "task-1", "mock-file", V("1.0.0"));
  ASSERT_TRUE(published.empty()) << published[0].Text();
  auto lines = PublishedLines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["task_id"], "task-1");
  // The configuration the program received is a merge: "shared" has the task's value over
  // "plugins", and "only-plugins" arrives although the task never named it.
  EXPECT_EQ(lines[0]["config"]["shared"], "task");
  EXPECT_EQ(lines[0]["config"]["only-plugins"], "plugins");
  ASSERT_EQ(lines[0]["metrics"].size(), 1u);
  const auto& m = lines[0]["metrics"][0];
  EXPECT_EQ(m["namespace"], "/zelk/mock/foo");
  EXPECT_EQ(m["tags"]["p"], "1");
  EXPECT_EQ(m["tags"]["env"], "workflow");
  EXPECT_EQ(m["tags"]["site"], "control");

  // Detaching unsubscribes every plugin; a second detach finds nothing.
  EXPECT_TRUE(f.control->DetachPlugins("task-1").empty());
  EXPECT_EQ(Texts(f.control->DetachPlugins("task-1")),
            std::vector<std::string>{"subscription does not exist"});
  // Collecting needs the task's group, so after the detach it fails even though the plugins are
  // still loaded.
  EXPECT_EQ(Texts(f.control->CollectMetrics("task-1", {}).errors),
            std::vector<std::string>{"subscription does not exist"});
  // No private copy of a checked plugin file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("zelk-run-")) << e.path();
  }
}

TEST(ControlRoadTest, ValidationAndSubscriptionErrors) {
  ControlFixture f([](core::control::Config& c) {
    auto node = core::cdata::ConfigDataNode::New();
    // This count is for the plugin as a whole; further down the task's tree sets 3 for bar only.
    node->AddItem("count", core::ctypes::ConfigValueInt{2});
    c.Plugins()->mergePluginConfigDataNode(PluginType::kCollector, "mock", {}, *node);
  });
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  // The policy sits at the root, so it applies to the processor as such and not to one metric.
  ASSERT_TRUE(
      f.LoadProgram("passthrough", PassthroughProcessorPath(),
                    ProcessorEnv(R"({"policy":[{"ns":[""],"key":"needed","required":true}]})")));

  // An unloaded publisher ends the validation.
  auto errs = f.control->ValidateDeps(Requested({"/zelk/mock/foo"}),
                                      {Publisher("nope", V("1.0.0"))}, EmptyTree(), {});
  ASSERT_FALSE(errs.empty());
  // back() is the publisher's error because nothing is checked after it. Unwrap gives the error
  // without its fields, which are checked on their own below.
  EXPECT_EQ(errs.back()->Unwrap().Text(),
            "Plugin not found: type(publisher) name(nope) version(1.0.0)");
  EXPECT_EQ(pkg::value::Sprint(errs.back()->Fields().at("type")), "publisher");

  // A processor whose root policy requires a key nobody sets.
  errs = f.control->ValidateDeps({}, {Processor("passthrough", V("1.0.0"))}, EmptyTree(), {});
  // No metric is requested here, so the one error can only come from the processor's
  // configuration.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(),
            "required key missing (needed), details: map[name:passthrough version:1.0.0]");

  // A requested metric nothing serves: no group is made.
  errs = f.control->SubscribeDeps("task-1", Requested({"/zelk/none"}), {}, EmptyTree());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(), "Metric not found: /zelk/none (version: 0.0.0)");
  EXPECT_TRUE(f.sink->Contains("error matching requested namespace with metric catalog"));
  // Detaching serves as a probe: it could not give this error if the failed subscription had left
  // a group for the task.
  EXPECT_EQ(Texts(f.control->DetachPlugins("task-1")),
            std::vector<std::string>{"subscription does not exist"});

  // The checks run over the collectors that serve the metrics.
  std::vector<std::string> seen;
  // The check records which collectors it was given and then always refuses, so the test sees both
  // its input and that its error is passed on.
  core::SubscribedPluginAssert check = [&](const core::SubscribedPlugins& collectors) {
    seen = KeysOf(collectors);
    return core::serror::New(Error("no schedule fits"));
  };
  errs = f.control->Validate(Requested({"/zelk/mock/foo", "/zelk/mock/bar"}), {}, EmptyTree(),
                             {check});
  EXPECT_EQ(Texts(errs), std::vector<std::string>{"no schedule fits"});
  // Two metrics were requested but one plugin serves both, so it is handed to the check once and
  // not per metric.
  EXPECT_EQ(seen, std::vector<std::string>{"collector/mock/1.0.0"});

  // The plugin's configuration reaches the metric; the task's value wins over it.
  core::cdata::ConfigDataTree tree;
  // The value is placed at the full namespace of bar, so foo does not see it and falls back to the
  // plugin's count of 2.
  ASSERT_TRUE(tree.Add({"zelk", "mock", "bar"}, Node(R"({"count":3})")));
  // The mock answers with "count" metrics: 3 from the task for bar, 2 from the plugin's
  // configuration for foo. (Each task asks for other metrics: the pool's result cache is shared.)
  auto count_of = [&](const std::string& task, const std::string& ns) {
    auto collected = f.control->CollectMetrics(task, {});
    EXPECT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
    std::multiset<std::string> got;
    for (const auto& m : collected.metrics) got.insert(m->Namespace().String());
    return got.count(ns);
  };
  // The tree is moved into a constant that both subscriptions share; the local one must not be
  // used after this.
  const auto shared_tree = std::make_shared<const core::cdata::ConfigDataTree>(std::move(tree));
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-2", Requested({"/zelk/mock/bar"}), {}, shared_tree).empty());
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-3", Requested({"/zelk/mock/foo"}), {}, shared_tree).empty());
  EXPECT_EQ(count_of("task-2", "/zelk/mock/bar"), 3u);
  EXPECT_EQ(count_of("task-3", "/zelk/mock/foo"), 2u);

  // The id alone decides: task-2 has a group, so it is refused even though it asks for another
  // metric this time.
  EXPECT_EQ(
      Texts(f.control->SubscribeDeps("task-2", Requested({"/zelk/mock/foo"}), {}, EmptyTree())),
      std::vector<std::string>{"subscription already exists"});
}

TEST(ControlRoadTest, DebugLinesMaskSecretConfiguration) {
  ControlFixture f;
  // The configuration is described in debug lines, which the usual level would drop. The default
  // logger is shared by the whole process, so the level is set back after the collect.
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  core::cdata::ConfigDataTree tree;
  // The node at "/zelk/mock" also covers foo below it. Both secret values start with "s3cret", so
  // one search finds either; "user" is there to show that ordinary items stay readable.
  ASSERT_TRUE(tree.Add({"zelk", "mock"}, Node(R"({"password":"s3cret-1","user":"ann"})")));
  ASSERT_TRUE(
      f.control
          ->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}),
                          {Publisher("mock-file", V("1.0.0"),
                                     R"({"file":"/dev/null","api_token":"s3cret-2"})")},
                          std::make_shared<const core::cdata::ConfigDataTree>(std::move(tree)))
          .empty());
  ASSERT_TRUE(f.control->CollectMetrics("task-1", {}).errors.empty());
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);

  // Guards the checks inside the loop: if the line describing the metric were never logged, they
  // would be skipped and the test would pass without them.
  bool described = false;
  for (const auto& r : f.sink->Records()) {
    // Message and fields are joined into one text, so a secret is found wherever a record carries
    // it.
    std::string text = r.message;
    for (const auto& [k, v] : r.fields) text += " " + k + "=" + pkg::value::Sprint(v);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    if (r.message.starts_with("Will request collecting metric: ")) {
      described = true;
      EXPECT_NE(text.find(R"("password":"<redacted>")"), std::string::npos) << text;
      EXPECT_NE(text.find(R"("user":"ann")"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(described);
  // The collector's configuration is printed as JSON, the subscriptions as a map, hence the form
  // without quotes. at(0) throws if the line was not logged, which also fails the test.
  EXPECT_NE(pkg::value::Sprint(f.sink->WithMessage("subscriptions").at(0).fields.at("subs"))
                .find("api_token:<redacted>"),
            std::string::npos);
}

TEST(ControlRoadTest, OneFailingCollectorFailsTheCollect) {
  ControlFixture f;
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  // The same program takes another name, serves its own metric and fails with "boom", so the task
  // has one collector that works and one that does not.
  ASSERT_TRUE(
      f.LoadProgram("other", MockCollectorPath(),
                    MockEnv(R"({"name":"other","metrics":["/zelk/other/x"],"fail":"boom"})")));
  ASSERT_TRUE(
      f.control
          ->SubscribeDeps("task-1", Requested({"/zelk/mock/foo", "/zelk/other/x"}), {}, EmptyTree())
          .empty());
  auto collected = f.control->CollectMetrics("task-1", {});
  // Collecting is all or nothing: mock does answer, but its metrics are dropped because other
  // failed.
  EXPECT_TRUE(collected.metrics.empty());
  ASSERT_EQ(collected.errors.size(), 1u);
  // The plugin's own error is wrapped with its key, which tells which of the task's collectors
  // failed.
  EXPECT_TRUE(collected.errors[0].Text().starts_with("in: 'collector/other/1.0.0', err: '"))
      << collected.errors[0].Text();
  EXPECT_NE(collected.errors[0].Text().find("boom"), std::string::npos);
}

// Two collectors of one task each answer; every metric carries the standard and the workflow tags
// of its own collect. The result cache keeps what the plugins gave: a later collect within its time
// to live answers from it without the tags an earlier collect added.
TEST(ControlRoadTest, CollectorsOfOneTaskAreTaggedPerCollect) {
  ControlFixture f([](core::control::Config& c) {
    // One minute is far longer than both collects take, so the second one is answered from the
    // cache and not by the plugins.
    c.CacheExpiration = std::chrono::minutes(1);
    c.Tags["/zelk"] = {{"site", "control"}};
  });
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv(R"({"count":3})")));
  ASSERT_TRUE(f.LoadProgram("other", MockCollectorPath(),
                            MockEnv(R"({"name":"other","metrics":["/zelk/other/x"],"count":2})")));
  ASSERT_TRUE(
      f.control
          ->SubscribeDeps("task-1", Requested({"/zelk/mock/foo", "/zelk/other/x"}), {}, EmptyTree())
          .empty());
  // Each run uses its own name as the tag key. Had the first run tagged the cached metrics
  // themselves, "first" would turn up again in the second.
  for (const std::string run : {"first", "second"}) {
    SCOPED_TRACE(run);
    auto collected = f.control->CollectMetrics("task-1", {{"/zelk", {{run, "yes"}}}});
    ASSERT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
    std::multiset<std::string> plugins;
    for (const auto& m : collected.metrics) {
      auto tags = m->Tags();
      plugins.insert(tags["collector_plugin"]);
      EXPECT_EQ(tags["site"], "control");
      EXPECT_EQ(tags[run], "yes");
      // count is used because operator[] would add the missing key to the map and so could not
      // show its absence.
      EXPECT_EQ(tags.count(run == "first" ? "second" : "first"), 0u) << m->Namespace().String();
    }
    // The mock answers a namespace without dynamic elements: the cache keeps one metric of each,
    // which is what the second collect gets.
    const std::multiset<std::string> want =
        run == "first" ? std::multiset<std::string>{"mock", "mock", "mock", "other", "other"}
                       : std::multiset<std::string>{"mock", "other"};
    EXPECT_EQ(plugins, want);
  }
}

TEST(ControlRoadTest, StreamingCollectorsStream) {
  ControlFixture f;
  // The interval sets the pace, and fail_after makes the stream end by itself. Without that end
  // the loops below that receive until the queue closes would not finish.
  ASSERT_TRUE(f.LoadProgram("stream", MockStreamCollectorPath(),
                            StreamEnv(R"({"interval":"50ms","fail_after":4})")));
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/stream/foo"}), {}, EmptyTree())
          .empty());
  // A buffer of one metric: every streamed metric is handed on at once.
  auto stream = f.control->StreamMetrics("task-1", {{"/zelk", {{"via", "workflow"}}}},
                                         std::chrono::milliseconds(50), 1);
  ASSERT_TRUE(stream.setup_errors.empty()) << Texts(stream.setup_errors)[0];
  // The first batch is taken before the draining starts, as that loop throws its metrics away.
  auto batch = stream.metrics.Recv();
  ASSERT_TRUE(batch);
  ASSERT_FALSE(batch->empty());
  EXPECT_EQ((*batch)[0]->Tags()["via"], "workflow");
  // Both queues close once the plugin's stream ends; its errors name the plugin.
  while (stream.metrics.Recv()) {
  }
  // Received only after the metric queue has ended. An error is not required here, but each one
  // that arrives must start with the plugin's key.
  while (auto err = stream.errors.Recv()) {
    EXPECT_TRUE(err->Text().starts_with("in: 'streaming-collector/mock-streaming/1.0.0', err: '"))
        << err->Text();
  }
  // A Recv without a value ended each loop; these checks confirm that closing was the reason.
  EXPECT_TRUE(stream.metrics.IsClosed());
  EXPECT_TRUE(stream.errors.IsClosed());

  // A task whose metrics come from two plugin keys opens no stream.
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.control
                  ->SubscribeDeps("task-2", Requested({"/zelk/mock/stream/foo", "/zelk/mock/foo"}),
                                  {}, EmptyTree())
                  .empty());
  // Subscribing both plugins is allowed. The limit is applied when the stream is opened, and it
  // comes back as a setup error before any metric flows.
  auto two = f.control->StreamMetrics("task-2", {}, std::chrono::seconds(1), 100);
  EXPECT_EQ(Texts(two.setup_errors),
            std::vector<std::string>{"Only 1 streaming collecting plugin per task"});
}

// A task that asked for no fixed version follows the newest loaded version, and the instance it
// leaves behind stops; a task that asked for a fixed version stays.
TEST(ControlGroupsTest, TheTaskMovesToANewerVersion) {
  ControlFixture f;
  // Debug records are kept for the whole test, since the reason for a stop is searched in them
  // further down.
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  auto recorder = std::make_shared<::zelk::testing::support::EventRecorder>();
  ASSERT_TRUE(f.control->RegisterEventHandler("recorder", recorder));
  // Looks through the fields and not the message: any record whose reason is "unsubscription
  // event" shows that the old instance stopped because its task had left.
  auto stopped_for_unsubscription = [&] {
    for (const auto& r : f.sink->Records()) {
      auto it = r.fields.find("reason");
      if (it != r.fields.end() && pkg::value::Sprint(it->second) == "unsubscription event") {
        return true;
      }
    }
    return false;
  };
  auto plugins_of = [&](const std::string& task) { return KeysOf(Groups(f).PluginsOf(task)); };

  ASSERT_TRUE(f.LoadProgram("mock-1", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree()).empty());
  ASSERT_EQ(f.Instances("collector/mock/1.0.0"), 1);

  // Loading only starts the move. The groups follow it in the background, so the new plugin list,
  // the new instance and the end of the old one are each waited for.
  ASSERT_TRUE(f.LoadProgram("mock-2", MockCollectorPath(), MockEnv(R"({"version":2})")));
  ASSERT_TRUE(Eventually(
      [&] { return plugins_of("task-1") == std::vector<std::string>{"collector/mock/2.0.0"}; }));
  EXPECT_TRUE(Eventually([&] { return f.Instances("collector/mock/2.0.0") == 1; }));
  // The event marks the task leaving 1.0.0. The old instance stops only after that, hence the
  // further wait for its count to reach 0.
  EXPECT_TRUE(recorder->WaitFor(core::control_event::PluginUnsubscriptionEvent::kNamespace, 1));
  EXPECT_TRUE(Eventually([&] { return f.Instances("collector/mock/1.0.0") == 0; }));
  EXPECT_TRUE(Eventually(stopped_for_unsubscription));
  auto collected = f.control->CollectMetrics("task-1", {});
  ASSERT_TRUE(collected.errors.empty()) << Texts(collected.errors)[0];
  ASSERT_EQ(collected.metrics.size(), 1u);
  // The metric's version is that of the plugin that answered, so this shows that the collect
  // really goes to the new instance.
  EXPECT_EQ(collected.metrics[0]->Version().String(), "2.0.0");

  // No instance of 1.0.0 is left at this point; the fixed version brings one up again even though
  // 2.0.0 is loaded.
  ASSERT_TRUE(
      f.control
          ->SubscribeDeps("task-fixed", Requested({"/zelk/mock/bar"}, V("1.0.0")), {}, EmptyTree())
          .empty());
  ASSERT_TRUE(f.LoadProgram("mock-3", MockCollectorPath(), MockEnv(R"({"version":3})")));
  // task-1 reaching 3.0.0 proves that the load has been acted on. Without this wait the check on
  // task-fixed could pass just because nothing had happened yet.
  ASSERT_TRUE(Eventually(
      [&] { return plugins_of("task-1") == std::vector<std::string>{"collector/mock/3.0.0"}; }));
  EXPECT_EQ(plugins_of("task-fixed"), std::vector<std::string>{"collector/mock/1.0.0"});
  EXPECT_EQ(f.Instances("collector/mock/1.0.0"), 1);
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
}

TEST(ControlGroupsTest, UnloadingWhatTasksNeed) {
  ControlFixture f;
  auto recorder = std::make_shared<::zelk::testing::support::EventRecorder>();
  ASSERT_TRUE(f.control->RegisterEventHandler("recorder", recorder));
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.LoadProgram("file", FilePublisherPath(), PublisherEnv("{}")));
  // The publisher is asked for in its newest version, which here resolves to the loaded 1.0.0.
  auto publisher = Publisher("mock-file", pkg::semverutil::AnyNewerVersion(),
                             R"({"file":")" + f.dir.File("out") + R"("})");
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {publisher}, EmptyTree())
          .empty());
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-2", Requested({"/zelk/mock/bar"}), {}, EmptyTree()).empty());

  // Both tasks get their only metric from this collector, so the unload is refused and names them;
  // the catalog keeps both plugins.
  auto refused = f.control->Unload("mock", PluginType::kCollector, V("1.0.0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Unwrap().Text(),
            "Plugin is used by running task. Stop the task to be able to unload the plugin: "
            "[task-1 task-2]");
  EXPECT_EQ(pkg::value::Sprint(refused.error()->Fields().at("impacted-tasks")), "[task-1 task-2]");
  EXPECT_EQ(pkg::value::Sprint(refused.error()->Fields().at("plugin-name")), "mock");
  EXPECT_EQ(f.control->PluginCatalog().size(), 2u);

  // The publisher is no task's only source of a metric: it goes, and the task drops it.
  auto gone = f.control->Unload("mock-file", PluginType::kPublisher, V("1.0.0"));
  ASSERT_TRUE(gone) << gone.error()->Error();
  EXPECT_EQ((*gone)->Name(), "mock-file");
  EXPECT_TRUE(recorder->WaitFor(core::control_event::UnloadPluginEvent::kNamespace, 1));
  // Unload returns before the groups have dealt with its event, so the shorter plugin list is
  // waited for. The collector stays because the task still needs it.
  EXPECT_TRUE(Eventually([&] {
    return KeysOf(Groups(f).PluginsOf("task-1")) ==
           std::vector<std::string>{"collector/mock/1.0.0"};
  }));
  EXPECT_EQ(recorder->Count(core::control_event::UnloadPluginEvent::kNamespace), 1);
  EXPECT_TRUE(Eventually([&] { return f.Instances("publisher/mock-file/1.0.0") == 0; }));

  // 7 is no value of the enum. It prints as "invalid", and the call ends as an ordinary "plugin
  // not found" with the three fields it searched by.
  auto unknown = f.control->Unload("mock", static_cast<PluginType>(7), V("1.0.0"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error()->Error(),
            "plugin not found, details: map[plugin-name:mock plugin-type:invalid "
            "plugin-version:1.0.0]");
}

TEST(ControlGroupsTest, AChangedPluginFileDoesNotStart) {
  ControlFixture f;
  // The environment is part of the launcher file, so writing the same name with another
  // environment changes the file's checksum although the plugin program is the same.
  const std::string path = f.Launcher("mock", MockCollectorPath(), MockEnv("{}"));
  ASSERT_TRUE(f.LoadFile(path));
  // Taken before the file is replaced: this is the sum the error has to name as the one of the
  // first load.
  const std::string loaded_sum = core::HexCheckSum(
      (*f.control->PluginManager().get("collector/mock/1.0.0"))->Details()->CheckSum);
  // Replaced on disk after the load.
  f.Launcher("mock", MockCollectorPath(), MockEnv(R"({"count":5})"));

  auto errs = f.control->SubscribeDeps("task-1", Requested({"/zelk/mock/foo"}), {}, EmptyTree());
  ASSERT_EQ(errs.size(), 1u);
  const std::string text = errs[0]->Error();
  // The message holds two sums. That of the changed file is not computed here, so only the text
  // before it and the end with the loaded sum are compared.
  EXPECT_TRUE(text.starts_with("Current plugin checksum (")) << text;
  EXPECT_TRUE(text.ends_with(") does not match checksum when plugin was first loaded (" +
                             loaded_sum + ")."))
      << text;
  EXPECT_EQ(f.Instances("collector/mock/1.0.0"), 0);
  // No group, and the task left nothing subscribed in the pool.
  EXPECT_EQ(Texts(f.control->DetachPlugins("task-1")),
            std::vector<std::string>{"subscription does not exist"});
  // The pool itself exists, but its count is back at 0: a subscription left behind would keep
  // counting for a task that has no group.
  auto [pool, err] = f.control->PluginRunner().AvailablePlugins()->getPool("collector/mock/1.0.0");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->SubscriptionCount(), 0);
}

// A processing pass goes past a group whose metrics are gone, and a plugin whose subscription
// failed is tried again by the next pass.
TEST(ControlGroupsTest, ProcessingRecordsFailuresAndTriesAgain) {
  ControlFixture f;
  ASSERT_TRUE(f.LoadProgram("mock", MockCollectorPath(), MockEnv("{}")));
  ASSERT_TRUE(f.LoadProgram("other", MockCollectorPath(),
                            MockEnv(R"({"name":"other","metrics":["/zelk/other/x"]})")));
  const std::string out = f.dir.File("out");
  // task-a depends on nothing but "other", so it is the group whose metrics will be gone. task-b
  // is the one that has to get through the same pass.
  ASSERT_TRUE(
      f.control->SubscribeDeps("task-a", Requested({"/zelk/other/x"}), {}, EmptyTree()).empty());
  // The missing publisher gives no error here, unlike in ValidateDeps, which refuses a plugin that
  // is not loaded.
  ASSERT_TRUE(
      f.control
          ->SubscribeDeps("task-b", Requested({"/zelk/mock/foo"}),
                          {Publisher("mock-file", V("1.0.0"), R"({"file":")" + out + R"("})")},
                          EmptyTree())
          .empty());
  // The publisher was not loaded: the task goes without it for now.
  EXPECT_EQ(KeysOf(Groups(f).PluginsOf("task-b")),
            std::vector<std::string>{"collector/mock/1.0.0"});

  // "other" leaves behind the groups' back, and the publisher is loaded without an event; its
  // file then changes before the next pass.
  ASSERT_TRUE(f.control->PluginManager().UnloadPlugin("other", PluginType::kCollector, V("1.0.0")));
  const std::string publisher = f.Launcher("file", FilePublisherPath(), PublisherEnv("{}"));
  auto rp = core::NewRequestedPlugin(publisher, "", std::nullopt, false);
  ASSERT_TRUE(rp);
  // The plugin manager is called directly, past Load, so no event makes the groups run a pass. The
  // next one happens only when the test calls Process.
  ASSERT_TRUE(f.control->PluginManager().PreloadAndKillPlugin(*rp->Details(), nullptr));
  // The new delay changes the launcher file, so its checksum no longer fits the one taken at the
  // load just above.
  f.Launcher("file", FilePublisherPath(), PublisherEnv(R"({"delay":"1ms"})"));

  // One pass over both groups returns the errors of both: task-a's metric has no source and
  // task-b's publisher cannot start.
  auto errs = Texts(f.control->SubscriptionGroups().Process());
  ASSERT_EQ(errs.size(), 2u);
  // Sorting frees the checks from the order in which the groups are visited; "Current" sorts
  // before "Metric".
  std::sort(errs.begin(), errs.end());
  EXPECT_TRUE(errs[0].starts_with("Current plugin checksum (")) << errs[0];
  EXPECT_EQ(errs[1], "Metric not found: /zelk/other/x (version: 0.0.0)");
  // The failure is also kept in the group, so a collect of task-a gives the error of the pass and
  // not an empty success.
  EXPECT_EQ(Texts(f.control->CollectMetrics("task-a", {}).errors),
            std::vector<std::string>{"Metric not found: /zelk/other/x (version: 0.0.0)"});
  EXPECT_EQ(KeysOf(Groups(f).PluginsOf("task-b")),
            std::vector<std::string>{"collector/mock/1.0.0"});
  // The publisher is loaded by now, but the failed subscription neither entered it in the group
  // nor left an instance running.
  EXPECT_EQ(f.Instances("publisher/mock-file/1.0.0"), 0);

  // The file as it was loaded: the next pass subscribes the publisher.
  f.Launcher("file", FilePublisherPath(), PublisherEnv("{}"));
  errs = Texts(f.control->SubscriptionGroups().Process());
  // Only task-a's error is left. Its metric still has no source, so it is reported again by each
  // pass, while task-b now goes through.
  EXPECT_EQ(errs, std::vector<std::string>{"Metric not found: /zelk/other/x (version: 0.0.0)"});
  EXPECT_EQ(KeysOf(Groups(f).PluginsOf("task-b")),
            (std::vector<std::string>{"collector/mock/1.0.0", "publisher/mock-file/1.0.0"}));
  EXPECT_EQ(f.Instances("publisher/mock-file/1.0.0"), 1);
  // The earlier publisher failure does not stick to task-b: after a good pass its collect is free
  // of errors.
  EXPECT_TRUE(f.control->CollectMetrics("task-b", {}).errors.empty());
}

}  // namespace
}  // namespace zelk::control::v1
