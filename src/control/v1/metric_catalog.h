// The metric catalog of plugin control v1: every metric type that a loaded collector advertises,
// with its policy node and the record of the plugin that serves it. It answers the metric listings
// and lookups of the REST API, the resolution of a task's requested metrics and the question which
// plugins serve a namespace.
//
//   auto catalog = newMetricCatalog();
//   manager->SetMetricCatalog(catalog);          // the manager catalogs each collector it loads
//   auto mts = catalog->GetMetrics(ns, Version{});
//   // /zelk/mock/(foo;bar): the types of /zelk/mock/foo, then those of /zelk/mock/bar
//   // /zelk/mock/host1/baz: a copy of /zelk/mock/*/baz whose third element holds "host1"
//
// Besides storing, the catalog refuses malformed advertised namespaces, expands tuples ("(a;b)")
// of requested namespaces into one namespace per item, and hands lookups through a dynamic
// element a copy that carries the requested value there; the stored record never changes.
//
// One exclusive lock guards the trie and the key list; every operation holds it from its first
// read to its end. It is the innermost lock of plugin control: the catalog calls nothing that
// takes another one.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "control/v1/catalog.h"
#include "control/v1/metric_type.h"
#include "control/v1/mttrie.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1 {

// Whether an element value is a tuple: it begins with "(", ends with ")" and holds a ";".
bool isTuple(std::string_view value);
// Whether any element of `ns` is a tuple.
bool containsTuple(const core::metric::Namespace& ns);
// The items of a tuple value: "*" alone when the value holds a "*" anywhere, else the pieces
// between the brackets split at ";" and trimmed of white space (empty pieces stay).
std::vector<std::string> tupleItems(std::string_view value);
// One namespace per combination of the tuples' items, each combination once; the last tuple's
// items vary fastest, so one tuple gives its items' order. Without tuples, `ns` alone.
std::vector<core::metric::Namespace> findTuplesMatches(const core::metric::Namespace& ns);

// Checks an advertised namespace. A named element must have the value "*" ("A static element %s
// should not define name %s for namespace %s."), a "*" must have a name ("A dynamic element %s
// requires a name for namespace %s."), no value may be a tuple ("A element %s should not define
// tuple for namespace %s."), and the values joined without separators must not end with "*"
// ("Metric namespace %s ends with an asterisk is not allowed").
Result<> validateMetricNamespace(const core::metric::Namespace& ns);

class metricCatalog;
// An empty catalog logging on `log` (the daemon's logger by default) with "_module" "control".
std::shared_ptr<metricCatalog> newMetricCatalog(pkg::log::Entry log = pkg::log::Entry());

class metricCatalog final : public catalogsMetrics {
 public:
  explicit metricCatalog(pkg::log::Entry log);

  // Files `mt` (the record itself); the same namespace and effective version replaces the record
  // cataloged before, whoever advertised either.
  void Add(std::shared_ptr<metricType> mt) override;
  // AddAdvertisedMetricType for a plugin the manager is loading.
  Result<> AddLoadedMetricType(const std::shared_ptr<loadedPlugin>& plugin,
                               const std::shared_ptr<core::metric::Metric>& metric) override;
  // Validates the namespace, makes the plugin record (its own policy copy) and catalogs one
  // metric type of `plugin`. Errors: the validation's, "Config policy is nil".
  Result<> AddAdvertisedMetricType(const core::CatalogedPlugin& plugin,
                                   const core::metric::Metric& metric);
  // Every version of every metric type at or below the namespace, matched exactly; the empty
  // namespace gives the whole catalog. Stored records.
  Result<MetricTypes> Fetch(const core::metric::Namespace& ns) override;
  // Exactly one metric type (a tuple value is looked up like any other); a copy.
  Result<std::shared_ptr<metricType>> GetMetric(const core::metric::Namespace& ns,
                                                const pkg::semverutil::Version& version) override;
  // Every matching metric type, tuples expanded, namespace after namespace; copies. Any expanded
  // namespace that finds nothing fails the whole call.
  Result<MetricTypes> GetMetrics(const core::metric::Namespace& ns,
                                 const pkg::semverutil::Version& version) override;
  // The plugin record of the metric type GetMetric finds.
  Result<std::shared_ptr<core::CatalogedPlugin>> GetPlugin(
      const core::metric::Namespace& ns, const pkg::semverutil::Version& version) override;
  // One record per distinct plugin key serving any version at the matching namespaces.
  Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> GetPlugins(
      const core::metric::Namespace& ns) override;
  // Every version at every matching namespace, wildcards included; stored records.
  Result<MetricTypes> GetVersions(const core::metric::Namespace& ns) override;
  // The namespace texts of the cataloged metric types, each once.
  std::vector<std::string> Keys() override;
  // RmPluginMetrics for a plugin the manager unloads.
  void RmUnloadedPluginMetrics(const std::shared_ptr<loadedPlugin>& plugin) override;
  // Removes every metric type of the plugin key "<type>/<name>/<version>" and rebuilds the keys.
  void RmPluginMetrics(const core::Plugin& plugin);
  // Adds one to, or takes one from, the count of the stored metric type GetMetric would find;
  // below zero is ErrSubscriptionCount().
  Result<> Subscribe(std::span<const std::string> ns,
                     const pkg::semverutil::Version& version) override;
  Result<> Unsubscribe(std::span<const std::string> ns,
                       const pkg::semverutil::Version& version) override;
  // Drops the namespace's node with every version and everything below it; the keys stay. A
  // path that is not there is ignored.
  void Remove(const core::metric::Namespace& ns);

 private:
  void addLocked(std::shared_ptr<metricType> mt);
  void logFailure(std::string_view block, std::string_view message, const Error& err) const;

  const pkg::log::Entry log_;
  std::mutex mutex_;
  MTTrie tree_;
  // The key list, each text once, and its texts for the membership test.
  std::vector<std::string> keys_;
  std::set<std::string, std::less<>> keySet_;
};

}  // namespace zelk::control::v1
