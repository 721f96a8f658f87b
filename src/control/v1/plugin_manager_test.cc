// The plugin manager against the real plugin programs: the mock collector of testing/plugins and
// the test plugin whose behaviour each case chooses (testing/v1testplugin).
#include "control/v1/plugin_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/client/conversions.h"
#include "core/ctypes/ctypes.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::control::v1 {
namespace {

using core::plugin::PluginType;
using pkg::semverutil::FromString;
using ::zelk::testing::controlv1::CatalogDouble;
using ::zelk::testing::controlv1::ChildPids;
using ::zelk::testing::controlv1::Eventually;
using ::zelk::testing::controlv1::LocalDetails;
using ::zelk::testing::controlv1::TempDir;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::v1testplugin::TestPluginPath;

std::string MockEnv(const std::string& json) { return "ZELK_MOCK_COLLECTOR=" + json; }
std::string TestEnv(const std::string& json) { return "ZELK_TEST_PLUGIN=" + json; }

// googletest builds a new fixture for each test, so a plugin, catalog entry or log line from one
// test is not seen by the next. Tests that need other options or repeated loads of the same plugin
// make their own manager and use mgr_ for nothing.
class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    catalog_ = std::make_shared<CatalogDouble>();
    mgr_ = newPluginManager();
    // The fixture keeps its own reference to the catalog, so a test can read what the manager
    // recorded there, or tell it to refuse a type, without going through the manager.
    mgr_->SetMetricCatalog(catalog_);
    mgr_->SetPluginLoadTimeout(std::chrono::seconds(20));
  }
  // Runs after a test body even when an ASSERT ended it early. It polls instead of looking once,
  // because a process may still be on its way out when the body returns.
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << "a plugin process was left";
  }

  // The name is that of the program file inside dir_, not the plugin's own name, which the plugin
  // reports itself: the file "mock-upper" gets loaded as "mymock". Loads within one test need
  // different plugin names or versions, or the second is refused.
  LoadResult Load(const std::string& name, const std::string& program, const std::string& env) {
    return mgr_->PreloadAndKillPlugin(LocalDetails(dir_.path(), name, program, env), nullptr);
  }

  // Reads the error only when there is one, so it can be streamed into an assertion on either
  // outcome.
  std::string Text(const LoadResult& r) { return r ? std::string("ok") : r.error()->Error(); }

  // Declared first and so destroyed last: the folder with the plugin programs is still there while
  // the fixture lets go of its manager.
  TempDir dir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<CatalogDouble> catalog_;
  std::shared_ptr<pluginManager> mgr_;
};

TEST_F(PluginManagerTest, LoadsTheMockCollectorCatalogsItsTypesAndLeavesNoProcess) {
  auto lp = Load("mock-collector", MockCollectorPath(), MockEnv("{}"));
  ASSERT_TRUE(lp) << Text(lp);
  // A loaded plugin is a description: its process is gone by the time the load returns.
  EXPECT_TRUE(ChildPids().empty());

  auto all = mgr_->all();
  // This has to stop the test on failure, as does the next check: indexing a missing key further
  // down would insert an empty entry instead of failing clearly.
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all.contains("collector/mock/1.0.0"));
  // Compares pointers: the table holds the very record that the load returned, not an equal copy.
  EXPECT_EQ(all["collector/mock/1.0.0"], *lp);
  EXPECT_EQ((*lp)->Status(), "loaded");
  EXPECT_TRUE((*lp)->LoadedTimestamp().has_value());
  EXPECT_NE((*lp)->Policy(), nullptr);
  // The value used when no plugin configuration gives a grpc_timeout; the configuration test below
  // expects the same 50 seconds for values it cannot use.
  EXPECT_EQ((*lp)->Timeout(), std::chrono::seconds(50));
  EXPECT_FALSE((*lp)->IsRemote());
  EXPECT_EQ((*lp)->PluginPath(), dir_.File("mock-collector"));

  // The catalogue announces version 0; the catalog gets the plugin's version.
  auto types = catalog_->Of("collector/mock/1.0.0");
  ASSERT_EQ(types.size(), 3u);
  // A set would hide duplicates, so the size check before it matters: three entries and three
  // distinct names together mean that no type was recorded twice.
  std::set<std::string> names;
  for (const auto& t : types) {
    names.insert(t.ns);
    EXPECT_EQ(t.version, "1.0.0");
  }
  EXPECT_EQ(names, (std::set<std::string>{"/zelk/mock/foo", "/zelk/mock/bar", "/zelk/mock/*/baz"}));
  EXPECT_TRUE(sink_->Contains("Plugin load called"));
  // Either message counts as a proper ending; the test does not depend on which way the process
  // went.
  EXPECT_TRUE(sink_->Contains("Plugin terminated successfully") ||
              sink_->Contains("Plugin has exited successfully"));

  // The same plugin again: refused with the plugin's fields, the first record stays, and the
  // second process does not outlive the refusal.
  auto again = Load("mock-collector", MockCollectorPath(), MockEnv("{}"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->Error(),
            "plugin is already loaded, details: map[plugin-name:mock plugin-type:collector "
            "plugin-version:1.0.0]");
  EXPECT_EQ(mgr_->all().at("collector/mock/1.0.0"), *lp);
  // Still three: the refused load neither added types under the shared key nor took away those of
  // the plugin that stays loaded.
  EXPECT_EQ(catalog_->Of("collector/mock/1.0.0").size(), 3u);
}

