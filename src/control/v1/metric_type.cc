/*
 * Makes the plugin record kept with a cataloged metric type, and works out a metric type's
 * effective version, key text and subscription count. newCatalogedPlugin reads the loaded plugin's
 * values once and has CopyPolicy rebuild its policy, so later changes to the plugin do not reach
 * the record unless that copy failed. Key() goes through Version(), so the key carries the
 * effective version and not the raw field.
 */
#include "control/v1/metric_type.h"

#include <utility>

#include <fmt/core.h>

#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v1 {

using pkg::semverutil::Version;

const core::serror::ZelkErrorPtr& ErrSubscriptionCount() {
  // Built on the first call, which the language makes thread-safe, and never replaced, so callers
  // may keep the reference.
  static const core::serror::ZelkErrorPtr kErr =
      core::serror::New(Error("subscription count cannot be < 0"));
  return kErr;
}

catalogedPlugin::catalogedPlugin(std::string name, pkg::semverutil::Version version, bool is_signed,
                                 core::plugin::PluginType type, std::string state, std::string path,
                                 std::optional<pkg::timefmt::TimePoint> loaded_time,
                                 std::shared_ptr<const core::cpolicy::ConfigPolicy> policy)
    : name_(std::move(name)),
      version_(std::move(version)),
      signed_(is_signed),
      typeName_(type),
      state_(std::move(state)),
      path_(std::move(path)),
      loadedTime_(loaded_time),
      configPolicy_(std::move(policy)) {}

std::string catalogedPlugin::TypeName() const {
  return std::string(core::plugin::String(typeName_));
}

namespace {

// A private copy of `policy`: a new node per stored node with copies of its rules.
Result<std::shared_ptr<core::cpolicy::ConfigPolicy>> CopyPolicy(
    const core::cpolicy::ConfigPolicy& policy) {
  auto out = std::make_shared<core::cpolicy::ConfigPolicy>();
  for (const auto& kn : policy.GetAll()) {
    // A key without a node has no rules to copy and is left out of the new policy.
    if (!kn.node) continue;
    auto rules = kn.node->CopyRules();
    // One rule that cannot be copied drops the whole copy; a partly filled policy is never
    // returned.
    if (!rules) return Unexpected(rules.error());
    auto node = core::cpolicy::ConfigPolicyNode::New();
    node->Add(*rules);
    if (auto r = out->Add(kn.Key, std::move(node)); !r) return Unexpected(r.error());
  }
  return out;
}

}  // namespace

std::shared_ptr<catalogedPlugin> newCatalogedPlugin(const core::CatalogedPlugin& plugin,
                                                    const pkg::log::Entry& log) {
  std::shared_ptr<const core::cpolicy::ConfigPolicy> policy = plugin.Policy();
  if (!policy) {
    policy = std::make_shared<core::cpolicy::ConfigPolicy>();
  } else if (auto copy = CopyPolicy(*policy); copy) {
    policy = std::move(*copy);
  } else {
    // policy still points to the plugin's own policy here, and that is what the record receives.
    log.With("_block", "newCatalogedPlugin")
        .WithError(pkg::stringutils::SanitizeError(copy.error()))
        .Error("Unable to copy rules");
  }
  return std::make_shared<catalogedPlugin>(
      plugin.Name(), plugin.Version(), plugin.IsSigned(),
      core::plugin::ToPluginType(plugin.TypeName()).value_or(core::plugin::PluginType::kInvalid),
      plugin.Status(), plugin.PluginPath(), plugin.LoadedTimestamp(), std::move(policy));
}

// Written out because std::atomic cannot be copied. A field added to the class must be added here
// too, or lookup copies will lack it.
metricType::metricType(const metricType& other)
    : core::metric::Metric(other),
      core::metric::CatalogedMetric(other),
      Plugin(other.Plugin),
      namespace_(other.namespace_),
      version(other.version),
      lastAdvertisedTime(other.lastAdvertisedTime),
      policy(other.policy),
      config(other.config),
      data(other.data),
      tags(other.tags),
      timestamp(other.timestamp),
      description(other.description),
      unit(other.unit),
      subscriptions_(other.subscriptions_.load()) {}

std::string metricType::Key() const {
  return fmt::format("{}/{}", namespace_.String(), Version().String());
}

core::serror::ZelkErrorPtr metricType::Unsubscribe() {
  int64_t n = subscriptions_.load();
  do {
    // A failed exchange reloads n, so this test runs again before each try. With a count of 1 and
    // two callers, one swaps in 0 and the other then sees 0 and gets the error.
    if (n <= 0) return ErrSubscriptionCount();
  } while (!subscriptions_.compare_exchange_weak(n, n - 1));
  return nullptr;
}

Version metricType::Version() const {
  if (version > pkg::semverutil::Version{}) return version;
  if (Plugin) return Plugin->Version();
  return pkg::semverutil::AnyNewerVersion();
}

}  // namespace zelk::control::v1
