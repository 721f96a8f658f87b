// The module over plugin instances of the test (testing/controlv2): loads, task operations,
// events, listing, monitor and stop.
#include "control/v2/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "control/v2/details_response.h"
#include "control/v2/metric/metric.h"
#include "core/events/error/messages.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/sync/select.h"
#include "testing/controlv2/fake_plugin.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::control::v2 {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using std::chrono::seconds;
using testing::controlv2::FakePlugin;

// Makes FakePlugins and remembers the bases it was given.
class FakeFactory final : public plugin::management::PluginFactory {
 public:
  // Runs on each new plugin before the control receives it, so callbacks are in place for the
  // first call. It is read at every Create: replacing it between two loads changes only the
  // instances made later.
  std::function<void(FakePlugin&)> setup;
  std::shared_ptr<plugin::management::Plugin> Create(
      const plugin::data::PluginBase& base) override {
    auto d = base.PluginDetails();
    // A URI wins over the in-process mark, and a base without details counts as local. The kind
    // ends up in the plugin's key, as in "collector/mock/embedded/1.0.0".
    const auto kind = d && d->Uri         ? RuntimeKind::kRemote
                      : d && d->InProcess ? RuntimeKind::kEmbedded
                                          : RuntimeKind::kLocal;
    auto p = std::make_shared<FakePlugin>(base.Name(), base.Type(), base.Version().String(), kind);
    p->Base() = base;
    if (setup) setup(*p);
    // Guards only the list; setup has already run without the lock. The tests read the list
    // without it, after the loads that fill it have returned.
    std::lock_guard lock(mu);
    made.push_back(p);
    return p;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<FakePlugin>> made;
};

// Sets up a control whose instances are fakes, so no process starts. Tests that need another
// configuration replace control_ and keep the same factory; those that watch events also bind the
// new control to the same topics_.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
    // The plugin folder lies one level below the temporary folder. A file placed in it makes a
    // plugin local, and a binary name such as "../x" leads out of it to a path the tests can
    // predict.
    cfg->PluginPath = dir_.path() + "/bin";
    std::filesystem::create_directories(cfg->PluginPath);
    cfg->PluginUploadPath = dir_.path() + "/uploaded";
    cfg->TempDirPath = dir_.path();
    // An hour keeps timed health checks out of every test. Passes run only where a test calls
    // OnMonitor itself.
    cfg->PluginsHealthCheckFrequency = std::chrono::hours(1);
    config_ = cfg;
    Options o;
    o.plugin_factory = factory_;
    // The set is looked up at each load, not copied, so a test can fill compiled_in_ after the
    // control was made.
    o.compiled_in = [this](std::string_view name, PluginType) {
      return compiled_in_.count(std::string(name)) > 0;
    };
    control_ = New(config_, o).value();
    control_->BindEventsChannel(core::events::NewPubSubChannel(topics_, pkg::log::Entry()));
  }

  // Every message published on `topic` so far.
  std::vector<nlohmann::json> Drain(pkg::sync::Channel<core::events::ChannelMessage>& sub) {
    // TryRecv does not wait, so a message must have been published before this runs. Reading also
    // empties the queue: a second call returns only what came in between, which lets one
    // subscription serve several checks.
    std::vector<nlohmann::json> out;
    while (auto m = sub.TryRecv()) out.push_back(nlohmann::json::parse(m->Payload));
    return out;
  }

  pkg::sync::Channel<core::events::ChannelMessage> Subscribe(std::string_view topic) {
    return topics_->Subscribe(topic).value();
  }

  void Attach(const std::string& task) {
    EXPECT_TRUE(control_->AttachPlugins(task, {}, {}, nullptr).empty());
  }

  // Members are destroyed in reverse order. The folder is declared first and so outlives the
  // control, as do the factory and compiled_in_, which the control's options use.
  testing::support::TempDir dir_;
  std::shared_ptr<core::events::TopicChannel> topics_ =
      std::make_shared<core::events::TopicChannel>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::set<std::string> compiled_in_;
  std::shared_ptr<const core::control::Config> config_;
  std::shared_ptr<pluginControl> control_;
  const pkg::semverutil::Version v1_ = pkg::semverutil::Parse("1.0.0").value();
};