TEST_F(PluginManagerTest, NameWithCapitalsIsKeyedInLowerCaseWithOneWarning) {
  auto lp = Load("mock-upper", MockCollectorPath(), MockEnv(R"({"name":"MyMock"})"));
  ASSERT_TRUE(lp) << Text(lp);
  // Lower-casing happens before the record is keyed, so the name, the table key and the catalog
  // key below agree. The original spelling survives in the warning's field.
  EXPECT_EQ((*lp)->Name(), "mymock");
  EXPECT_TRUE(mgr_->all().contains("collector/mymock/1.0.0"));
  auto warnings = sink_->WithMessage("Uppercase plugin name");
  // Must be an ASSERT, since the next lines index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("plugin-name")), "MyMock");
  EXPECT_EQ(catalog_->Of("collector/mymock/1.0.0").size(), 3u);
}

TEST_F(PluginManagerTest, LookupsAndUnloadOfTheLatestVersion) {
  ASSERT_TRUE(Load("v1", MockCollectorPath(), MockEnv(R"({"version":1})")));
  // A different version gives a different key, so this is no duplicate: collector/mock/1.0.0 and
  // collector/mock/2.0.0 are now loaded side by side.
  ASSERT_TRUE(Load("v2", MockCollectorPath(), MockEnv(R"({"version":2})")));

  struct Case {
    std::string key;
    std::string want;  // the version found, or the error
  };
  // Version 0.0.0 in a key asks for the latest, so with 1.0.0 and 2.0.0 loaded it finds 2.0.0.
  // Another version must match exactly, so 3.0.0 finds nothing. A key with two parts and a key
  // whose version does not parse both end as "bad key", not as "plugin not found".
  for (const Case& c : std::vector<Case>{{"collector/mock/1.0.0", "1.0.0"},
                                         {"collector/mock/0.0.0", "2.0.0"},
                                         {"collector/mock/3.0.0", "plugin not found"},
                                         {"collector/other/0.0.0", "plugin not found"},
                                         {"collector/mock", "bad key"},
                                         {"collector/mock/abc", "bad key"}}) {
    auto got = mgr_->get(c.key);
    // One string stands for both outcomes, the found version or the error text, so a single column
    // of the table covers them.
    EXPECT_EQ(got ? (*got)->Version().String() : got.error().Text(), c.want) << c.key;
  }
  EXPECT_TRUE(sink_->Contains("Cannot parse semver"));

  // A default-constructed version selects the latest here too, as 0.0.0 does in a key, so 2.0.0
  // goes and 1.0.0 stays.
  auto gone = mgr_->UnloadPlugin("mock", PluginType::kCollector, pkg::semverutil::Version{});
  ASSERT_TRUE(gone) << Text(gone);
  EXPECT_EQ((*gone)->Version().String(), "2.0.0");
  auto left = mgr_->all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("collector/mock/1.0.0"));
  // Unloading takes away the catalog entries of that version alone; the older version of the same
  // plugin keeps its three.
  EXPECT_TRUE(catalog_->Of("collector/mock/2.0.0").empty());
  EXPECT_EQ(catalog_->Of("collector/mock/1.0.0").size(), 3u);

  // An explicit version never falls back to the latest: 1.0.0 is still loaded, yet asking for
  // 9.0.0 is an error that names the version asked for.
  auto missing = mgr_->UnloadPlugin("mock", PluginType::kCollector, *FromString("9.0.0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(),
            "plugin not found, details: map[plugin-name:mock plugin-type:collector "
            "plugin-version:9.0.0]");

  // Teardown has work to do at this point, because 1.0.0 and its types are still recorded; both
  // the table and the catalog must end up empty.
  mgr_->teardown();
  EXPECT_TRUE(mgr_->all().empty());
  EXPECT_TRUE(catalog_->Entries().empty());
}

