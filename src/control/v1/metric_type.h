// The records of the metric catalog: metricType, one metric type that a loaded collector
// advertises (and the copy a lookup hands out), and catalogedPlugin, the record of the plugin that
// advertised it, taken when the metric type is cataloged.
//
//   auto plugin = newCatalogedPlugin(loaded, log);      // its own copy of the policy
//   auto mt = std::make_shared<metricType>();
//   mt->Plugin = plugin;
//   mt->namespace_ = advertised.Namespace();
//   mt->Version();                                      // 0.0.0 advertised: the plugin's version
//   mt->Key();                                          // "/zelk/mock/foo/1.0.0"
//
// A cataloged record does not change after it is filed, except its subscription count, which the
// catalog changes under its lock and anyone may read. Copies belong to their caller, who may set
// their configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cpolicy/policy.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

// "subscription count cannot be < 0": the one shared error of an unsubscription below zero.
const core::serror::ZelkErrorPtr& ErrSubscriptionCount();

// The record of the plugin that advertised a cataloged metric type.
class catalogedPlugin final : public core::CatalogedPlugin {
 public:
  catalogedPlugin(std::string name, pkg::semverutil::Version version, bool is_signed,
                  core::plugin::PluginType type, std::string state, std::string path,
                  std::optional<pkg::timefmt::TimePoint> loaded_time,
                  std::shared_ptr<const core::cpolicy::ConfigPolicy> policy);

  bool IsSigned() const override { return signed_; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override { return loadedTime_; }
  std::string Name() const override { return name_; }
  std::string PluginPath() const override { return path_; }
  // The copy of the plugin's policy taken when the record was made.
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override {
    return configPolicy_;
  }
  // The loaded plugin's state when the record was made ("loaded").
  std::string Status() const override { return state_; }
  // "collector", "processor", "publisher", "streaming-collector"; "invalid" otherwise.
  std::string TypeName() const override;
  pkg::semverutil::Version Version() const override { return version_; }
  core::plugin::PluginType Type() const { return typeName_; }

 private:
  const std::string name_;
  const pkg::semverutil::Version version_;
  const bool signed_;
  const core::plugin::PluginType typeName_;
  const std::string state_;
  const std::string path_;
  const std::optional<pkg::timefmt::TimePoint> loadedTime_;
  const std::shared_ptr<const core::cpolicy::ConfigPolicy> configPolicy_;
};

// The record of `plugin` for its metric types, with a private copy of its policy (every node's
// rules copied, under the same key paths). When the rules cannot be copied, "Unable to copy
// rules" is logged on `log` and the record shares the plugin's own policy instead, so the metric
// types stay reachable by their plugin (and are removed with it). A plugin without a policy gets
// an empty one.
std::shared_ptr<catalogedPlugin> newCatalogedPlugin(const core::CatalogedPlugin& plugin,
                                                    const pkg::log::Entry& log);

// One metric type of the catalog. Fields are public for the catalog and the plugin manager that
// build records; everyone else reads them through the operations.
class metricType final : public core::metric::Metric, public core::metric::CatalogedMetric {
 public:
  metricType() = default;
  // A copy of every field (the plugin record, the policy node, the tags and the configuration
  // node are shared); the subscription count is read once.
  metricType(const metricType& other);
  metricType& operator=(const metricType&) = delete;

  // The plugin that advertised it; in the catalog always a catalogedPlugin of its own.
  std::shared_ptr<core::CatalogedPlugin> Plugin;
  core::metric::Namespace namespace_;
  // As advertised; Version() gives the effective one.
  pkg::semverutil::Version version;
  pkg::timefmt::TimePoint lastAdvertisedTime = pkg::timefmt::kZeroTime;
  std::shared_ptr<core::cpolicy::ConfigPolicyNode> policy;
  std::shared_ptr<core::cdata::ConfigDataNode> config;
  pkg::value::Value data;
  // Shared by the stored record and its copies; null is no tags.
  std::shared_ptr<const core::metric::Tags> tags;
  pkg::timefmt::TimePoint timestamp = pkg::timefmt::kZeroTime;
  std::string description;
  std::string unit;

  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config; }
  pkg::value::Value Data() const override { return data; }
  std::string Description() const override { return description; }
  // "<namespace text>/<effective version>", e.g. "/zelk/mock/foo/1.0.0".
  std::string Key() const;
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return lastAdvertisedTime; }
  core::metric::Namespace Namespace() const override { return namespace_; }
  std::shared_ptr<core::cpolicy::ConfigPolicyNode> Policy() const override { return policy; }
  void Subscribe() { subscriptions_.fetch_add(1); }
  int64_t SubscriptionCount() const { return subscriptions_.load(); }
  core::metric::Tags Tags() const override { return tags ? *tags : core::metric::Tags{}; }
  pkg::timefmt::TimePoint Timestamp() const override { return timestamp; }
  std::string Unit() const override { return unit; }
  // At 0 the count stays 0 and ErrSubscriptionCount() is returned; null otherwise.
  core::serror::ZelkErrorPtr Unsubscribe();
  // The advertised version when it is above 0.0.0; else the plugin's version when there is a
  // plugin; else the marker 0.0.0-take-any-newer-version.
  pkg::semverutil::Version Version() const override;

 private:
  std::atomic<int64_t> subscriptions_{0};
};

}  // namespace zelk::control::v1
