/*
 * Runs the load, unload and reload actions against a fake plugin and checks what reaches its
 * client, what the statistics report and when an action may run. Most tests follow one path:
 * Running() makes a fake in the running state, an Attach is built from small JSON configurations,
 * Do() is called on the fake, and the assertions read the configurations and filters its client
 * recorded. StatisticsTable() and TriggerTaskAttachmentStatusChange() are handed a result by the
 * test, so success and failure can be checked without another run. Each test builds its own fakes
 * and actions, so no state passes between tests.
 */
#include "control/v2/plugin/action/attach.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugin/keyable.h"
#include "testing/controlv2/fake_plugin.h"

namespace zelk::control::v2::plugin::action {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using std::chrono::seconds;
using testing::controlv2::FakePlugin;

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot be
// used here. Bad JSON is recorded as a failure and the test goes on with the node as it is.
std::shared_ptr<core::cdata::ConfigDataNode> Node(const std::string& json) {
  auto n = core::cdata::ConfigDataNode::New();
  EXPECT_TRUE(n->UnmarshalJSON(json));
  return n;
}

std::shared_ptr<core::control::PluginConfig> Templates(const std::string& json) {
  auto c = core::control::NewPluginConfig();
  auto ok = c->UnmarshalJSON(json);
  // The streamed text is evaluated only when the expectation fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(ok) << ok.error().Text();
  return c;
}

std::shared_ptr<core::cdata::ConfigDataTree> RootTree(const std::string& json) {
  auto t = std::make_shared<core::cdata::ConfigDataTree>();
  // Set before Add, since the node goes in under an empty namespace.
  t->SetAllowNoNamespace(true);
  EXPECT_TRUE(t->Add({}, Node(json)));
  return t;
}

class Requested final : public core::metric::RequestedMetric {
 public:
  explicit Requested(std::vector<std::string> elements) : elements_(std::move(elements)) {}
  core::metric::Namespace Namespace() const override {
    // The name is qualified because inside this class plain Namespace means the method. The
    // elements {"mock", "a"} show up as the filter "/mock/a" in the tests below.
    return core::metric::Namespace().AddStaticElements(elements_);
  }
  pkg::semverutil::Version Version() const override { return {}; }

 private:
  std::vector<std::string> elements_;
};

// A workflow plugin that can name its key.
class Workflow final : public core::SubscribedPlugin, public core::plugin::Keyable {
 public:
  // The JSON is parsed once here; every Config() call hands out the same node.
  Workflow(std::string name, std::string config) : name_(std::move(name)), config_(Node(config)) {}
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }
  std::string Name() const override { return name_; }
  std::string TypeName() const override { return "publisher"; }
  pkg::semverutil::Version Version() const override { return {}; }
  core::plugin::RuntimeKind RuntimeKind() const override { return RuntimeKind::kLocal; }

 private:
  std::string name_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
};

// A workflow plugin that cannot.
class Unkeyed final : public core::SubscribedPlugin {
 public:
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  // Name and type match the publisher this is run against, which leaves the missing Keyable base
  // as the cause of the runtime-kind error expected there.
  std::string Name() const override { return "a"; }
  std::string TypeName() const override { return "publisher"; }
  pkg::semverutil::Version Version() const override { return {}; }
};

std::shared_ptr<FakePlugin> Running(std::string name, PluginType type) {
  auto p = std::make_shared<FakePlugin>(std::move(name), type);
  p->SetState(PluginState::kRunning);
  return p;
}

TEST(AttachTest, CollectorsGetTheTaskConfigOverTheTemplatesAndTheFilters) {
  struct Case {
    std::string name, root, v1, want;
  };
  // In both cases the task's a=1 beats the template's a=2, and b=3 survives because the task does
  // not set it. The v1 template lands under "_v1_config_". In the second case the task already has
  // {"d":5} there, and the result holds both c and d, so a merge that replaced whole objects would
  // fail.
  for (const Case& c : std::vector<Case>{
           {"task wins, v1 nested", R"({"a":1})", R"({"collector":{"mock":{"all":{"c":4}}}})",
            R"({"a":1,"b":3,"_v1_config_":{"c":4}})"},
           {"objects merge at depth", R"({"a":1,"_v1_config_":{"d":5}})",
            R"({"collector":{"mock":{"all":{"c":4}}}})",
            R"({"a":1,"b":3,"_v1_config_":{"c":4,"d":5}})"},
       }) {
    SCOPED_TRACE(c.name);
    auto p = Running("mock", PluginType::kCollector);
    Attach load(pkg::log::Entry(), "t1", RootTree(c.root), {},
                {std::make_shared<Requested>(std::vector<std::string>{"mock", "a"}),
                 std::make_shared<Requested>(std::vector<std::string>{"mock", "b"})},
                Templates(c.v1), Templates(R"({"collector":{"mock":{"all":{"a":2,"b":3}}}})"),
                seconds(15));
    ASSERT_TRUE(load.Do(*p));
    // Stops the test before the [0] lookups below if nothing was loaded, and also catches a second
    // load.
    ASSERT_EQ(p->client->LoadedConfigs().size(), 1u);
    // Both sides are parsed, so key order and spacing in the sent text do not matter.
    EXPECT_EQ(nlohmann::json::parse(p->client->LoadedConfigs()[0]), nlohmann::json::parse(c.want));
    std::vector<std::string> want_filters{"/mock/a", "/mock/b"};
    EXPECT_EQ(p->client->LoadedFilters()[0], want_filters);
    EXPECT_TRUE(p->client->Remembers("t1"));
    // The loaded-at time expected below is the start plus the execution time: 10 s + 1 s = 11 s.
    auto table = load.StatisticsTable(pkg::timefmt::TimePoint(seconds(10)), seconds(1), {});
    EXPECT_EQ(std::any_cast<nlohmann::json>(table.at(stats::StatConfiguration)),
              nlohmann::json::parse(c.want));
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(table.at(stats::StatFilters)), want_filters);
    EXPECT_EQ(std::any_cast<pkg::timefmt::TimePoint>(table.at(stats::StatLoadedAt)),
              pkg::timefmt::TimePoint(seconds(11)));
  }
}