TEST_F(PluginManagerTest, GrpcTimeoutFromThePluginConfiguration) {
  struct Case {
    std::string name;
    core::ctypes::ConfigValue value;
    std::chrono::seconds want;
    std::string warning;
  };
  // An integer counts as seconds and a text is read as a duration, so 10 gives 10 s and "15s"
  // gives 15 s. Text that does not parse and a value of another type both leave the default of 50
  // s, each with its own warning; the load succeeds all the same.
  const std::vector<Case> cases = {
      {"integer", core::ctypes::ConfigValueInt{10}, std::chrono::seconds(10), ""},
      {"text", core::ctypes::ConfigValueStr{"15s"}, std::chrono::seconds(15), ""},
      {"bad-text", core::ctypes::ConfigValueStr{"abc"}, std::chrono::seconds(50),
       "Invalid config value"},
      {"bool", core::ctypes::ConfigValueBool{true}, std::chrono::seconds(50),
       "Wrong config value type"},
  };
  for (const Case& c : cases) {
    // Log lines pile up in the shared sink. Without this, a warning from an earlier case would
    // break the count of one, or the check that a good value gives no warning.
    sink_->Clear();
    // A new manager for each case, because all of them load the same plugin and version, which a
    // shared manager would refuse as already loaded. It gets no catalog, and the load works
    // without one.
    auto mgr = newPluginManager();
    auto config = core::control::NewPluginConfig();
    config->All->AddItem("grpc_timeout", c.value);
    // Has to come before the load: the timeout under test is the one that the load puts on the
    // plugin's record.
    mgr->SetPluginConfig(config);
    auto lp = mgr->PreloadAndKillPlugin(
        LocalDetails(dir_.path(), "mock-" + c.name, MockCollectorPath(), MockEnv("{}")), nullptr);
    ASSERT_TRUE(lp) << c.name << ": " << Text(lp);
    EXPECT_EQ((*lp)->Timeout(), c.want) << c.name;
    if (!c.warning.empty()) {
      auto w = sink_->WithMessage(c.warning);
      ASSERT_EQ(w.size(), 1u) << c.name;
      EXPECT_EQ(pkg::value::Sprint(w[0].fields.at("config-key")), "grpc_timeout");
    } else {
      EXPECT_FALSE(sink_->Contains("Invalid config value") ||
                   sink_->Contains("Wrong config value type"))
          << c.name;
    }
  }
}