TEST_F(ControlTest, ModuleBasics) {
  EXPECT_EQ(New(nullptr).error().Text(), "cannot start control without config");
  EXPECT_EQ(control_->Name(), "control-v2");
  EXPECT_TRUE(control_->KeyringFiles().empty());
  control_->AddKeyringFile("/k1");
  // KeyringFiles returns a list of its own, so the file added next must not appear in it.
  auto copy = control_->KeyringFiles();
  control_->AddKeyringFile("/k2");
  EXPECT_EQ(copy, std::vector<std::string>{"/k1"});
  EXPECT_TRUE(control_->Validate({}, {}, nullptr, {}).empty());
  EXPECT_EQ(evaluateBinaryName("psutil", "", PluginType::kCollector),
            "zelk-plugin-collector-psutil");
  EXPECT_EQ(evaluateBinaryName("collector-psutil", "", PluginType::kCollector),
            "zelk-plugin-collector-psutil");
  EXPECT_EQ(evaluateBinaryName("logs", "", PluginType::kStreamingCollector),
            "zelk-plugin-collector-logs");
  EXPECT_EQ(evaluateBinaryName("x", "bin-x", PluginType::kPublisher), "bin-x");
}

TEST_F(ControlTest, LoadsEmbeddedOnlyWhenNoFileIsThere) {
  // The request asks for a local plugin, but the plugin folder is empty and the name is compiled
  // in, so the load turns embedded and the path stays empty.
  compiled_in_ = {"psutil"};
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "psutil", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  ASSERT_EQ(factory_->made.size(), 1u);
  auto d = factory_->made[0]->PluginDetails();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->InProcess);
  EXPECT_TRUE(d->Path.empty());
  // The fixture sets neither value, so both show that defaults reach the plugin's details.
  EXPECT_EQ(d->CollectChunkSize, 100);
  EXPECT_EQ(d->LoadTimeout, seconds(30));

  // The stream is a temporary and closes at the end of this statement, so the file is there when
  // the next load looks for it. Now the same request must prefer the file over the compiled-in
  // plugin.
  std::ofstream(config_->PluginPath + "/zelk-plugin-collector-psutil") << "#!/bin/sh\n";
  ASSERT_TRUE(
      control_->LoadPlugin("t2", "psutil", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  ASSERT_EQ(factory_->made.size(), 2u);
  d = factory_->made[1]->PluginDetails();
  EXPECT_FALSE(d->InProcess);
  EXPECT_EQ(d->Path, config_->PluginPath + "/zelk-plugin-collector-psutil");
}

TEST_F(ControlTest, TemporaryCopiesLiveAsLongAsTheirInstance) {
  auto cfg = std::make_shared<core::control::Config>(*config_);
  // The control takes its configuration as const, so a changed copy and a new control are needed
  // to turn temporary copies on. No compiled_in is given, because the program file is present in
  // the plugin folder.
  cfg->TempDirEnable = true;
  Options o;
  o.plugin_factory = factory_;
  control_ = New(cfg, o).value();
  std::ofstream(cfg->PluginPath + "/zelk-plugin-collector-copyme") << "#!/bin/sh\n";
  auto copies = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      // Searching from position 0 is a test for the beginning of the name, and its result adds 0
      // or 1. The original program has the same prefix but lies in the bin subfolder, which this
      // iterator does not enter, so only the copies are counted.
      n += e.path().filename().string().rfind("zelk-plugin-", 0) == 0;
    }
    return n;
  };
  auto load = [&](const std::string& task) {
    return control_->LoadPlugin(task, "copyme", "", PluginType::kCollector, RuntimeKind::kLocal,
                                v1_);
  };
  ASSERT_TRUE(load("t1"));
  EXPECT_EQ(copies(), 1u);
  // The instance must run from the copy in the temporary folder, not from the file in the plugin
  // folder.
  EXPECT_EQ(factory_->made[0]->PluginDetails()->Path.rfind(dir_.path() + "/zelk-plugin-", 0), 0u);
  ASSERT_TRUE(load("t2"));  // joins the running instance: its own copy goes at once
  EXPECT_EQ(copies(), 1u);
  // One instance now serves two tasks. Detaching t1 leaves t2 on it, so the copy has to stay; only
  // the detach of t2 ends the instance and takes the count from 1 to 0.
  ASSERT_TRUE(control_->AttachPlugins("t1", {}, {}, nullptr).empty());
  ASSERT_TRUE(control_->AttachPlugins("t2", {}, {}, nullptr).empty());
  ASSERT_TRUE(control_->DetachPlugins("t1").empty());
  EXPECT_EQ(copies(), 1u);
  ASSERT_TRUE(control_->DetachPlugins("t2").empty());  // the instance is killed
  EXPECT_EQ(copies(), 0u);
}

