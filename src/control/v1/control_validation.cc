// Task dependency validation and the gathering it shares with subscription: the requested metrics
// are expanded into the catalog's metric types with their configuration, grouped by plugin, and
// checked with the plugins of the workflow against the loaded plugins and their policies.
#include <string>
#include <utility>

#include "control/v1/control.h"
#include "control/v1/control_util.h"
#include "control/v1/metric_type.h"
#include "control/v1/plugin_manager.h"
#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v1 {

namespace {

using core::cdata::ConfigDataNode;

core::plugin::PluginType TypeOf(const core::Plugin& p) {
  return core::plugin::ToPluginType(p.TypeName()).value_or(core::plugin::PluginType::kInvalid);
}

}  // namespace

std::shared_ptr<ConfigDataNode> pluginControl::pluginConfigNode(
    core::plugin::PluginType type, const std::string& name,
    const pkg::semverutil::Version& version) const {
  std::shared_ptr<ConfigDataNode> node;
  if (auto config = pluginManager_->GetPluginConfig()) {
    node = config->GetPluginConfigDataNode(type, name, version);
  }
  return node ? node : ConfigDataNode::New();
}

pluginControl::gathered pluginControl::getMetricsAndCollectors(const RequestedMetrics& requested,
                                                               const ConfigTree& config_tree) {
  gathered out;
  for (const auto& rm : requested) {
    if (!rm) continue;
    const core::metric::Namespace ns = rm->Namespace();
    auto mts = metricCatalog_->GetMetrics(ns, rm->Version());
    if (!mts) {
      pkg::log::Entry()
          .With("_block", "control")
          .With("action", "expanding-requested-metrics")
          .With("query", pkg::stringutils::SanitizeString(ns.String()))
          .With("err", pkg::stringutils::SanitizeError(mts.error()).Text())
          .Error("error matching requested namespace with metric catalog");
      out.errors.push_back(AsZelkError(mts.error()));
      continue;
    }
    for (const auto& mt : *mts) {
      const std::shared_ptr<core::CatalogedPlugin>& plugin = mt->Plugin;
      if (!plugin) continue;
      const std::vector<std::string> elements = mt->Namespace().Strings();
      // The task's value wins over the plugin's configuration, which wins over the policy's
      // default.
      std::shared_ptr<ConfigDataNode> node = config_tree ? config_tree->Get(elements) : nullptr;
      if (!node) node = ConfigDataNode::New();
      node->ApplyDefaults(
          pluginConfigNode(TypeOf(*plugin), plugin->Name(), plugin->Version())->TableCopy());
      if (auto policy = plugin->Policy()) {
        if (auto pnode = policy->Get(elements)) node->ApplyDefaults(pnode->Defaults());
      }
      mt->config = node;

      const std::string k =
          core::plugin::NewKeyV1(plugin->TypeName(), plugin->Name(), plugin->Version());
      auto& entry = out.metrics[k];
      if (!entry) entry = std::make_shared<metricTypes>(plugin);
      entry->Append(mt);

      auto sp = std::make_shared<subscribedPlugin>(plugin->TypeName(), plugin->Name(),
                                                   plugin->Version(), ConfigDataNode::New());
      if (!containsPlugin(out.collectors, *sp)) out.collectors.push_back(std::move(sp));
    }
  }
  return out;
}

core::serror::ZelkErrors pluginControl::Validate(
    const RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
    const ConfigTree& config_tree, const std::vector<core::SubscribedPluginAssert>& asserts) {
  return ValidateDeps(requested, plugins, config_tree, asserts);
}

core::serror::ZelkErrors pluginControl::ValidateDeps(
    const RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
    const ConfigTree& config_tree, const std::vector<core::SubscribedPluginAssert>& asserts) {
  gathered g = getMetricsAndCollectors(requested, config_tree);
  core::serror::ZelkErrors errs = std::move(g.errors);
  for (const auto& check : asserts) {
    if (!check) continue;
    if (auto e = check(g.collectors)) errs.push_back(std::move(e));
  }
  if (!errs.empty()) return errs;

  for (const auto& [key, entry] : g.metrics) {
    for (const auto& m : entry->Metrics()) {
      auto more = validateMetric(*m);
      errs.insert(errs.end(), more.begin(), more.end());
    }
  }

  core::SubscribedPlugins all = plugins;
  all.insert(all.end(), g.collectors.begin(), g.collectors.end());
  for (const auto& p : all) {
    if (!p) continue;
    auto type = core::plugin::ToPluginType(p->TypeName());
    if (!type) return {AsZelkError(type.error())};
    const pkg::semverutil::Version version = p->Version();
    std::shared_ptr<ConfigDataNode> under_test = pluginConfigNode(*type, p->Name(), version);
    if (auto own = p->Config()) under_test = own->ReverseMerge(*under_test);

    auto lp = pluginManager_->get(core::plugin::NewKeyV1(p->TypeName(), p->Name(), version));
    if (!lp) {
      errs.push_back(pluginNotFoundError(*p));
      return errs;
    }
    if (auto policy = (*lp)->ConfigPolicy()) {
      auto root = policy->Get({""});
      core::ctypes::ConfigTable table = under_test->TableCopy();
      auto processed = root->Process(table);
      if (processed.errors && processed.errors->HasErrors()) {
        for (const auto& e : processed.errors->Errors()) {
          errs.push_back(core::serror::New(
              e, core::serror::Fields{{"name", p->Name()}, {"version", VersionValue(version)}}));
        }
        return errs;
      }
    }
  }
  return errs;
}

core::serror::ZelkErrors pluginControl::validateMetric(const core::metric::Metric& m) {
  const core::metric::Namespace ns = m.Namespace();
  auto mts = metricCatalog_->GetMetrics(ns, m.Version());
  if (!mts) {
    return {core::serror::New(
        Error(mts.error().Text()),
        core::serror::Fields{{"name", ns.String()}, {"version", VersionValue(m.Version())}})};
  }
  core::serror::ZelkErrors errs;
  const auto node = m.Config();
  if (!node) return errs;
  for (const auto& mt : *mts) {
    const auto& plugin = mt->Plugin;
    if (plugin) {
      node->ReverseMergeInPlace(
          *pluginConfigNode(TypeOf(*plugin), plugin->Name(), plugin->Version()));
    }
    const auto policy = mt->Policy();
    if (!policy || !policy->HasRules()) continue;
    core::ctypes::ConfigTable table = node->TableCopy();
    auto processed = policy->Process(table);
    // The check fills in the defaults of missing optional keys.
    node->ApplyDefaults(table);
    if (processed.errors) {
      for (const auto& e : processed.errors->Errors()) errs.push_back(AsZelkError(e));
    }
  }
  return errs;
}

}  // namespace zelk::control::v1
