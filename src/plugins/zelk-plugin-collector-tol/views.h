// What a sub-collector sees of its task: a view of the task's context that keeps its
// configuration, its stored objects and its metrics apart from those of the other sub-collectors
// of the same task. `context` is the view of Load and Unload, `collectContext` that of Collect.
//
// For the sub-collector named "docker" in {"docker": {"endpoint": "unix:///run/d.sock"}}:
//
//   view.ConfigValue("endpoint")       // the task's "docker.endpoint"
//   view.ConfigKeys()                  // {"docker.endpoint"}: the task's keys of this name
//   view.RawConfig()                   // {"endpoint":"unix:///run/d.sock"}
//   view.Store("collector_service", d) // kept as "docker.collector_service"
//   view.AddMetric("/docker/x", 1)     // tagged collector_plugin=docker
//
// Warnings, cancellation, the logger and the request context are the task's own. Metric
// namespaces pass unchanged; the plugin library adds and removes the "tol" prefix.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::tol {

namespace plugin = plugin_lib::v2::plugin;

// The tag every metric of a sub-collector carries, with the sub-collector's name.
inline constexpr std::string_view kCollectorPluginTag = "collector_plugin";

class context : public virtual plugin::Context {
 public:
  // A view of `task` for the sub-collector `subPluginName`; `task` must outlive the view.
  context(plugin::Context& task, std::string subPluginName);

  const std::string& subPluginName() const { return subPluginName_; }

  std::optional<std::string> ConfigValue(std::string_view key) const override;
  // The task's keys that begin with the name, unchanged ("docker.endpoint").
  std::vector<std::string> ConfigKeys() const override;
  // The JSON text of the task configuration's member of this name; empty when there is none, or
  // when the task's configuration does not read (which is logged).
  const std::string& RawConfig() const override;
  void Store(std::string key, std::any value) override;
  std::optional<std::any> Load(std::string_view key) const override;
  using plugin::Context::LoadTo;
  Result<void> LoadTo(std::string_view key, const plugin::Destination& destination) const override;
  void AddWarning(std::string_view message) override;
  bool IsDone() const override;
  pkg::sync::Signal Done() const override;
  pkg::log::Entry Logger() const override;
  pkg::sync::Context RawContext() const override;

 private:
  std::string key(std::string_view k) const;

  plugin::Context& task_;
  const std::string subPluginName_;
  // Read at the first RawConfig.
  mutable std::once_flag rawOnce_;
  mutable std::string raw_;
};

class collectContext final : public plugin::CollectContext, public context {
 public:
  // A view of `task`, which the view keeps alive, for the sub-collector `subPluginName`.
  collectContext(std::shared_ptr<plugin::CollectContext> task, std::string subPluginName);

  // The task's AddMetric with `modifiers` followed by the tag collector_plugin=<name>, so that
  // the view's tag replaces one the sub-collector set itself.
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue value,
                         plugin::Modifiers modifiers = {}) override;
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view selector,
                                                         plugin::Modifiers modifiers) override;
  void DismissAllModifiers() override;
  std::vector<std::string> RequestedMetrics() const override;
  bool ShouldProcess(std::string_view ns) const override;

 private:
  const std::shared_ptr<plugin::CollectContext> collectTask_;
  const plugin::Modifier tag_;
};

}  // namespace zelk::plugins::tol