TEST_F(ControlTest, FailedLoadsArePublishedWithTheCallersRuntimeKind) {
  auto sub = Subscribe(kLoadPluginTopic);
  struct Case {
    std::string name, binary, want;
  };
  const std::string bin = config_->PluginPath;
  // The paths in the messages are already resolved: "bin/../x" becomes "x" beside the plugin
  // folder. The case "../binX" matters because its result begins with the same text as the folder
  // "bin", so comparing plain string prefixes would let it through. The last case gives neither a
  // name nor a binary and fails for the missing name.
  for (const Case& c : std::vector<Case>{
           {"x", "../x",
            "plugin path (" + dir_.path() + "/x) is located outside bin folder (" + bin + ")"},
           {"x", "../binX",
            "plugin path (" + dir_.path() + "/binX) is located outside bin folder (" + bin + ")"},
           {"", "", "empty plugin name"},
       }) {
    auto r = control_->LoadPlugin("t1", c.name, c.binary, PluginType::kCollector,
                                  RuntimeKind::kLocal, v1_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // One message for each failed load. Draining them here also lets the next count start from zero.
  EXPECT_EQ(Drain(sub).size(), 3u);

  // A local request that turned embedded and then failed still names the kind asked for.
  compiled_in_ = {"mine"};
  factory_->setup = [](FakePlugin& p) {
    // The fake answers the handshake with the name "other" while the load asked for "mine", so the
    // failure comes after the instance was made.
    p.response = plugin::data::Response{};
    p.response->Plugin.Name = "other";
  };
  auto r = control_->LoadPlugin("t1", "mine", "", PluginType::kCollector, RuntimeKind::kLocal, v1_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "action error: invalid name returned from plugin: other (expected: mine)");
  auto msgs = Drain(sub);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["PluginKey"], "collector/mine/local/1.0.0");
  EXPECT_EQ(msgs[0]["Severity"], "Error");
  // The message of a failed load carries no task id, although the load was made for t1.
  EXPECT_EQ(msgs[0]["TaskID"], "");
  EXPECT_TRUE(control_->PluginCatalog().empty());  // no instance stays
}

TEST_F(ControlTest, CollectsTagAndReportWarnings) {
  auto cfg = std::make_shared<core::control::Config>(*config_);
  // These tags apply to metrics below /mock. The metric /mock/a gets dc=1 and env=prod from here,
  // then the task's own env=test replaces prod, and the plugin's name is added as
  // collector_plugin. That gives the three tags expected below.
  cfg->Tags = {{"/mock", {{"env", "prod"}, {"dc", "1"}}}};
  Options o;
  o.plugin_factory = factory_;
  o.compiled_in = [](auto, auto) { return true; };
  control_ = New(cfg, o).value();
  control_->BindEventsChannel(core::events::NewPubSubChannel(topics_, pkg::log::Entry()));
  factory_->setup = [](FakePlugin& p) {
    p.client->on_collect = [](const std::string&) {
      plugin::communication::CollectResult r;
      auto m = std::make_shared<metric::Metric>();
      m->Namespace_ = core::metric::Namespace().AddStaticElements({"mock", "a"});
      r.metrics = {m};
      for (int i = 0; i < 3; ++i) {
        // The times are 1, 2 and 3 seconds, all different, so the check on timestamps can tell
        // that each message keeps the time of its own warning instead of the time of publishing.
        r.warnings.push_back(
            {"warning " + std::to_string(i), pkg::timefmt::TimePoint(seconds(i + 1))});
      }
      return r;
    };
  };
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  Attach("t1");
  auto sub = Subscribe("error.control.ActOnPlugins.collect");
  auto [metrics, errs] = control_->CollectMetrics("t1", {{"/mock", {{"env", "test"}}}});
  // Warnings do not make a collection fail: the caller gets its metric and no error, and the three
  // warnings travel only as events, in the order the plugin gave them.
  ASSERT_TRUE(errs.empty());
  ASSERT_EQ(metrics.size(), 1u);
  core::metric::Tags want{{"collector_plugin", "mock"}, {"dc", "1"}, {"env", "test"}};
  EXPECT_EQ(metrics[0]->Tags(), want);
  auto msgs = Drain(sub);
  ASSERT_EQ(msgs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i]["Severity"], "Warning");
    EXPECT_EQ(msgs[i]["Error"], "warning " + std::to_string(i));
    EXPECT_EQ(msgs[i]["TaskID"], "t1");
  }
  EXPECT_NE(msgs[0]["Timestamp"], msgs[1]["Timestamp"]);

  auto pub = Subscribe("error.control.ActOnPlugins.publish");
  // Only a collector is loaded, so no publisher can match. The failure reaches the caller as a
  // returned error and the channel as exactly one message.
  auto perrs = control_->PublishMetrics(metrics, {}, "t1", "", v1_);
  ASSERT_EQ(perrs.size(), 1u);
  EXPECT_EQ(perrs[0].Text(), "no plugins matched given action criteria");
  auto pm = Drain(pub);
  ASSERT_EQ(pm.size(), 1u);
  EXPECT_EQ(pm[0]["Error"], "no plugins matched given action criteria");

  // Task details read the statistics and the plugin's information.
  auto details = control_->GetTaskDetails("t1");
  ASSERT_TRUE(details);
  auto plugins = (*details)->Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  // One collection that returned one metric. Neither the three warnings nor the failed publish may
  // raise these counters.
  EXPECT_EQ(plugins[0]->Details().Counters.CollectRequests, 1);
  EXPECT_EQ(plugins[0]->Details().Counters.TotalMetrics, 1);
  ASSERT_TRUE((*details)->ActionsHistory());
  EXPECT_TRUE(
      (*details)->ActionsHistory()->ForPluginAndTask("collector/mock/embedded/1.0.0", "t1"));
  // A task that no instance serves (one of plugin control v1, say) has no details, and that is
  // no failure to log.
  auto sink = pkg::log::CaptureForTest();
  auto none = control_->GetTaskDetails("nope");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Plugins().empty());
  for (const auto& r : sink->Records()) {
    // Levels are numbered from severe to detailed, so "greater than warning" means that nothing
    // was logged as a warning or worse. The same check is used for the detach of an unserved task.
    EXPECT_GT(static_cast<int>(r.level), static_cast<int>(pkg::log::Level::kWarning)) << r.message;
  }
  EXPECT_TRUE(sink->Contains("No plugin serves the task"));
}

