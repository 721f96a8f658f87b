// The scheduler running version-2 tasks through the real control-v2 module: the test collector
// of testing/plugins/v2 as a process and compiled in, publishing into the test file publisher.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/v2/control.h"
#include "core/events/topic_channel.h"
#include "core/task_manifest/manifest.h"
#include "pkg/paths/paths.h"
#include "scheduler/scheduler.h"
#include "testing/plugins/v2/paths.h"
#include "testing/process/children.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/registered.h"

namespace zelk::control::v2 {
namespace {

using std::chrono::seconds;
using testing::support::Eventually;

// The PID of this process's child named `comm` (first 15 bytes), or 0.
pid_t Child(const std::string& comm) {
  // With several children of that name the first one found counts.
  const std::vector<pid_t> found = testing::process::ChildrenNamed(comm);
  return found.empty() ? 0 : found.front();
}

// Lines of the publisher's file that carry the collector's tag.
size_t TaggedLines(const std::string& file) {
  // A file that does not exist yet reads as no lines, so this can be polled before the first
  // publish.
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // The comparison adds 0 or 1, so a line counts once however often the tag occurs in it.
    n += line.find(R"("collector_plugin":"mock-v2")") != std::string::npos;
  }
  return n;
}

class SchedulerV2E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
    cfg->PluginPath = pkg::paths::Dir(testing::plugins::v2::MockCollectorPath());
    cfg->TempDirPath = dir_.path();
    // Frequent checks let a killed collector be noticed soon, well inside the waits of the tests.
    cfg->PluginsHealthCheckFrequency = std::chrono::milliseconds(200);
    cfg->PluginsHealthCheckTimeout = seconds(2);
    control_ = New(cfg).value();
    // Both modules get the channel before they start, so events from the start on have somewhere
    // to go.
    control_->BindEventsChannel(channel_);
    scheduler_ = scheduler::New(scheduler::GetDefaultConfig());
    scheduler_->AddPluginsController(control_, 2);
    scheduler_->BindEventsChannel(channel_);
    ASSERT_TRUE(control_->Start());
    ASSERT_TRUE(scheduler_->Start());
  }
  // The scheduler stops first because it calls into control_; the topic that both publish to
  // closes last.
  void TearDown() override {
    scheduler_->Stop();
    control_->Stop();
    (void)topic_->Close();
  }

  // An empty collector_binary leaves the binary_name field out, which is how the compiled-in
  // collector is asked for. The publisher is named by its binary in either case.
  std::string Manifest(const std::string& collector_binary) const {
    return R"({"version":2,"schedule":{"type":"simple","interval":"200ms"},"plugins":[)"
           R"({"plugin_name":"mock-v2",)" +
           (collector_binary.empty() ? "" : R"("binary_name":")" + collector_binary + R"(",)") +
           R"("config":{"count":2},"publish":[{"plugin_name":"mock-file-v2",)"
           R"("binary_name":"zelk-test-v2-publisher-file","config":{"file":")" +
           file_ + R"("}}]}]})";
  }

  // Gives null after a failure, which the tests check before they use the task.
  std::shared_ptr<core::task::Task> Create(const std::string& manifest) {
    std::istringstream body(manifest);
    auto made = core::task_manifest::CreateTasksFromContent(body, true, scheduler_.get());
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    return made ? made->front() : nullptr;
  }

  // Declaration order matters: file_ is built from dir_, and channel_ from topic_. Members are
  // destroyed in reverse, so the directory outlives the modules.
  testing::support::TempDir dir_;
  const std::string file_ = dir_.path() + "/published.jsonl";
  std::shared_ptr<core::events::TopicChannel> topic_ =
      std::make_shared<core::events::TopicChannel>();
  std::shared_ptr<core::events::PubSubChannel> channel_ =
      core::events::NewPubSubChannel(topic_, pkg::log::Entry());
  std::shared_ptr<pluginControl> control_;
  std::shared_ptr<scheduler::scheduler> scheduler_;
};

TEST_F(SchedulerV2E2ETest, ATaskOfAPluginProgramSurvivesItsCollectorsDeath) {
  auto task = Create(Manifest("zelk-test-v2-collector-mock"));
  ASSERT_TRUE(task);
  ASSERT_TRUE(Eventually([&] { return TaggedLines(file_) >= 2; }, seconds(60)));
  const pid_t first = Child("zelk-test-v2-collector-mock");
  // A PID of 0 would make kill signal this test's whole process group, so the test has to stop
  // here.
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        // The killed child may still be listed for a while, so a PID other than the first is what
        // proves a restart.
        const pid_t now = Child("zelk-test-v2-collector-mock");
        return now != 0 && now != first;
      },
      seconds(60)));
  // Counted once the new collector is up: with 5 lines by now, the test waits for 7, so publishing
  // has to go on after the restart.
  const size_t before = TaggedLines(file_);
  EXPECT_TRUE(Eventually([&] { return TaggedLines(file_) >= before + 2; }, seconds(60)));
  EXPECT_TRUE(scheduler_->RemoveTask(task->ID(), true));
}

TEST_F(SchedulerV2E2ETest, ATaskOfACompiledInCollector) {
  // Has to come before Create, as the manifest names no binary for the collector.
  testing::v2inprocess::RegisterTestPlugins();
  auto task = Create(Manifest(""));
  ASSERT_TRUE(task);
  ASSERT_TRUE(Eventually([&] { return TaggedLines(file_) >= 2; }, seconds(60)));
  EXPECT_EQ(Child("zelk-test-v2-collector-mock"), 0);  // nothing was started for the collector
  auto catalog = control_->PluginCatalog();
  bool embedded = false;
  for (const auto& p : catalog) {
    // The cast gives null for an entry of another kind, which the test of v2 then skips.
    auto v2 = std::dynamic_pointer_cast<core::CatalogedPluginV2>(p);
    embedded |= v2 && v2->RuntimeKind() == core::plugin::RuntimeKind::kEmbedded;
  }
  EXPECT_TRUE(embedded);
  EXPECT_TRUE(scheduler_->RemoveTask(task->ID(), true));
}

}  // namespace
}  // namespace zelk::control::v2
