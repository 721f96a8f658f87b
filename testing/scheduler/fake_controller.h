// A plugins controller that records what it is asked and answers what the test set, for tests of
// the scheduler's walks, task creation and jobs.
//
//   auto ctrl = std::make_shared<FakeController>("local");
//   ctrl->attach_errors = {...};                 // answered by AttachPlugins
//   ...
//   EXPECT_EQ(ctrl->Calls(), (std::vector<std::string>{"AttachPlugins task-1"}));
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/plugin/plugins_controller.h"

namespace zelk::testing::scheduler {

class FakeController : public zelk::scheduler::plugin::PluginsController {
 public:
  using Metrics = zelk::scheduler::plugin::Metrics;
  using MetricsAndErrors = zelk::scheduler::plugin::MetricsAndErrors;
  using RequestedMetrics = zelk::scheduler::plugin::RequestedMetrics;
  using ConfigTree = zelk::scheduler::plugin::ConfigTree;

  explicit FakeController(std::string name = "") : name(std::move(name)) {}

  // What the test names this controller (a proxy's "host:port", say).
  const std::string name;

  // Answers; set them before the controller is shared.
  core::serror::ZelkErrors attach_errors;
  core::serror::ZelkErrors detach_errors;
  core::serror::ZelkErrors reattach_errors;
  core::serror::ZelkErrors validate_errors;
  MetricsAndErrors collected;
  std::vector<Error> publish_errors;
  std::optional<Error> load_error;

  // "<operation> <task id or plugin name>" per call, in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  core::serror::ZelkErrors AttachPlugins(const std::string& task_id, const RequestedMetrics&,
                                         const core::SubscribedPlugins&,
                                         const ConfigTree&) override {
    Record("AttachPlugins " + task_id);
    return attach_errors;
  }
  MetricsAndErrors CollectMetrics(const std::string& task_id,
                                  const core::metric::TagsByNamespace&) override {
    Record("CollectMetrics " + task_id);
    return collected;
  }
  core::serror::ZelkErrors DetachPlugins(const std::string& task_id) override {
    Record("DetachPlugins " + task_id);
    return detach_errors;
  }
  Result<std::shared_ptr<const core::TaskDetails>> GetTaskDetails(
      const std::string& task_id) override {
    Record("GetTaskDetails " + task_id);
    return std::make_shared<const core::TaskDetail>();
  }
  Result<void> LoadPlugin(const std::string&, const std::string& plugin_name, const std::string&,
                          core::plugin::PluginType, core::plugin::RuntimeKind,
                          const pkg::semverutil::Version&) override {
    Record("LoadPlugin " + plugin_name);
    if (load_error) return Fail(*load_error);
    return {};
  }
  MetricsAndErrors ProcessMetrics(const Metrics& metrics, const core::ctypes::ConfigTable&,
                                  const std::string&, const std::string& plugin_name,
                                  const pkg::semverutil::Version&) override {
    Record("ProcessMetrics " + plugin_name);
    return {metrics, {}};
  }
  std::vector<Error> PublishMetrics(const Metrics&, const core::ctypes::ConfigTable&,
                                    const std::string&, const std::string& plugin_name,
                                    const pkg::semverutil::Version&) override {
    Record("PublishMetrics " + plugin_name);
    return publish_errors;
  }
  core::serror::ZelkErrors ReattachPlugins(const std::string& task_id, const RequestedMetrics&,
                                           const core::SubscribedPlugins&, const ConfigTree&,
                                           const std::vector<core::plugin::PluginType>&) override {
    Record("ReattachPlugins " + task_id);
    return reattach_errors;
  }
  zelk::scheduler::plugin::MetricsStream StreamMetrics(const std::string& task_id,
                                                       const core::metric::TagsByNamespace&,
                                                       std::chrono::nanoseconds, int64_t) override {
    Record("StreamMetrics " + task_id);
    return {.metrics = {}, .errors = {}, .setup_errors = {Error("streaming not faked")}};
  }
  core::serror::ZelkErrors Validate(const RequestedMetrics&, const core::SubscribedPlugins&,
                                    const ConfigTree&,
                                    const std::vector<core::SubscribedPluginAssert>&) override {
    Record("Validate");
    return validate_errors;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zelk::testing::scheduler