TEST_F(ControlTest, FailedTaskOperationsArePublishedOnTheirTopics) {
  compiled_in_ = {"mock"};
  factory_->setup = [](FakePlugin& p) {
    // Starting an instance and giving it a task are separate steps: LoadPlugin below succeeds, and
    // this callback fails only when AttachPlugins hands over the task.
    p.client->on_load = [](auto&, auto&, auto&) -> Result<> { return Fail("bad config"); };
  };
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  auto load = Subscribe("error.control.ActOnPlugins.load");
  auto errs = control_->AttachPlugins("t1", {}, {}, nullptr);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(), "action error: bad config");
  auto msgs = Drain(load);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["TaskID"], "t1");
  // The failed load detached the task, and the clean-up removed the instance.
  EXPECT_TRUE(control_->PluginCatalog().empty());
  auto reload = Subscribe("error.control.ActOnPlugins.reload");
  // The instance is gone, so nothing matches. Unlike a detach in the same situation, this counts
  // as a failure and is published.
  EXPECT_EQ(control_->ReattachPlugins("t1", {}, {}, nullptr, {}).size(), 1u);
  EXPECT_EQ(Drain(reload).size(), 1u);

  // Detaching a task that nothing serves any more (every stop detaches twice, every daemon stop
  // too) is no failure: the caller still learns it, but nothing is published or logged as one.
  auto unload = Subscribe("error.control.ActOnPlugins.unload");
  {
    auto sink = pkg::log::CaptureForTest();
    auto none = control_->DetachPlugins("t1");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0]->Error(), "no plugins matched given action criteria");
    EXPECT_TRUE(Drain(unload).empty());
    for (const auto& r : sink->Records()) {
      EXPECT_GT(static_cast<int>(r.level), static_cast<int>(pkg::log::Level::kWarning))
          << r.message;
    }
  }
  // A detach that fails is one.
  factory_->setup = [](FakePlugin& p) {
    p.client->on_unload = [](auto&) -> Result<> { return Fail("busy"); };
  };
  ASSERT_TRUE(
      control_->LoadPlugin("t2", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  Attach("t2");
  auto sink = pkg::log::CaptureForTest();
  auto failed = control_->DetachPlugins("t2");
  ASSERT_EQ(failed.size(), 1u);
  // Only a part of the text is compared, since the plugin's error may be wrapped in a longer
  // message.
  EXPECT_NE(failed[0]->Error().find("busy"), std::string::npos) << failed[0]->Error();
  EXPECT_EQ(Drain(unload).size(), 1u);
  EXPECT_EQ(sink->WithMessage("Failures while detaching plugins").size(), 1u);
}

TEST_F(ControlTest, DetachesOfOneTaskAtOnceFindItDetachedInsteadOfFailing) {
  compiled_in_ = {"mock", "pub"};
  std::promise<void> release;
  // Two plugins wait for the same release, which a plain future does not allow. Each callback
  // holds its own copy of the shared one.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> unloading{0};
  factory_->setup = [&](FakePlugin& p) {
    p.client->on_unload = [&, released](auto&) -> Result<> {
      // Counted before the wait, so the test can see that an unload has begun while it is still
      // held back.
      ++unloading;
      released.wait();
      return {};
    };
  };
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "pub", "", PluginType::kPublisher, RuntimeKind::kLocal, v1_));
  Attach("t1");
  auto sink = pkg::log::CaptureForTest();
  auto unload = Subscribe("error.control.ActOnPlugins.unload");
  // A stop's detach, and the daemon's own while the first still unloads.
  auto first = std::async(std::launch::async, [&] { return control_->DetachPlugins("t1"); });
  // Both unloads are held until the release, so the count reaches 2 only if the detach runs them
  // side by side. Run one after the other, the first would block and the count would stay at 1.
  ASSERT_TRUE(testing::support::Eventually([&] { return unloading == 2; }));
  // Whether this detach begins before or after the release, the result must be the same: it waits
  // for the first one if needed and then finds nothing left to detach.
  auto second = std::async(std::launch::async, [&] { return control_->DetachPlugins("t1"); });
  release.set_value();
  EXPECT_TRUE(first.get().empty());
  auto later = second.get();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]->Error(), "no plugins matched given action criteria");
  EXPECT_TRUE(Drain(unload).empty());
  EXPECT_FALSE(sink->Contains("Failures while detaching plugins"));
  // Still 2, one for each plugin: the second detach must not have unloaded either of them again.
  EXPECT_EQ(unloading, 2);
}

