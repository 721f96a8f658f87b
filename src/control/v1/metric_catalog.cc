#include "control/v1/metric_catalog.h"

#include <set>
#include <utility>

#include <fmt/core.h>

// For the conversion of a loaded plugin to the catalog's plugin view only: nothing of the
// manager is called.
#include "control/v1/plugin_manager.h"
#include "core/plugin/key.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v1 {

using core::metric::Namespace;
using core::metric::NamespaceElement;
using pkg::semverutil::Version;

bool isTuple(std::string_view value) {
  return value.starts_with('(') && value.ends_with(')') && value.find(';') != std::string::npos;
}

bool containsTuple(const Namespace& ns) {
  for (const auto& e : ns) {
    if (isTuple(e.Value)) return true;
  }
  return false;
}

std::vector<std::string> tupleItems(std::string_view value) {
  if (value.find('*') != std::string_view::npos) return {"*"};
  std::string_view inner = value;
  if (inner.starts_with('(')) inner.remove_prefix(1);
  if (inner.ends_with(')')) inner.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    const size_t semi = inner.find(';');
    out.emplace_back(pkg::stringutils::TrimSpace(inner.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    inner.remove_prefix(semi + 1);
  }
  return out;
}

std::vector<Namespace> findTuplesMatches(const Namespace& ns) {
  std::vector<size_t> positions;
  std::vector<std::vector<std::string>> items;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (isTuple(ns[i].Value)) {
      positions.push_back(i);
      items.push_back(tupleItems(ns[i].Value));
    }
  }
  if (positions.empty()) return {ns};
  size_t total = 1;
  for (const auto& it : items) total *= it.size();
  std::vector<Namespace> out;
  out.reserve(total);
  // An odometer over the tuples' items, the last tuple turning fastest.
  std::vector<size_t> at(positions.size(), 0);
  for (size_t n = 0; n < total; ++n) {
    Namespace expanded = ns;
    for (size_t t = 0; t < positions.size(); ++t) expanded[positions[t]].Value = items[t][at[t]];
    out.push_back(std::move(expanded));
    for (size_t t = positions.size(); t-- > 0;) {
      if (++at[t] < items[t].size()) break;
      at[t] = 0;
    }
  }
  return out;
}

Result<> validateMetricNamespace(const Namespace& ns) {
  std::string joined;
  for (const auto& e : ns) {
    if (e.IsDynamic() && e.Value != "*") {
      return Failf("A static element {} should not define name {} for namespace {}.", e.Value,
                   e.Name, ns.String());
    }
    if (!e.IsDynamic() && e.Value == "*") {
      return Failf("A dynamic element {} requires a name for namespace {}.", e.Value, ns.String());
    }
    if (isTuple(e.Value)) {
      return Failf("A element {} should not define tuple for namespace {}.", e.Value, ns.String());
    }
    joined += e.Value;
  }
  if (joined.ends_with('*')) {
    return Failf("Metric namespace {} ends with an asterisk is not allowed", ns.String());
  }
  return {};
}

namespace {

std::string PluginKey(const core::Plugin& plugin) {
  return core::plugin::NewKeyV1(plugin.TypeName(), plugin.Name(), plugin.Version());
}

// The copy a lookup hands out for `found`, reached by the request `requested`: the requested
// values at the dynamic positions, the effective version, the plugin record's policy node, no
// data and no timestamp.
std::shared_ptr<metricType> CopyFor(const metricType& found, const Namespace& requested) {
  auto out = std::make_shared<metricType>(found);
  const auto [dynamic, positions] = found.namespace_.IsDynamic();
  if (dynamic && found.namespace_.String() != requested.String()) {
    for (int p : positions) {
      if (static_cast<size_t>(p) < requested.size()) {
        out->namespace_[static_cast<size_t>(p)].Value = requested[static_cast<size_t>(p)].Value;
      }
    }
  }
  out->version = found.Version();
  if (found.Plugin) {
    if (auto policy = found.Plugin->Policy()) out->policy = policy->Get(found.namespace_.Strings());
  }
  out->data = pkg::value::Value();
  out->timestamp = pkg::timefmt::kZeroTime;
  return out;
}

}  // namespace

std::shared_ptr<metricCatalog> newMetricCatalog(pkg::log::Entry log) {
  return std::make_shared<metricCatalog>(std::move(log));
}

metricCatalog::metricCatalog(pkg::log::Entry log) : log_(log.With("_module", "control")) {}

void metricCatalog::logFailure(std::string_view block, std::string_view message,
                               const Error& err) const {
  log_.With("_block", std::string(block))
      .WithError(pkg::stringutils::SanitizeError(err))
      .Error(message);
}

void metricCatalog::Add(std::shared_ptr<metricType> mt) {
  if (!mt) return;
  std::lock_guard lock(mutex_);
  addLocked(std::move(mt));
}

void metricCatalog::addLocked(std::shared_ptr<metricType> mt) {
  std::string key = mt->namespace_.String();
  if (keySet_.insert(key).second) keys_.push_back(std::move(key));
  tree_.Add(std::move(mt));
}

Result<> metricCatalog::AddLoadedMetricType(const std::shared_ptr<loadedPlugin>& plugin,
                                            const std::shared_ptr<core::metric::Metric>& metric) {
  if (!metric) return {};
  if (!plugin) {
    if (auto r = validateMetricNamespace(metric->Namespace()); !r) return r;
    logFailure("add-loaded-metric-type", "error adding loaded metric type",
               Error("Config policy is nil"));
    return Fail("Config policy is nil");
  }
  return AddAdvertisedMetricType(*plugin, *metric);
}