TEST(AttachTest, TheStatisticsHideSecretsThePluginGets) {
  auto p = Running("mock", PluginType::kCollector);
  Attach load(pkg::log::Entry(), "t1", RootTree(R"({"user":"u","password":"hunter2"})"), {}, {},
              nullptr, nullptr, seconds(15));
  ASSERT_TRUE(load.Do(*p));
  // Redaction must touch only the statistics: the plugin still needs the real value to work.
  EXPECT_EQ(nlohmann::json::parse(p->client->LoadedConfigs().at(0))["password"], "hunter2");
  auto shown =
      std::any_cast<nlohmann::json>(load.StatisticsTable({}, {}, {}).at(stats::StatConfiguration));
  EXPECT_EQ(shown["password"], "<redacted>");
  EXPECT_EQ(shown["user"], "u");
}

TEST(AttachTest, WithoutTemplatesOrTreeTheCollectorGetsAnEmptyObject) {
  auto p = Running("mock", PluginType::kStreamingCollector);
  Attach load(pkg::log::Entry(), "t1", nullptr, {}, {}, nullptr, nullptr, seconds(15));
  ASSERT_TRUE(load.Do(*p));
  // Compares the raw text, so sending "null" or an empty string would fail here.
  EXPECT_EQ(p->client->LoadedConfigs(), std::vector<std::string>{"{}"});
}

// Workflow entries exist for "a" and "b" only. Publisher "a" must get {"t":1,"who":"a"}, the
// template merged with its own entry and nothing of b's, while "c" matches no entry and gets the
// template alone.
TEST(AttachTest, EachPublisherGetsItsOwnConfiguration) {
  core::SubscribedPlugins wf{std::make_shared<Workflow>("a", R"({"who":"a"})"),
                             std::make_shared<Workflow>("b", R"({"who":"b"})")};
  for (std::string name : {"a", "b", "c"}) {
    auto p = Running(name, PluginType::kPublisher);
    Attach load(pkg::log::Entry(), "t1", nullptr, wf, {}, nullptr,
                Templates(R"({"publisher":{"all":{"t":1}}})"), seconds(15));
    ASSERT_TRUE(load.Do(*p));
    auto sent = nlohmann::json::parse(p->client->LoadedConfigs().at(0));
    if (name == "c") {
      EXPECT_EQ(sent, nlohmann::json::parse(R"({"t":1})"));  // the template alone
    } else {
      EXPECT_EQ(sent, nlohmann::json::parse(R"({"t":1,"who":")" + name + R"("})"));
    }
    // A publisher is loaded with an empty filter list.
    EXPECT_TRUE(p->client->LoadedFilters().at(0).empty());
  }
  auto p = Running("a", PluginType::kPublisher);
  Attach load(pkg::log::Entry(), "t1", nullptr, {std::make_shared<Unkeyed>()}, {}, nullptr, nullptr,
              seconds(15));
  auto r = load.Do(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "missing plugin runtime-kind");
  // The key is checked before the client is called, so a plugin without one leads to no load at
  // all.
  EXPECT_EQ(p->client->Count("Load"), 0u);
}