TEST_F(ControlTest, EachPublishReachesOnlyThePublisherItNames) {
  compiled_in_ = {"mock", "pa", "pb", "pc"};
  const pkg::semverutil::Version any;  // a node without a version
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, any));
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "pa", "", PluginType::kPublisher, RuntimeKind::kLocal, any));
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "pb", "", PluginType::kPublisher, RuntimeKind::kLocal, v1_));
  // Another task's publisher of the same name is not this task's.
  ASSERT_TRUE(
      control_->LoadPlugin("t2", "pc", "", PluginType::kPublisher, RuntimeKind::kLocal, any));
  Attach("t1");
  Attach("t2");
  auto publisher = [&](const std::string& name) {
    for (auto& p : factory_->made) {
      if (p->Name() == name) return p;
    }
    return std::shared_ptr<FakePlugin>();
  };
  ASSERT_TRUE(publisher("pa") && publisher("pb") && publisher("pc"));
  auto m = std::make_shared<metric::Metric>();
  m->Namespace_ = core::metric::Namespace().AddStaticElements({"mock", "a"});
  // The same metric three times, so one publish adds 3 to a publisher's total and a batch counted
  // twice would show as 6.
  const scheduler::plugin::Metrics batch{m, m, m};

  EXPECT_TRUE(control_->PublishMetrics(batch, {}, "t1", "pa", any).empty());
  // Each publish is checked from both sides: the publisher it names got one call, and the other
  // one none in addition to what it had.
  EXPECT_EQ(publisher("pa")->client->Count("Publish t1"), 1u);
  EXPECT_EQ(publisher("pb")->client->Count("Publish"), 0u);
  EXPECT_TRUE(control_->PublishMetrics(batch, {}, "t1", "pb", v1_).empty());
  EXPECT_EQ(publisher("pa")->client->Count("Publish"), 1u);
  EXPECT_EQ(publisher("pb")->client->Count("Publish t1"), 1u);
  EXPECT_EQ(publisher("pc")->client->Count("Publish"), 0u);
  // A publisher the task did not load under that name and version is none of its own.
  for (const auto& [name, version] : std::vector<std::pair<std::string, pkg::semverutil::Version>>{
           {"pc", any}, {"pa", v1_}, {"pb", any}, {"", any}}) {
    // Each pair misses for a different reason: pc serves only t2, pa was loaded without a version
    // and is asked for as 1.0.0, pb was loaded as 1.0.0 and is asked for without one, and the last
    // names no publisher.
    auto errs = control_->PublishMetrics(batch, {}, "t1", name, version);
    ASSERT_EQ(errs.size(), 1u) << name;
    EXPECT_EQ(errs[0].Text(), "no plugins matched given action criteria") << name;
  }

  // The task's details count each batch once at each publisher.
  auto details = control_->GetTaskDetails("t1");
  ASSERT_TRUE(details);
  std::map<std::string, int64_t> counted;
  for (const auto& p : (*details)->Plugins()) {
    counted[p->Name()] = p->Details().Counters.TotalMetrics;
  }
  // The four refused publishes added nothing, and the collector stays at 0 because this test never
  // collects.
  EXPECT_EQ(counted, (std::map<std::string, int64_t>{{"mock", 0}, {"pa", 3}, {"pb", 3}}));
}