TEST_F(PluginManagerTest, FailedLoadsLeaveNoProcessAndNoCatalogEntries) {
  struct Case {
    std::string name;
    std::string behaviour;
    std::string want;
  };
  // Each case fails at a different stage: the plugin's own reported state, cataloguing its types,
  // fetching its policy, the process ending before its handshake, and the first contact with the
  // announced address. The last column is a prefix of the expected error.
  const std::vector<Case> cases = {
      {"state", R"({"name":"st","state":1,"error_message":"bad config"})",
       "plugin loading did not succeed: bad config\n"},
      // Version 0 leaves a metric type without a version to take; the type before it was
      // recorded already.
      {"version0",
       R"({"name":"v0","version":0,"metric_types_reply":{"metrics":[)"
       R"({"Namespace":[{"Value":"zelk"},{"Value":"one"}],"Version":3},)"
       R"({"Namespace":[{"Value":"zelk"},{"Value":"two"}]}]}})",
       "Received metric with bad version"},
      {"policy", R"({"name":"pol","fail":"no policy today","fail_methods":["GetConfigPolicy"]})",
       "rpc error: code = Unknown desc = no policy today"},
      {"exit", R"({"exit_before_handshake":3})", "plugin has prematurely exited: exit status 3"},
      // The announced address has nobody listening.
      {"ping", R"({"name":"pg","listen_address":"127.0.0.1:1"})",
       "rpc error: code = Unavailable desc = "},
  };
  for (const Case& c : cases) {
    auto lp = Load("test-" + c.name, TestPluginPath(), TestEnv(c.behaviour));
    ASSERT_FALSE(lp) << c.name;
    // Compares the start only, because the text after "desc = " in the unavailable case comes from
    // the RPC layer and is not fixed here.
    EXPECT_TRUE(lp.error()->Error().starts_with(c.want)) << c.name << ": " << lp.error()->Error();
    // Checked inside the loop, so that a leftover process is blamed on the case that left it and
    // not on a later one.
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << c.name;
    // Matters most for version0: its first metric type brings version 3 and is accepted, the
    // second has none and fails the load, so the first must be taken out again.
    EXPECT_TRUE(catalog_->Entries().empty()) << c.name;
    EXPECT_TRUE(mgr_->all().empty()) << c.name;
  }
}

TEST_F(PluginManagerTest, RefusedMetricTypeEndsTheLoad) {
  // Must be set before the load, since the types are added to the catalog while the plugin loads.
  catalog_->FailOn("/zelk/mock/bar");
  auto lp = Load("mock-refused", MockCollectorPath(), MockEnv("{}"));
  ASSERT_FALSE(lp);
  // The caller gets the reason for the refusal alone; that it arose while adding a metric type is
  // told by the log line.
  EXPECT_EQ(lp.error()->Error(), "Metric namespace /zelk/mock/bar is invalid");
  EXPECT_TRUE(sink_->Contains("Error adding loaded metric type"));
  // The types recorded before the refusal belong to a plugin that did not get loaded.
  EXPECT_TRUE(catalog_->Entries().empty());
  EXPECT_TRUE(mgr_->all().empty());
}

