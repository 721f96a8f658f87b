// A plugins controller that records what it is asked and answers what the test set, for tests of
// the scheduler's walks, task creation and jobs.
//
//   auto ctrl = std::make_shared<FakeController>("local");
//   ctrl->attach_errors = {...};                 // answered by AttachPlugins
//   ...
//   EXPECT_EQ(ctrl->Calls(), (std::vector<std::string>{"AttachPlugins task-1"}));
//
// Where a fixed answer is not enough (a collector that blocks, fails every other call or
// streams), a hook set before sharing answers instead of the field; hooks run on the caller's
// thread, outside the controller's lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/plugin/plugins_controller.h"

namespace zelk::testing::scheduler {

// A plugin as a controller sees it: a name and a type word.
class FakePlugin final : public core::SubscribedPlugin {
 public:
  FakePlugin(std::string name, std::string type_name)
      : name_(std::move(name)), type_name_(std::move(type_name)) {}
  std::string Name() const override { return name_; }
  std::string TypeName() const override { return type_name_; }
  pkg::semverutil::Version Version() const override { return {}; }
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }

 private:
  std::string name_;
  std::string type_name_;
};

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
  // The collectors that serve the requested metrics: Validate applies its checks to them and
  // answers their errors after validate_errors.
  core::SubscribedPlugins validate_collectors;
  MetricsAndErrors collected;
  std::vector<Error> publish_errors;
  std::optional<Error> load_error;

  // Hooks; when set they answer in place of the fields above.
  std::function<MetricsAndErrors(const std::string& task_id)> on_collect;
  std::function<MetricsAndErrors(const Metrics& metrics, const std::string& plugin_name)>
      on_process;
  std::function<std::vector<Error>(const Metrics& metrics, const std::string& plugin_name)>
      on_publish;
  std::function<zelk::scheduler::plugin::MetricsStream(const std::string& task_id)> on_stream;
  std::function<core::serror::ZelkErrors(const std::string& task_id)> on_attach;
  std::function<core::serror::ZelkErrors(const std::string& task_id)> on_detach;
  std::function<std::optional<Error>(const std::string& plugin_name)> on_load;

  // The plugin types of each ReattachPlugins call, in call order.
  std::vector<std::vector<core::plugin::PluginType>> ReattachTypes() const {
    std::lock_guard lock(mu_);
    return reattach_types_;
  }
  // How many calls of `operation` (the first word of a record) were made.
  int Count(std::string_view operation) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) {
      if (c.substr(0, c.find(' ')) == operation) ++n;
    }
    return n;
  }

  // "<operation> <task id or plugin name>" per call, in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  core::serror::ZelkErrors AttachPlugins(const std::string& task_id, const RequestedMetrics&,
                                         const core::SubscribedPlugins&,
                                         const ConfigTree&) override {
    Record("AttachPlugins " + task_id);
    return on_attach ? on_attach(task_id) : attach_errors;
  }
  MetricsAndErrors CollectMetrics(const std::string& task_id,
                                  const core::metric::TagsByNamespace&) override {
    Record("CollectMetrics " + task_id);
    return on_collect ? on_collect(task_id) : collected;
  }
  core::serror::ZelkErrors DetachPlugins(const std::string& task_id) override {
    Record("DetachPlugins " + task_id);
    return on_detach ? on_detach(task_id) : detach_errors;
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
    std::optional<Error> err = on_load ? on_load(plugin_name) : load_error;
    if (err) return Fail(*err);
    return {};
  }
  MetricsAndErrors ProcessMetrics(const Metrics& metrics, const core::ctypes::ConfigTable&,
                                  const std::string&, const std::string& plugin_name,
                                  const pkg::semverutil::Version&) override {
    Record("ProcessMetrics " + plugin_name);
    if (on_process) return on_process(metrics, plugin_name);
    return {metrics, {}};
  }
  std::vector<Error> PublishMetrics(const Metrics& metrics, const core::ctypes::ConfigTable&,
                                    const std::string&, const std::string& plugin_name,
                                    const pkg::semverutil::Version&) override {
    Record("PublishMetrics " + plugin_name);
    if (on_publish) return on_publish(metrics, plugin_name);
    return publish_errors;
  }
  core::serror::ZelkErrors ReattachPlugins(
      const std::string& task_id, const RequestedMetrics&, const core::SubscribedPlugins&,
      const ConfigTree&, const std::vector<core::plugin::PluginType>& types) override {
    {
      std::lock_guard lock(mu_);
      reattach_types_.push_back(types);
    }
    Record("ReattachPlugins " + task_id);
    return reattach_errors;
  }
  zelk::scheduler::plugin::MetricsStream StreamMetrics(const std::string& task_id,
                                                       const core::metric::TagsByNamespace&,
                                                       std::chrono::nanoseconds, int64_t) override {
    Record("StreamMetrics " + task_id);
    if (on_stream) return on_stream(task_id);
    return {.metrics = {}, .errors = {}, .setup_errors = {Error("streaming not faked")}};
  }
  core::serror::ZelkErrors Validate(
      const RequestedMetrics&, const core::SubscribedPlugins&, const ConfigTree&,
      const std::vector<core::SubscribedPluginAssert>& asserts) override {
    Record("Validate");
    core::serror::ZelkErrors errs = validate_errors;
    for (const auto& check : asserts) {
      if (auto e = check(validate_collectors)) errs.push_back(e);
    }
    return errs;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::vector<core::plugin::PluginType>> reattach_types_;
};

}  // namespace zelk::testing::scheduler