TEST_F(ControlTest, StreamWarningsGoToTheCollectTopicAndADetachEndsTheStream) {
  compiled_in_ = {"logs"};
  // The test keeps these queues and the plugin hands out copies of them. The copies share their
  // channels, so what is sent here arrives in the control's stream.
  plugin::communication::StreamQueues in{pkg::sync::Channel<plugin::communication::Metrics>(0),
                                         pkg::sync::Channel<plugin::communication::Warnings>(0),
                                         pkg::sync::Channel<std::optional<Error>>(0)};
  factory_->setup = [&](FakePlugin& p) {
    p.client->on_stream = [&](const std::string&) -> Result<plugin::communication::StreamQueues> {
      return in;
    };
  };
  ASSERT_TRUE(control_->LoadPlugin("t1", "logs", "", PluginType::kStreamingCollector,
                                   RuntimeKind::kLocal, v1_));
  Attach("t1");
  auto collect = Subscribe("error.control.ActOnPlugins.collect");
  auto stream = control_->StreamMetrics("t1", {}, seconds(0), 0);
  ASSERT_TRUE(stream.setup_errors.empty());
  in.warnings.Send({{"slow disk", pkg::timefmt::TimePoint(seconds(5))}});
  // The warning is passed on by another thread, so the test has to poll. It arrives on the topic
  // "collect", as streaming has no topic of its own for warnings.
  ASSERT_TRUE(testing::support::Eventually([&] { return collect.Len() == 1; }));
  EXPECT_EQ(Drain(collect)[0]["Error"], "slow disk");

  EXPECT_TRUE(control_->DetachPlugins("t1").empty());
  auto ended = std::async(std::launch::async, [&] { return stream.metrics.Recv(); });
  ASSERT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
  // An empty result from Recv means that the channel was closed. No metrics were ever sent, so the
  // end is the first thing to arrive.
  EXPECT_FALSE(ended.get());

  // A stream for a task nobody serves comes back closed.
  auto none = control_->StreamMetrics("t9", {}, seconds(0), 0);
  ASSERT_EQ(none.setup_errors.size(), 1u);
  // Both channels are closed even when the setup fails, so a caller that reads them regardless
  // gets an end instead of waiting forever.
  EXPECT_FALSE(none.metrics.Recv());
  EXPECT_FALSE(none.errors.Recv());
}

TEST_F(ControlTest, AStreamingTasksPublishHasNoTimeLimitAndEndsWithItsDetach) {
  compiled_in_ = {"logs", "mock", "pa"};
  // The two counters tell which call the control chose: on_publish for a call under the usual
  // limit, on_publish_until for one that waits under a context.
  std::atomic<int> limited = 0;
  std::atomic<int> unlimited = 0;
  // Room for one context lets the publisher pass it on and go straight to its wait. Receiving it
  // tells the test that the publish has reached the plugin.
  pkg::sync::Channel<pkg::sync::Context> waiting(1);
  pkg::sync::Signal release;
  factory_->setup = [&](FakePlugin& p) {
    p.client->on_publish = [&](auto&, auto&) -> Result<plugin::communication::Warnings> {
      ++limited;
      return plugin::communication::Warnings{};
    };
    p.client->on_publish_until =
        [&](auto&, auto&,
            const pkg::sync::Context& until) -> Result<plugin::communication::Warnings> {
      ++unlimited;
      waiting.Send(until);
      // A publisher waiting for its receiver: it answers once let go, or its call ends.
      if (pkg::sync::Select().Closed(release).Done(until).Run() == 1) {
        return Fail(until.Err().value_or(Error("ended")));
      }
      return plugin::communication::Warnings{};
    };
  };
  for (const char* task : {"t1", "t2"}) {
    // Task t1 streams and t2 is scheduled, yet both publish through "pa" 1.0.0. The kind of call
    // must therefore follow from the task, not from the publisher.
    const std::string collector = std::string(task) == "t1" ? "logs" : "mock";
    const PluginType type =
        collector == "logs" ? PluginType::kStreamingCollector : PluginType::kCollector;
    ASSERT_TRUE(control_->LoadPlugin(task, collector, "", type, RuntimeKind::kLocal, v1_));
    ASSERT_TRUE(
        control_->LoadPlugin(task, "pa", "", PluginType::kPublisher, RuntimeKind::kLocal, v1_));
    Attach(task);
  }
  auto stream = control_->StreamMetrics("t1", {}, seconds(0), 0);
  ASSERT_TRUE(stream.setup_errors.empty());
  auto m = std::make_shared<metric::Metric>();
  m->Namespace_ = core::metric::Namespace().AddStaticElements({"logs", "line"});
  const scheduler::plugin::Metrics batch{m};

  // A scheduled task's publish keeps the call limit.
  EXPECT_TRUE(control_->PublishMetrics(batch, {}, "t2", "pa", v1_).empty());
  EXPECT_EQ(limited.load(), 1);
  EXPECT_EQ(unlimited.load(), 0);

  // The streaming task's publish waits as long as its publisher does, and succeeds.
  auto first = std::async(std::launch::async,
                          [&] { return control_->PublishMetrics(batch, {}, "t1", "pa", v1_); });
  ASSERT_TRUE(waiting.Recv());
  // The publish is known to be inside the plugin by now, so a timeout here means it is still
  // waiting there.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.Close();
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(first.get().empty());

  // A detach (the task's stop) ends a publish that still waits.
  release = pkg::sync::Signal();
  auto second = std::async(std::launch::async,
                           [&] { return control_->PublishMetrics(batch, {}, "t1", "pa", v1_); });
  auto until = waiting.Recv();
  ASSERT_TRUE(until);
  EXPECT_FALSE(until->IsDone());
  // The context was still running just before this call and must have ended after it. That end
  // makes the waiting publish return an error, although release was never closed.
  control_->DetachPlugins("t1");
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(second.get().empty());
  EXPECT_TRUE(until->IsDone());
  EXPECT_EQ(limited.load(), 1);
  EXPECT_EQ(unlimited.load(), 2);
}

