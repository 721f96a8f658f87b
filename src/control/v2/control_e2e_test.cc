// The module driving the test plugin programs of API v2 (testing/plugins/v2) as child processes.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "control/v2/control.h"
#include "control/v2/details_response.h"
#include "core/cdata/tree.h"
#include "pkg/paths/paths.h"
#include "testing/plugins/v2/paths.h"
#include "testing/process/children.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::control::v2 {
namespace {

using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using std::chrono::seconds;
using testing::support::Eventually;

// The PIDs of this process's children whose command name begins with `comm` (the kernel keeps
// 15 bytes of it).
std::vector<pid_t> Children(const std::string& comm) {
  return testing::process::ChildrenNamed(comm);
}

// The node goes in under an empty namespace, which the tree is told to allow before Add is called.
// Bad JSON only marks the test as failed; the function still returns a tree.
std::shared_ptr<core::cdata::ConfigDataTree> Root(const std::string& json) {
  auto node = core::cdata::ConfigDataNode::New();
  EXPECT_TRUE(node->UnmarshalJSON(json));
  auto tree = std::make_shared<core::cdata::ConfigDataTree>();
  tree->SetAllowNoNamespace(true);
  EXPECT_TRUE(tree->Add({}, node));
  return tree;
}

// Runs the module with real child processes. The monitor stays off until a test calls Start, so
// only the restart test sees health checks.
class ControlE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
    // The folder of the mock collector becomes the plugin folder, so LoadCollector can name the
    // program by its file name alone.
    cfg->PluginPath = pkg::paths::Dir(testing::plugins::v2::MockCollectorPath());
    cfg->PluginUploadPath = dir_.path() + "/uploaded";
    cfg->TempDirPath = dir_.path();
    // Short enough for a killed child to be noticed and restarted well within the 60 seconds the
    // restart test waits.
    cfg->PluginsHealthCheckFrequency = std::chrono::milliseconds(200);
    cfg->PluginsHealthCheckTimeout = seconds(2);
    config_ = cfg;
    control_ = New(config_).value();
  }
  // A test may have stopped the control already, as the restart test does, so Stop has to bear a
  // second call.
  void TearDown() override { control_->Stop(); }

  Result<void> LoadCollector(const std::string& task) {
    return control_->LoadPlugin(task, "mock-v2", "zelk-test-v2-collector-mock",
                                PluginType::kCollector, RuntimeKind::kLocal, v1_);
  }

  testing::support::TempDir dir_;
  std::shared_ptr<const core::control::Config> config_;
  std::shared_ptr<pluginControl> control_;
  const pkg::semverutil::Version v1_ = pkg::semverutil::Parse("1.0.0").value();
  const std::string comm_ = "zelk-test-v2-collector-mock";
};

TEST_F(ControlE2ETest, AKilledCollectorIsRestartedWithItsTasks) {
  ASSERT_TRUE(LoadCollector("t1"));
  // The count of 3 in the configuration is what makes each collection return three metrics.
  // Getting three again after the restart shows that the new process received this configuration,
  // not just the task id.
  ASSERT_TRUE(control_->AttachPlugins("t1", {}, {}, Root(R"({"count":3})")).empty());
  auto first = control_->CollectMetrics("t1", {});
  ASSERT_TRUE(first.errors.empty()) << first.errors[0].Text();
  ASSERT_EQ(first.metrics.size(), 3u);
  EXPECT_EQ(first.metrics[0]->Tags().at("collector_plugin"), "mock-v2");
  auto pids = Children(comm_);
  ASSERT_EQ(pids.size(), 1u);

  // The monitor starts only after the PID was read, so pids[0] belongs to the first process and
  // any other PID means a restart.
  ASSERT_TRUE(control_->Start());
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        // Between the kill and the restart the list may be empty or still show the old PID; both
        // just keep the poll going.
        auto now = Children(comm_);
        return now.size() == 1 && now[0] != pids[0];
      },
      seconds(60)));
  // The restarted plugin got the task again with the same configuration.
  ASSERT_TRUE(Eventually(
      [&] {
        auto again = control_->CollectMetrics("t1", {});
        return again.errors.empty() && again.metrics.size() == 3;
      },
      seconds(30)));

  control_->Stop();
  EXPECT_TRUE(Eventually([&] { return Children(comm_).empty(); }, seconds(30)));
  EXPECT_TRUE(control_->PluginCatalog().empty());
}