Result<> metricCatalog::AddAdvertisedMetricType(const core::CatalogedPlugin& plugin,
                                                const core::metric::Metric& metric) {
  const Namespace ns = metric.Namespace();
  if (auto r = validateMetricNamespace(ns); !r) {
    // The namespace comes from the plugin: its text may hold line breaks.
    logFailure("add-loaded-metric-type", "error adding loaded metric type",
               Errorf("Metric namespace {} is invalid", ns.String()));
    return r;
  }
  auto policy = plugin.Policy();
  if (!policy) {
    logFailure("add-loaded-metric-type", "error adding loaded metric type",
               Error("Config policy is nil"));
    return Fail("Config policy is nil");
  }
  auto mt = std::make_shared<metricType>();
  mt->Plugin = newCatalogedPlugin(plugin, log_);
  mt->namespace_ = ns;
  mt->version = metric.Version();
  mt->lastAdvertisedTime = metric.LastAdvertisedTime();
  mt->tags = std::make_shared<const core::metric::Tags>(metric.Tags());
  mt->description = metric.Description();
  mt->unit = metric.Unit();
  mt->policy = policy->Get(ns.Strings());
  Add(std::move(mt));
  return {};
}

Result<MetricTypes> metricCatalog::Fetch(const Namespace& ns) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  auto found = tree_.Fetch(values);
  if (!found) logFailure("fetch", "error fetching metrics", found.error());
  return found;
}

Result<std::shared_ptr<metricType>> metricCatalog::GetMetric(const Namespace& ns,
                                                             const Version& version) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  auto found = tree_.GetMetric(values, version);
  if (!found) {
    logFailure("get-metric", "error getting metric", found.error());
    return Unexpected(found.error());
  }
  return CopyFor(**found, ns);
}

Result<MetricTypes> metricCatalog::GetMetrics(const Namespace& ns, const Version& version) {
  // Most requests hold no tuple: they are looked up as they are, without a copy.
  std::vector<Namespace> expanded;
  if (containsTuple(ns)) expanded = findTuplesMatches(ns);
  const std::span<const Namespace> requests =
      expanded.empty() ? std::span<const Namespace>(&ns, 1) : std::span<const Namespace>(expanded);
  MetricTypes out;
  std::lock_guard lock(mutex_);
  for (const Namespace& one : requests) {
    auto found = tree_.GetMetrics(one.Strings(), version);
    if (!found) {
      logFailure("get-metrics", "error getting metric", found.error());
      return Unexpected(found.error());
    }
    out.reserve(out.size() + found->size());
    for (const auto& mt : *found) out.push_back(CopyFor(*mt, one));
  }
  return out;
}

Result<std::shared_ptr<core::CatalogedPlugin>> metricCatalog::GetPlugin(const Namespace& ns,
                                                                        const Version& version) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  auto found = tree_.GetMetric(values, version);
  if (!found) {
    logFailure("get-plugin", "error getting plugin", found.error());
    return Unexpected(found.error());
  }
  return (*found)->Plugin;
}

Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> metricCatalog::GetPlugins(
    const Namespace& ns) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  auto found = tree_.GetVersions(values);
  if (!found) {
    logFailure("get-plugins", "error getting plugin", found.error());
    return Unexpected(found.error());
  }
  std::vector<std::shared_ptr<core::CatalogedPlugin>> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& mt : *found) {
    if (mt->Plugin && seen.insert(PluginKey(*mt->Plugin)).second) out.push_back(mt->Plugin);
  }
  return out;
}

Result<MetricTypes> metricCatalog::GetVersions(const Namespace& ns) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  auto found = tree_.GetVersions(values);
  if (!found) logFailure("get-versions", "error getting plugin version", found.error());
  return found;
}

std::vector<std::string> metricCatalog::Keys() {
  std::lock_guard lock(mutex_);
  return keys_;
}

void metricCatalog::RmUnloadedPluginMetrics(const std::shared_ptr<loadedPlugin>& plugin) {
  if (plugin) RmPluginMetrics(*plugin);
}

void metricCatalog::RmPluginMetrics(const core::Plugin& plugin) {
  std::lock_guard lock(mutex_);
  tree_.DeleteByPlugin(plugin);
  keys_.clear();
  keySet_.clear();
  const MetricTypes remaining = tree_.Fetch({}).value_or(MetricTypes{});
  for (const auto& mt : remaining) {
    std::string key = mt->namespace_.String();
    if (keySet_.insert(key).second) keys_.push_back(std::move(key));
  }
}

Result<> metricCatalog::Subscribe(std::span<const std::string> ns, const Version& version) {
  std::lock_guard lock(mutex_);
  auto found = tree_.GetMetric(ns, version);
  if (!found) {
    logFailure("subscribe", "error getting metric", found.error());
    return Unexpected(found.error());
  }
  (*found)->Subscribe();
  return {};
}

Result<> metricCatalog::Unsubscribe(std::span<const std::string> ns, const Version& version) {
  std::lock_guard lock(mutex_);
  auto found = tree_.GetMetric(ns, version);
  if (!found) {
    logFailure("unsubscribe", "error getting metric", found.error());
    return Unexpected(found.error());
  }
  if (auto err = (*found)->Unsubscribe()) return Unexpected(err->AsError());
  return {};
}

void metricCatalog::Remove(const Namespace& ns) {
  const std::vector<std::string> values = ns.Strings();
  std::lock_guard lock(mutex_);
  (void)tree_.Remove(values);
}

}  // namespace zelk::control::v1