TEST(AttachTest, RefusedLoadsRememberNothingAndDetach) {
  auto p = Running("mock", PluginType::kCollector);
  // Makes the client refuse the load, so that Do() has to pass a failure back.
  p->client->on_load = [](auto&, auto&, auto&) -> Result<> { return Fail("no"); };
  auto load = std::make_shared<Attach>(pkg::log::Entry(), "t1", nullptr, core::SubscribedPlugins{},
                                       RequestedMetrics{}, nullptr, nullptr, seconds(15));
  auto r = load->Do(*p);
  ASSERT_FALSE(r);
  EXPECT_FALSE(p->client->Remembers("t1"));
  EXPECT_EQ(load->TriggerTaskAttachmentStatusChange(r),
            TaskAttachmentStatus::TaskAttachmentStatusDetached);
  EXPECT_TRUE(load->StatisticsTable({}, {}, r).empty());
  // An empty result means success. The same action that failed above now reports attached, so the
  // status follows the result passed in and not the action's last run.
  EXPECT_EQ(load->TriggerTaskAttachmentStatusChange({}),
            TaskAttachmentStatus::TaskAttachmentStatusAttached);
  auto clone = std::dynamic_pointer_cast<Attach>(load->CloneState());
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->Filters().empty());

  // A processor is a known type that cannot be loaded, whereas 9 is cast in as a value outside the
  // known types; each must give its own error text.
  for (auto type : {PluginType::kProcessor, static_cast<PluginType>(9)}) {
    auto q = Running("mock", type);
    auto bad = load->Do(*q);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(),
              type == PluginType::kProcessor ? "implement me" : "invalid plugin type");
  }
}

TEST(AttachTest, PreconditionsOfTheAttachmentActions) {
  using S = TaskAttachmentStatus;
  Attach load(pkg::log::Entry(), "t1", nullptr, {}, {}, nullptr, nullptr, seconds(15));
  auto unload = NewDetach(pkg::log::Entry(), "t1", seconds(15));
  // Loading needs a running plugin and a status of not yet attached or detached; unloading needs a
  // running plugin and an attached task. Without any status (nullopt) both are refused, even when
  // the plugin is running.
  EXPECT_TRUE(load.CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusNotYetAttached));
  EXPECT_TRUE(load.CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusDetached));
  EXPECT_FALSE(load.CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusAttached));
  EXPECT_FALSE(load.CanBeDoneWhen(PluginState::kStarting, S::TaskAttachmentStatusDetached));
  EXPECT_FALSE(load.CanBeDoneWhen(PluginState::kRunning, std::nullopt));
  EXPECT_TRUE(unload->CanBeDoneWhen(PluginState::kRunning, S::TaskAttachmentStatusAttached));
  EXPECT_FALSE(unload->CanBeDoneWhen(PluginState::kRunning, std::nullopt));
  EXPECT_EQ(String(static_cast<S>(7)), "TaskAttachmentStatusInvalid");
  EXPECT_EQ(String(S::TaskAttachmentStatusAttached), "TaskAttachmentStatusAttached");
}

TEST(AttachTest, UnloadAndReload) {
  auto p = Running("mock", PluginType::kCollector);
  auto attach =
      std::make_shared<Attach>(pkg::log::Entry(), "t1", nullptr, core::SubscribedPlugins{},
                               RequestedMetrics{}, nullptr, nullptr, seconds(15));
  ASSERT_TRUE(attach->Do(*p));
  auto unload = NewDetach(pkg::log::Entry(), "t1", seconds(15));
  // A borrowed pointer into the object `unload` owns, valid only while `unload` lives; `st` below
  // depends on `reload` in the same way.
  auto* trig = dynamic_cast<TaskAttachmentStatusChangeTrigger*>(unload.get());
  ASSERT_NE(trig, nullptr);

  // A refused unload keeps the parameters; the status goes to detached either way.
  p->client->on_unload = [](auto&) -> Result<> { return Fail("busy"); };
  auto refused = unload->Do(*p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(p->client->Remembers("t1"));
  EXPECT_EQ(trig->TriggerTaskAttachmentStatusChange(refused),
            TaskAttachmentStatus::TaskAttachmentStatusDetached);

  // A reload whose unload stage fails does not load and counts no reload.
  auto reload = NewReattach(pkg::log::Entry(), "t1", attach, unload);
  auto* st = dynamic_cast<StatisticsProvider*>(reload.get());
  auto failed = reload->Do(*p);
  ASSERT_FALSE(failed);
  // The one load is the attach at the start of the test, so the failed reload added none.
  EXPECT_EQ(p->client->Count("Load"), 1u);
  EXPECT_TRUE(st->StatisticsTable({}, {}, failed).empty());
  EXPECT_EQ(dynamic_cast<TaskAttachmentStatusChangeTrigger*>(reload.get()), nullptr);
  // The reload's limit covers both stages: 15 s to unload plus 15 s to load.
  EXPECT_EQ(reload->Timeout(), seconds(30));

  // Removes the refusal, so the same reload object can be run again and succeed.
  p->client->on_unload = nullptr;
  ASSERT_TRUE(reload->Do(*p));
  EXPECT_EQ(p->client->Count("Load"), 2u);
  EXPECT_TRUE(p->client->Remembers("t1"));
  // Do() has run twice on this reload, but the table made for a successful result shows 1, not a
  // running total.
  EXPECT_EQ(std::any_cast<int64_t>(st->StatisticsTable({}, {}, {}).at(stats::StatReloads)), 1);

  // The detach action already used inside the reload still works on its own, and this time the
  // plugin forgets the task.
  ASSERT_TRUE(unload->Do(*p));
  EXPECT_FALSE(p->client->Remembers("t1"));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::action