TEST_F(ControlTest, AStreamEndsItsCallToThePluginAndHandsOverItsErrorBeforeItsEnd) {
  compiled_in_ = {"logs"};
  // The plugin's callback adds to the list while the test reads it, possibly on another thread, so
  // both take this lock.
  std::mutex mu;
  std::vector<plugin::communication::StreamQueues> opened;
  std::atomic<int> cancelled{0};
  factory_->setup = [&](FakePlugin& p) {
    p.client->on_stream = [&](const std::string&) -> Result<plugin::communication::StreamQueues> {
      // Every stream gets new queues, because closing those of one stream must not end the next.
      // The last member is the function that ends the call to the plugin; here it only counts.
      plugin::communication::StreamQueues q{pkg::sync::Channel<plugin::communication::Metrics>(0),
                                            pkg::sync::Channel<plugin::communication::Warnings>(0),
                                            pkg::sync::Channel<std::optional<Error>>(0),
                                            [&] { ++cancelled; }};
      std::lock_guard lock(mu);
      opened.push_back(q);
      return q;
    };
  };
  ASSERT_TRUE(control_->LoadPlugin("t1", "logs", "", PluginType::kStreamingCollector,
                                   RuntimeKind::kLocal, v1_));
  Attach("t1");
  auto in = [&](size_t i) {
    std::lock_guard lock(mu);
    return opened.at(i);
  };

  // The caller leaves a stream that still runs: the call to the plugin is cancelled.
  auto left = control_->StreamMetrics("t1", {}, seconds(0), 0);
  ASSERT_TRUE(left.setup_errors.empty());
  ASSERT_TRUE(left.cancel);
  left.cancel();
  EXPECT_TRUE(testing::support::Eventually([&] { return cancelled == 1; }));
  EXPECT_FALSE(left.metrics.Recv());

  // The plugin fails: its error reaches the caller before the end of the metrics, and the call
  // is cancelled too.
  auto failing = control_->StreamMetrics("t1", {}, seconds(0), 0);
  ASSERT_TRUE(failing.setup_errors.empty());
  // The error is sent before the queues are closed, and the control has to keep that order for its
  // caller.
  ASSERT_TRUE(in(1).errors.Send(std::optional<Error>(Error("bind: address already in use"))));
  in(1).metrics.Close();
  in(1).warnings.Close();
  std::optional<Error> err;
  std::optional<scheduler::plugin::Metrics> batch;
  // Position 0 is the error channel. Had the metrics been closed first, the result could be 1, and
  // a caller that stops at the end of the metrics would miss the reason.
  const int got =
      pkg::sync::Select().Recv(failing.errors, &err).Recv(failing.metrics, &batch).Run();
  ASSERT_EQ(got, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "bind: address already in use");
  EXPECT_FALSE(failing.metrics.Recv());
  // The count runs over both streams: 1 from the one the caller left, 2 after the one that failed.
  EXPECT_TRUE(testing::support::Eventually([&] { return cancelled == 2; }));
}

