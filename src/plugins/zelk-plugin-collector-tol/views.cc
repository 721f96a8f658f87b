/*
 * Wraps a task's context so that a sub-collector works under its own name. Configuration lookups
 * and stored objects go through a name prefix, the raw configuration is cut out of the task's JSON
 * on first use and then kept, and added metrics get a tag; the other calls pass to the task. The
 * general view only references its task, while the collecting view, built on top of it, also
 * shares ownership.
 */
#include "plugins/zelk-plugin-collector-tol/views.h"

#include <utility>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-tol/config.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::tol {

context::context(plugin::Context& task, std::string subPluginName)
    : task_(task), subPluginName_(std::move(subPluginName)) {}

std::string context::key(std::string_view k) const {
  return fmt::format("{}.{}", subPluginName_, k);
}

std::optional<std::string> context::ConfigValue(std::string_view k) const {
  return task_.ConfigValue(key(k));
}

std::vector<std::string> context::ConfigKeys() const {
  std::vector<std::string> out;
  for (std::string& k : task_.ConfigKeys()) {
    if (k.starts_with(subPluginName_)) out.push_back(std::move(k));
  }
  return out;
}

const std::string& context::RawConfig() const {
  // Concurrent first calls parse only once. A failed read counts as done too, so its error is
  // logged once and later calls return the empty text without trying again.
  std::call_once(rawOnce_, [&] {
    auto config = ReadConfig(task_.RawConfig());
    if (!config) {
      pkg::log::Entry()
          .With("sub-plugin-name", subPluginName_)
          .Errorf("invalid configuration: {}", config.error().Text());
      return;
    }
    if (auto member = config->find(subPluginName_); member != config->end()) {
      raw_ = std::move(member->second);
    }
  });
  return raw_;
}

// Load and LoadTo build their keys with the same key() call; a change to the prefix in one of them
// alone would make stored objects impossible to find.
void context::Store(std::string k, std::any value) { task_.Store(key(k), std::move(value)); }

std::optional<std::any> context::Load(std::string_view k) const { return task_.Load(key(k)); }

Result<void> context::LoadTo(std::string_view k, const plugin::Destination& destination) const {
  return task_.LoadTo(key(k), destination);
}

void context::AddWarning(std::string_view message) { task_.AddWarning(message); }
bool context::IsDone() const { return task_.IsDone(); }
pkg::sync::Signal context::Done() const { return task_.Done(); }
pkg::log::Entry context::Logger() const { return task_.Logger(); }
pkg::sync::Context context::RawContext() const { return task_.RawContext(); }

// The order matters: the base reads *task and copies the name before the members move both away.
// Moving the pointer leaves the task where it is, so the base's reference stays good for as long
// as collectTask_ holds it.
collectContext::collectContext(std::shared_ptr<plugin::CollectContext> task,
                               std::string subPluginName)
    : context(*task, subPluginName),
      collectTask_(std::move(task)),
      tag_(plugin::MetricTag(std::string(kCollectorPluginTag), std::move(subPluginName))) {}

Result<void> collectContext::AddMetric(std::string_view ns, plugin::MetricValue value,
                                       plugin::Modifiers modifiers) {
  modifiers.push_back(tag_);
  return collectTask_->AddMetric(ns, std::move(value), std::move(modifiers));
}

Result<std::shared_ptr<plugin::Dismisser>> collectContext::AlwaysApply(
    std::string_view selector, plugin::Modifiers modifiers) {
  // No tag is added here; AddMetric puts it on each metric itself.
  return collectTask_->AlwaysApply(selector, std::move(modifiers));
}

void collectContext::DismissAllModifiers() { collectTask_->DismissAllModifiers(); }

std::vector<std::string> collectContext::RequestedMetrics() const {
  return collectTask_->RequestedMetrics();
}

bool collectContext::ShouldProcess(std::string_view ns) const {
  return collectTask_->ShouldProcess(ns);
}

}  // namespace zelk::plugins::tol