TEST_F(PluginManagerTest, LoadTimeOut) {
  // No handshake at all: the caller gives up and the process is ended.
  mgr_->SetPluginLoadTimeout(std::chrono::milliseconds(500));
  // Uses the test plugin, which can be told to stay silent. The load must come back by its timeout
  // and not hang on a process that never speaks.
  auto silent = Load("silent", TestPluginPath(), TestEnv(R"({"silent":true})"));
  ASSERT_FALSE(silent);
  // The load's own wait for the handshake runs out at the same time; on a busy machine its
  // result may reach the caller first.
  EXPECT_THAT(silent.error()->Error(),
              ::testing::AnyOf("timed out waiting for plugin be loaded",
                               "timed out waiting for plugin output silent"));
  EXPECT_TRUE(Eventually([] { return ChildPids().empty(); }));

  // A handshake in time but a slow policy: the caller gives up, the load finishes later.
  mgr_->SetPluginLoadTimeout(std::chrono::seconds(1));
  auto slow =
      Load("slow", TestPluginPath(),
           TestEnv(R"({"name":"slow","delay_ms":2500,"delay_methods":["GetConfigPolicy"]})"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error()->Error(), "timed out waiting for plugin be loaded");
  // A timed-out load may still succeed: the record turns up about a second and a half after the
  // caller got its error. So an error from a load that timed out does not prove that the plugin is
  // absent.
  EXPECT_TRUE(Eventually([&] { return mgr_->all().contains("collector/slow/1.0.0"); }));
  EXPECT_TRUE(Eventually([] { return ChildPids().empty(); }));
}

TEST_F(PluginManagerTest, UnloadRemovesOnlyTheDaemonsOwnTemporaryCopy) {
  TempDir temp;
  // The temporary folder given here is what the manager compares a plugin's path with on unload;
  // the cases below differ in how that path relates to it.
  auto mgr = newPluginManager({OptSetTempDirPath(temp.path())});
  mgr->SetMetricCatalog(catalog_);
  ::zelk::testing::controlv1::WriteLauncher(dir_.path(), "launcher", MockCollectorPath(),
                                            MockEnv("{}"));
  std::ifstream in(dir_.File("launcher"));
  // Stream-buffer iterators copy the bytes as they are, white space included, so the copies made
  // below are exact and still run.
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto copy_into = [&](const std::string& folder) {
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/launcher";
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before its permissions change and before it is started.
    std::ofstream(path) << script;
    // A newly written file is not executable, and the manager has to start it as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto d = std::make_shared<core::Details>();
    d->Exec = {"launcher"};
    d->ExecPath = folder;
    d->Path = path;
    return d;
  };
  // An ASSERT in a lambda leaves the lambda and not the test, so the checks after a call still
  // run. The unload is also what allows the next call, as each one loads mock 1.0.0 into the same
  // manager.
  auto load_and_unload = [&](std::shared_ptr<core::Details> d) {
    auto lp = mgr->PreloadAndKillPlugin(d, nullptr);
    ASSERT_TRUE(lp) << Text(lp);
    auto gone = mgr->UnloadPlugin("mock", PluginType::kCollector, *FromString("1.0.0"));
    ASSERT_TRUE(gone) << Text(gone);
  };

  // A copy the daemon made: "zelk-plugin-XXXXXX" right inside the temporary folder.
  auto written = pkg::fileutils::WriteFile("launcher", temp.path(), "", script);
  ASSERT_TRUE(written) << written.error().Text();
  auto own = std::make_shared<core::Details>();
  own->Exec = {"launcher"};
  own->ExecPath = written->folder;
  own->Path = written->path;
  load_and_unload(own);
  // The whole folder made for the copy has to go, not just the program file in it.
  EXPECT_FALSE(std::filesystem::exists(written->folder));

  // Folders whose path merely holds the temporary folder's text stay.
  const std::vector<std::string> kept = {
      temp.path() + "/nested/zelk-plugin-abcdef",  // not a direct child
      temp.path() + "/mine",                       // not a copy's name
      temp.path() + "-other/zelk-plugin-abcdef",   // beside it, sharing its prefix
      dir_.path() + "/outside",
  };
  for (const auto& folder : kept) {
    // Starts with an empty log, so that the message checked below was caused by this folder and
    // not by the one before.
    sink_->Clear();
    load_and_unload(copy_into(folder));
    EXPECT_TRUE(std::filesystem::exists(folder + "/launcher")) << folder;
    EXPECT_TRUE(sink_->Contains("Nothing to delete as temp path is empty")) << folder;
  }
  // This folder lies beside temp and not inside it, so it is removed by hand.
  std::filesystem::remove_all(temp.path() + "-other");

  // A link named like a copy is not followed.
  const std::string target = dir_.path() + "/link-target";
  // The details returned here point at the real folder; both paths are switched to the link below,
  // so that the manager sees what looks like a direct child of its temporary folder.
  auto linked = copy_into(target);
  const std::string link = temp.path() + "/zelk-plugin-linked";
  std::filesystem::create_directory_symlink(target, link);
  linked->Path = link + "/launcher";
  linked->ExecPath = link;
  load_and_unload(linked);
  // Looks through the real path: had the removal followed the link, the program would be gone from
  // here.
  EXPECT_TRUE(std::filesystem::exists(target + "/launcher"));

  // Without a temporary folder nothing is ever removed.
  auto plain = newPluginManager();
  // The same kind of folder as the one removed at the start of this test. What differs is that
  // this manager was given no temporary folder, so the copy has to survive the unload.
  auto again = pkg::fileutils::WriteFile("launcher", temp.path(), "", script);
  ASSERT_TRUE(again);
  auto d = std::make_shared<core::Details>();
  d->Exec = {"launcher"};
  d->ExecPath = again->folder;
  d->Path = again->path;
  ASSERT_TRUE(plain->PreloadAndKillPlugin(d, nullptr));
  ASSERT_TRUE(plain->UnloadPlugin("mock", PluginType::kCollector, *FromString("1.0.0")));
  EXPECT_TRUE(std::filesystem::exists(again->path));
}

TEST_F(PluginManagerTest, LaunchArgumentAndTags) {
  auto mgr = newPluginManager({OptSetPprof(true)});
  auto arg = mgr->GenerateArgs(4);
  // Compares the whole text, so a renamed, added or reordered key fails the test too. LogLevel is
  // the argument given above, and Pprof follows the manager's option.
  EXPECT_EQ(arg.ToJSON(),
            R"({"LogLevel":4,"PingTimeoutDuration":6000000000,"NoDaemon":false,"Pprof":true,)"
            R"("CertPath":"","KeyPath":"","RootCertPaths":"","TLSEnabled":false})");

  // Standard tags are keyed by namespace prefix: those of "/zelk/mock" reach /zelk/mock/foo, while
  // "/other" does not match, so "never" must not show up.
  mgr->SetPluginTags(
      {{"/zelk/mock", {{"dc", "east"}, {"env", "std"}}}, {"/other", {{"never", "x"}}}});
  plugin::MetricType m;
  m.Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "mock", "foo"});
  m.Tags_ = {{"own", "1"}, {"dc", "mine"}};
  m.Unit_ = "B";
  auto standard = mgr->AddStandardAndWorkflowTags(m);
  // Standard tags win over the metric's own: dc changes from mine to east, env is added, and own
  // stays because nothing else sets it.
  EXPECT_EQ(standard->Tags(), (core::metric::Tags{{"own", "1"}, {"dc", "east"}, {"env", "std"}}));
  EXPECT_EQ(standard->Unit(), "B");
  const core::metric::TagsByNamespace workflow = {{"/zelk", {{"env", "task"}}}};
  auto both = mgr->AddStandardAndWorkflowTags(m, &workflow);
  // Workflow tags are applied last. "/zelk" is a prefix of the metric's namespace, so env=task
  // replaces the standard env=std, while dc=east stays because the workflow does not set it.
  EXPECT_EQ(both->Tags(), (core::metric::Tags{{"own", "1"}, {"dc", "east"}, {"env", "task"}}));
  // The metric itself keeps its tags.
  EXPECT_EQ(m.Tags_.at("dc"), "mine");
}