TEST_F(ControlE2ETest, UploadsAreCheckedAndReportedButNotStarted) {
  // Each upload has the same bytes. Only the version differs, and it is given both in the metadata
  // and in the call.
  auto upload = [&](const std::string& version) {
    // Nothing runs the upload: a small file stands for the program.
    const std::string file = dir_.path() + "/mock-v2";
    const std::string bytes = "#!/bin/sh\nexit 0\n";
    std::ofstream(file) << bytes;
    nlohmann::json meta = {{"Meta", {{"RPCVersion", "2.0.0"}}},
                           {"Plugin", {{"Name", "mock-v2"}, {"Version", version}, {"Type", 0}}},
                           {"GRPC", {{"IP", "127.0.0.1"}, {"Port", 0}}}};
    auto rp = core::RequestedPluginWithMetaFactory().Create(file, meta.dump(), bytes);
    EXPECT_TRUE(rp);
    return control_->SaveAndLoad("mock-v2", PluginType::kCollector,
                                 pkg::semverutil::Parse(version).value(), std::move(*rp));
  };
  // The version folder below this one has dashes for dots: 0.9.0 is kept in "0-9-0".
  const std::string folder = config_->PluginUploadPath + "/collector/mock-v2/";

  auto first = upload("1.0.0");
  ASSERT_TRUE(first) << first.error()->Error();
  auto* record = dynamic_cast<pluginDetailsResponseType*>(first->get());
  ASSERT_NE(record, nullptr);
  auto json = nlohmann::json::parse(record->MarshalJSON().value());
  // The null shows that no instance exists for the upload, and the empty catalog below confirms
  // it.
  EXPECT_EQ(json["instances"], nullptr);
  EXPECT_EQ(json["binary"]["check_sum"].get<std::string>().size(), size_t{64});
  EXPECT_EQ(json["binary"]["check_sum"].get<std::string>().find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(json["log_level"], "");
  EXPECT_FALSE(record->LoadedTimestamp());
  EXPECT_TRUE(Children(comm_).empty());
  EXPECT_TRUE(control_->PluginCatalog().empty());

  // With 1.0.0 running, the upload of 1.2.0 is refused and must leave no folder behind, while
  // 0.9.0 is accepted and its folder stays.
  ASSERT_TRUE(LoadCollector("t1"));
  auto newer = upload("1.2.0");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error()->Error(), "plugin already loaded");
  EXPECT_FALSE(std::filesystem::exists(folder + "1-2-0"));
  auto older = upload("0.9.0");
  ASSERT_TRUE(older) << older.error()->Error();
  EXPECT_TRUE(std::filesystem::exists(folder + "0-9-0"));
}

TEST_F(ControlE2ETest, AHandshakeOfAnotherPluginLeavesNoInstance) {
  // The program starts and introduces itself as "mock-v2", so the name check can fail only after a
  // process exists. The failed load therefore has to end that process too, not just drop the entry
  // from the catalog.
  auto r = control_->LoadPlugin("t1", "mine", "zelk-test-v2-collector-mock", PluginType::kCollector,
                                RuntimeKind::kLocal, v1_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "action error: invalid name returned from plugin: mock-v2 (expected: mine)");
  EXPECT_TRUE(control_->PluginCatalog().empty());
  EXPECT_TRUE(Eventually([&] { return Children(comm_).empty(); }, seconds(30)));
}

}  // namespace
}  // namespace zelk::control::v2