TEST_F(ControlTest, ListingDescribesEveryInstance) {
  compiled_in_ = {"mock"};
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "mock", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  Attach("t1");
  auto catalog = control_->PluginCatalog();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(control_->AvailablePlugins().size(), 1u);
  auto* record = dynamic_cast<pluginDetailsResponseType*>(catalog[0].get());
  ASSERT_NE(record, nullptr);
  // The ordered form keeps the keys as they were written. Plain nlohmann::json sorts them by name,
  // and the comparison of the key order below would mean nothing.
  auto json = nlohmann::ordered_json::parse(record->MarshalJSON().value());
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "type", "runtime", "state", "binary",
                                            "constraints", "load_timeout", "ping_timeout_duration",
                                            "log_level", "instances"}));
  // Durations are written as whole nanoseconds: 30 seconds here and 6 seconds for the ping.
  EXPECT_EQ(json["load_timeout"], 30000000000);
  EXPECT_EQ(json["ping_timeout_duration"], 6000000000);
  EXPECT_EQ(json["runtime"], "embedded");
  EXPECT_EQ(json["state"], "running");
  EXPECT_EQ(json["binary"]["check_sum"].get<std::string>().size(), size_t{64});
  // The key must be absent, not present with a false value.
  EXPECT_FALSE(json["binary"].contains("signed"));
  auto& inst = json["instances"][0];
  // Year 1 stands for a time that was never set. The instance has started, so it needs a real
  // time, while the task's restarted_at keeps the unset one because nothing was restarted.
  EXPECT_NE(inst["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(inst.contains("profiling"));
  EXPECT_EQ(inst["stats"]["enabled"], false);
  auto& task = inst["tasks"][0];
  EXPECT_EQ(task["task_id"], "t1");
  EXPECT_EQ(task["restarted_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(task["reloaded_count"], 0);
  EXPECT_EQ(task["last_success"]["action"], "load");
  EXPECT_FALSE(task["last_success"].contains("status"));
  const std::string dur = task["last_success"]["execution_duration"];
  // The duration is text with a unit, and the ending "s" fits "ms" as well as "s", so the check
  // does not depend on how fast the load ran.
  EXPECT_TRUE(dur.ends_with("s")) << dur;
  EXPECT_EQ(inst["tasks"].size(), 1u);  // nothing for any_task
  EXPECT_TRUE(record->LoadedTimestamp());
  // Unload reports success with an empty record and ends nothing, so the instance is still listed
  // afterwards.
  EXPECT_EQ(control_->Unload("mock", PluginType::kCollector, v1_).value(), nullptr);
  EXPECT_EQ(control_->PluginCatalog().size(), 1u);
}

TEST_F(ControlTest, StopKillsEveryInstanceAndReportsThem) {
  auto sink = pkg::log::CaptureForTest();
  compiled_in_ = {"a", "b"};
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "a", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "b", "", PluginType::kPublisher, RuntimeKind::kLocal, v1_));
  // Neither plugin was attached to its task, and Stop has to end them all the same.
  ASSERT_TRUE(control_->Start());
  control_->Stop();
  auto logged = sink->WithMessage("Problems with stopping plugins registry");
  ASSERT_EQ(logged.size(), 1u);
  // Both instances are reported in one entry that gives their number. Reading the last line also
  // requires that nothing is logged after it.
  EXPECT_NE(sink->Lines().back().find("found 2 plugin(s)"), std::string::npos);
  // The registry has forgotten the instances by now, so their state is read from the factory's
  // list.
  for (auto& p : factory_->made) EXPECT_EQ(p->State(), PluginState::kStopped);
  EXPECT_TRUE(control_->PluginCatalog().empty());
}

TEST_F(ControlTest, MonitorPassesCheckEveryInstance) {
  auto sink = pkg::log::CaptureForTest();
  // Raised just for this pass, so that a message below the info level is captured too.
  pkg::log::Default()->SetLevel(pkg::log::Level::kTrace);
  control_->OnMonitor();
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  EXPECT_TRUE(sink->Contains("Plugins healthcheck failed (no plugins running)"));
  // The expected message begins with this text, so both checks can hold only if Contains compares
  // whole messages. This one rules out the entry for a real failure.
  EXPECT_FALSE(sink->Contains("Plugins healthcheck failed"));

  compiled_in_ = {"a", "b"};
  factory_->setup = [](FakePlugin& p) {
    p.controller->on_ping = []() -> Result<> { return Fail("no answer"); };
  };
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "a", "", PluginType::kCollector, RuntimeKind::kLocal, v1_));
  ASSERT_TRUE(
      control_->LoadPlugin("t1", "b", "", PluginType::kPublisher, RuntimeKind::kLocal, v1_));
  for (int i = 0; i < 3; ++i) control_->OnMonitor();
  // The first start counts as one run. The first two failed passes restart nothing and the third
  // restarts once, which makes 2 for each plugin.
  for (auto& p : factory_->made) EXPECT_EQ(p->runs, 2);  // restarted at the third miss
}

}  // namespace
}  // namespace zelk::control::v2