// Collected metrics share one record block and tag tables, and may sit in a cache cell or another
// task's batch: tagging a batch gives each metric what the one-metric form gives, and every metric
// held elsewhere keeps its tags.
TEST_F(PluginManagerTest, BatchTaggingMatchesOneByOneAndLeavesHeldMetricsAlone) {
  auto mgr = newPluginManager({});
  mgr->SetPluginTags({{"/zelk/mock", {{"dc", "east"}}}, {"/other", {{"never", "x"}}}});
  // Matches the "b" metrics and not "a", so the batch mixes metrics that get both kinds of tags,
  // one kind or none. For example, "b" with own=1 and dc=mine ends as own=1, dc=east, env=task.
  const core::metric::TagsByNamespace workflow = {{"/zelk/mock/b", {{"env", "task"}}}};

  using Tags = core::metric::Tags;
  const auto version = *FromString("1.0.0");
  const pkg::timefmt::TimePoint at(std::chrono::seconds(1700000000));
  // One table shared by the first five rows. A write in place for one of them would show in the
  // others, and is caught by the last check of the test.
  auto same = std::make_shared<const Tags>(Tags{{"own", "1"}, {"dc", "mine"}});
  auto other = std::make_shared<const Tags>(Tags{{"env", "own"}});
  // Covers neighbours with the same namespace and table, the same table under other namespaces,
  // the same namespace with another table, a namespace that no tag set matches, and a metric with
  // no table at all.
  const std::vector<std::pair<std::vector<std::string>, std::shared_ptr<const Tags>>> rows = {
      {{"zelk", "mock", "a"}, same},
      {{"zelk", "mock", "b"}, same},
      {{"zelk", "mock", "b"}, same},
      {{"other", "x"}, same},
      {{"none", "y"}, same},
      {{"zelk", "mock", "b"}, other},
      {{"zelk", "mock", "b"}, nullptr},
  };
  auto block = std::make_shared<std::vector<plugin::client::metric>>();
  block->reserve(rows.size());
  for (const auto& [ns, tags] : rows) {
    block->emplace_back(core::metric::Namespace().AddStaticElements(ns), version, nullptr, at, at,
                        pkg::value::Value(1.5), tags, "d", "B");
  }
  std::vector<std::shared_ptr<core::metric::Metric>> batch;
  // An aliasing pointer: it points at one metric but shares ownership of the whole block, so a
  // single metric still in use keeps all of them alive.
  for (auto& m : *block) batch.push_back(std::shared_ptr<core::metric::Metric>(block, &m));
  // A metric tagged already, one record held elsewhere too and one nobody else holds.
  batch.push_back(std::make_shared<plugin::taggedMetric>(
      batch[1], std::make_shared<const Tags>(Tags{{"collector_plugin", "mock"}})));
  auto held = std::make_shared<plugin::MetricType>();
  held->Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "mock", "b"});
  held->Tags_ = {{"own", "2"}};
  batch.push_back(held);
  // Made as a copy of held, with a tag value of its own, so that a mix-up between the two records
  // shows in the results.
  auto lone = std::make_shared<plugin::MetricType>(*held);
  lone->Tags_ = {{"own", "3"}};

  // The expected results come from the one-metric form and are computed before the batch is
  // tagged, because tagging may replace or change what the batch points to.
  std::vector<std::shared_ptr<plugin::MetricType>> want;
  for (const auto& m : batch) want.push_back(mgr->AddStandardAndWorkflowTags(*m, &workflow));
  want.push_back(mgr->AddStandardAndWorkflowTags(*lone, &workflow));
  // Gives each metric in the batch so far a second owner. lone is left out on purpose and moved in
  // afterwards, so the batch is its sole holder; adding it before this copy would lose that case.
  const auto elsewhere = batch;
  // Holds the tags by value, so later changes to the metrics cannot alter what they are compared
  // with.
  std::vector<Tags> tags_before;
  for (const auto& m : elsewhere) tags_before.push_back(m->Tags());
  batch.push_back(std::move(lone));

  mgr->AddStandardAndWorkflowTagsToAll(batch, &workflow);
  ASSERT_EQ(batch.size(), want.size());
  // Tagging must keep order and length, since results are matched by index. The fields other than
  // tags are compared as well, because a tagged metric may be a new object that has to carry them
  // over.
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch[i]->Tags(), want[i]->Tags());
    EXPECT_EQ(batch[i]->Namespace().String(), want[i]->Namespace().String());
    EXPECT_EQ(batch[i]->Version(), want[i]->Version());
    EXPECT_EQ(batch[i]->Unit(), want[i]->Unit());
    EXPECT_EQ(batch[i]->Description(), want[i]->Description());
    EXPECT_EQ(pkg::value::Sprint(batch[i]->Data()), pkg::value::Sprint(want[i]->Data()));
    EXPECT_EQ(batch[i]->Timestamp(), want[i]->Timestamp());
    EXPECT_EQ(batch[i]->LastAdvertisedTime(), want[i]->LastAdvertisedTime());
    // This pointer may be null, which is accepted; when there is a table, it must agree with what
    // Tags() returns.
    if (const core::metric::Tags* held_tags = batch[i]->HeldTags()) {
      EXPECT_EQ(*held_tags, want[i]->Tags());
    }
  }
  // elsewhere still points at the original objects, so this shows whether tagging wrote to a
  // metric that somebody else holds.
  for (size_t i = 0; i < elsewhere.size(); ++i) {
    EXPECT_EQ(elsewhere[i]->Tags(), tags_before[i]) << i;
  }
  EXPECT_EQ(*same, (Tags{{"own", "1"}, {"dc", "mine"}}));
}

}  // namespace
}  // namespace zelk::control::v1
