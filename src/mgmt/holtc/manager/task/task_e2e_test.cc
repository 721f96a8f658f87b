// Records of kind "task" rendered and applied to the real scheduler, whose version-2 tasks run the
// v2 test collector program through plugin control v2 into the compiled-in `file` publisher.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/v2/control.h"
#include "control/v2/plugin/inprocess/registry.h"
#include "core/events/topic_channel.h"
#include "mgmt/holtc/manager/task/apply.h"
#include "mgmt/holtc/manager/task/task_manager.h"
#include "mgmt/holtc/manager/task/template.h"
#include "pkg/paths/paths.h"
#include "scheduler/scheduler.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::mgmt::holtc::manager::task {
namespace {

using std::chrono::seconds;
using ::zelk::testing::support::Eventually;

size_t Lines(const std::string& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find(R"("collector_plugin":"mock-v2")") != std::string::npos;
  }
  return n;
}

class Source final : public TemplateSource {
 public:
  Result<std::string> GetKETKEN() override { return std::string("ket"); }
  Result<std::string> GetJWT() override { return std::string("jwt"); }
  std::string Endpoint() const override { return "127.0.0.1:5001"; }
  ::zelk::holt_plugin_lib::pkg::credentials::CertificateData Certs() const override { return {}; }
};

class TaskRecordsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::v2::plugin::inprocess::RegisterCompiledInPlugins();
    auto cfg = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
    cfg->PluginPath = pkg::paths::Dir(::zelk::testing::plugins::v2::MockCollectorPath());
    cfg->TempDirPath = dir_.path();
    cfg->PluginsHealthCheckFrequency = std::chrono::milliseconds(200);
    cfg->PluginsHealthCheckTimeout = seconds(2);
    control_ = control::v2::New(cfg).value();
    control_->BindEventsChannel(channel_);
    scheduler_ = scheduler::New(scheduler::GetDefaultConfig());
    scheduler_->AddPluginsController(control_, 2);
    scheduler_->BindEventsChannel(channel_);
    ASSERT_TRUE(control_->Start());
    ASSERT_TRUE(scheduler_->Start());
    tm_ = NewTaskManager(NewTaskLoader(scheduler_));
  }
  void TearDown() override {
    scheduler_->Stop();
    control_->Stop();
    (void)topic_->Close();
  }

  // A record's payload: the collector program publishing into the file `out-<name>.json`, whose
  // name comes from the template.
  std::string Record(const std::string& name, const std::string& collector = "mock-v2") const {
    return "version: 2\n"
           "schedule: {type: simple, interval: 200ms}\n"
           "plugins:\n"
           "  - plugin_name: " +
           collector +
           "\n"
           "    binary_name: zelk-test-v2-collector-mock\n"
           "    config: {count: 2}\n"
           "    publish:\n"
           "      - plugin_name: file\n"
           "        config: {file: \"" +
           dir_.path() + "/out-" + name + "-{{.Token.KETKEN}}.json\"}\n";
  }
  std::string Out(const std::string& name) const {
    return dir_.path() + "/out-" + name + "-ket.json";
  }

  Result<void> Apply(const std::string& key, int64_t revision, const std::string& payload) {
    return ApplyTaskRecord(renderer_, source_, *tm_, key, "task", revision, payload);
  }

  std::vector<std::string> TaskNames() const {
    std::vector<std::string> names;
    for (const auto& [id, t] : scheduler_->GetTasks()) names.push_back(t->GetName());
    return names;
  }

  ::zelk::testing::support::TempDir dir_;
  std::shared_ptr<core::events::TopicChannel> topic_ =
      std::make_shared<core::events::TopicChannel>();
  std::shared_ptr<core::events::PubSubChannel> channel_ =
      core::events::NewPubSubChannel(topic_, pkg::log::Entry());
  std::shared_ptr<control::v2::pluginControl> control_;
  std::shared_ptr<scheduler::scheduler> scheduler_;
  std::shared_ptr<taskManager> tm_;
  templateRenderer renderer_;
  Source source_;
};

TEST_F(TaskRecordsE2ETest, ARecordIsCreatedReplacedAndRemoved) {
  const std::string key = "4f0e7c1a-93b2-4c55-8d1e-0a9f3b6c2d71";
  ASSERT_TRUE(Apply(key, 5, Record("first")));
  auto tasks = scheduler_->GetTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string first_id = tasks.begin()->first;
  const std::string prefix = first_id.substr(0, first_id.find('-'));
  EXPECT_EQ(tasks.begin()->second->GetName(), "HOLTC-" + prefix + "-00");
  ASSERT_TRUE(Eventually([&] { return Lines(Out("first")) >= 2; }, seconds(60)));
  const RecordOfTask info = tm_->getRecordInfo(first_id);
  EXPECT_EQ(info.key, key);
  EXPECT_EQ(info.revision, 5);
  EXPECT_TRUE(info.active);

  // A newer record: the old task goes, the new one runs.
  ASSERT_TRUE(Apply(key, 9, Record("second")));
  tasks = scheduler_->GetTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_NE(tasks.begin()->first, first_id);
  EXPECT_EQ(tm_->getRecordInfo(first_id).key, "");
  ASSERT_TRUE(Eventually([&] { return Lines(Out("second")) >= 2; }, seconds(60)));
  const size_t first_lines = Lines(Out("first"));

  // An empty payload removes it; the same record again finds nothing to remove.
  ASSERT_TRUE(Apply(key, 10, ""));
  EXPECT_TRUE(scheduler_->GetTasks().empty());
  auto again = Apply(key, 10, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "cannot remove, task does not exist");
  EXPECT_EQ(Lines(Out("first")), first_lines);
}

TEST_F(TaskRecordsE2ETest, FailuresLeaveNoTasks) {
  const std::string key = "9a1b2c3d-0000-4000-8000-000000000001";
  // A reference the template data does not have: no task, the render error.
  auto bad = Apply(key, 1, "version: 2\nname: {{.Token.X}}\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "template: holtc-inject:2:8: executing \"holtc-inject\" at <.Token.X>: can't "
            "evaluate field X in type config.tokens");
  EXPECT_TRUE(scheduler_->GetTasks().empty());

  // A replacement whose manifest the scheduler refuses leaves the key without tasks.
  ASSERT_TRUE(Apply(key, 2, Record("kept")));
  ASSERT_EQ(scheduler_->GetTasks().size(), 1u);
  auto refused = Apply(key, 3, Record("never", "no-such-collector"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("task load failed: ")) << refused.error().Text();
  EXPECT_TRUE(scheduler_->GetTasks().empty()) << TaskNames().size();
  auto nothing = Apply(key, 4, "");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text(), "cannot remove, task does not exist");
  // The next attempt loads again.
  ASSERT_TRUE(Apply(key, 5, Record("back")));
  EXPECT_EQ(scheduler_->GetTasks().size(), 1u);
}

TEST_F(TaskRecordsE2ETest, UnloadingTasksThatAreGoneCollectsEveryError) {
  ASSERT_TRUE(Apply("k", 1, Record("one")));
  const std::string id = scheduler_->GetTasks().begin()->first;
  auto r = tm_->UnloadTask({"missing-a", id, "missing-b"});
  ASSERT_FALSE(r.has_value());
  auto a = scheduler_->RemoveTask("missing-a", true);
  auto b = scheduler_->RemoveTask("missing-b", true);
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(r.error().Text(), "there were errors while removing tasks: [" + a.error().Text() + " " +
                                  b.error().Text() + "]");
  EXPECT_TRUE(scheduler_->GetTasks().empty());
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager::task
