// The small records that task validation, subscription and routing share: metricTypes (the
// metric types one task needs from one plugin), the table of them by plugin key, and
// subscribedPlugin (a plugin a task is subscribed to), with containsPlugin.
//
//   MetricTypeTable table;          // "collector/mock/1.0.0" -> the task's types of mock 1.0.0
//   table[key] = std::make_shared<metricTypes>(plugin);
//   table[key]->Append(mt);
//   auto sp = std::make_shared<subscribedPlugin>("publisher", "file", version, node);
//   containsPlugin(plugins, *sp);   // same name, type word and version precedence
//
// A table is built by one thread (the gathering) and then only read; the configuration nodes of
// its metric types carry their own locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/cdata/node.h"
#include "core/metric/metric.h"
#include "core/plugin_views.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1 {

// The metric types one task needs from one plugin.
class metricTypes {
 public:
  explicit metricTypes(std::shared_ptr<core::CatalogedPlugin> plugin)
      : plugin_(std::move(plugin)) {}

  int Count() const { return static_cast<int>(metricTypes_.size()); }
  // The list itself; the metrics are shared with whoever reads them.
  const std::vector<std::shared_ptr<core::metric::Metric>>& Metrics() const { return metricTypes_; }
  const std::shared_ptr<core::CatalogedPlugin>& Plugin() const { return plugin_; }
  void Append(std::shared_ptr<core::metric::Metric> mt) { metricTypes_.push_back(std::move(mt)); }

 private:
  std::shared_ptr<core::CatalogedPlugin> plugin_;
  std::vector<std::shared_ptr<core::metric::Metric>> metricTypes_;
};

// Plugin key ("<type>/<name>/<version>") to the task's metric types of that plugin.
using MetricTypeTable = std::map<std::string, std::shared_ptr<metricTypes>>;

// A plugin a task counts as subscribed to.
class subscribedPlugin final : public core::SubscribedPlugin {
 public:
  subscribedPlugin(std::string type_name, std::string name, pkg::semverutil::Version version,
                   std::shared_ptr<core::cdata::ConfigDataNode> config)
      : typeName_(std::move(type_name)),
        name_(std::move(name)),
        version_(std::move(version)),
        config_(std::move(config)) {}

  std::string TypeName() const override { return typeName_; }
  std::string Name() const override { return name_; }
  pkg::semverutil::Version Version() const override { return version_; }
  // May be null.
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }

 private:
  std::string typeName_;
  std::string name_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
};

// True when some entry has the same name, the same type word and a version of equal precedence.
inline bool containsPlugin(const core::SubscribedPlugins& plugins, const subscribedPlugin& p) {
  for (const auto& q : plugins) {
    if (q && q->Name() == p.Name() && q->TypeName() == p.TypeName() &&
        (q->Version() <=> p.Version()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk::control::v1
