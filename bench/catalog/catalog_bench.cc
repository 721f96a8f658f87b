// Metric look-ups in plugin control v1's catalog of 10,000 metric types: exact namespaces beside
// requests with a "*" in the middle (one level) and at the end (everything below), all in one run.
// Each call returns the caller's own copies, as task validation and the REST API receive them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "control/v1/metric_catalog.h"
#include "control/v1/mttrie.h"
#include "core/cpolicy/policy.h"
#include "core/cpolicy/rule.h"
#include "pkg/log/log.h"

namespace {

using zelk::control::v1::catalogedPlugin;
using zelk::control::v1::metricCatalog;
using zelk::control::v1::metricType;
using zelk::core::metric::Namespace;
using zelk::pkg::semverutil::Version;

constexpr int kPlugins = 10;
constexpr int kGroups = 10;
constexpr int kMetrics = 100;  // per plugin and group: 10,000 metric types in all

std::shared_ptr<zelk::core::cpolicy::ConfigPolicy> Policy() {
  auto node = zelk::core::cpolicy::ConfigPolicyNode::New();
  node->Add({*zelk::core::cpolicy::StringRule::New("name", false, "bench"),
             *zelk::core::cpolicy::IntRule::New("count", false)});
  auto policy = std::make_shared<zelk::core::cpolicy::ConfigPolicy>();
  (void)policy->Add({"intel"}, node);
  return policy;
}

// /intel/p<i>/g<j>/m<k>, every tenth metric with a dynamic element before its last one
// (/intel/p<i>/g<j>/*/m<k>), three tags each, from ten collector plugins.
std::shared_ptr<metricCatalog> Catalog() {
  auto catalog = zelk::control::v1::newMetricCatalog();
  for (int p = 0; p < kPlugins; ++p) {
    catalogedPlugin plugin("p" + std::to_string(p), Version{1, 0, 0}, false,
                           zelk::core::plugin::PluginType::kCollector, "loaded", "/bin/p", {},
                           Policy());
    for (int g = 0; g < kGroups; ++g) {
      for (int m = 0; m < kMetrics; ++m) {
        Namespace ns = Namespace().AddStaticElements(
            {"intel", "p" + std::to_string(p), "g" + std::to_string(g)});
        if (m % 10 == 0) ns = ns.AddDynamicElement("host", "host name");
        ns = ns.AddStaticElement("m" + std::to_string(m));
        metricType mt;
        mt.namespace_ = std::move(ns);
        mt.version = Version{1, 0, 0};
        mt.tags = std::make_shared<const zelk::core::metric::Tags>(zelk::core::metric::Tags{
            {"plugin", plugin.Name()}, {"group", std::to_string(g)}, {"dc", "eu-1"}});
        mt.unit = "count";
        mt.description = "bench metric";
        if (!catalog->AddAdvertisedMetricType(plugin, mt)) std::abort();
      }
    }
  }
  return catalog;
}

const std::shared_ptr<metricCatalog>& Shared() {
  static const auto* catalog = new std::shared_ptr<metricCatalog>(Catalog());
  return *catalog;
}

Namespace Request(std::initializer_list<std::string_view> values) {
  return Namespace().AddStaticElements(values);
}

void Run(benchmark::State& state, const Namespace& request) {
  const auto& catalog = Shared();
  size_t found = 0;
  for (auto _ : state) {
    auto r = catalog->GetMetrics(request, Version{});
    if (!r) std::abort();
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(found));
}

void BM_GetMetricsExact(benchmark::State& state) {
  Run(state, Request({"intel", "p3", "g7", "m42"}));
}
BENCHMARK(BM_GetMetricsExact);

void BM_GetMetricsExactThroughDynamicElement(benchmark::State& state) {
  Run(state, Request({"intel", "p3", "g7", "host1", "m40"}));
}
BENCHMARK(BM_GetMetricsExactThroughDynamicElement);

void BM_GetMetricExact(benchmark::State& state) {
  const auto& catalog = Shared();
  const Namespace request = Request({"intel", "p3", "g7", "m42"});
  for (auto _ : state) {
    auto r = catalog->GetMetric(request, Version{});
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetMetricExact);

// One level: the same metric of every plugin (10 found).
void BM_GetMetricsMiddleWildcard(benchmark::State& state) {
  Run(state, Request({"intel", "*", "g7", "m42"}));
}
BENCHMARK(BM_GetMetricsMiddleWildcard);

// Two levels: the same metric of every plugin and group (100 found).
void BM_GetMetricsTwoMiddleWildcards(benchmark::State& state) {
  Run(state, Request({"intel", "*", "*", "m42"}));
}
BENCHMARK(BM_GetMetricsTwoMiddleWildcards);

// Everything of one plugin (1,000 found).
void BM_GetMetricsTrailingWildcardOnePlugin(benchmark::State& state) {
  Run(state, Request({"intel", "p3", "*"}));
}
BENCHMARK(BM_GetMetricsTrailingWildcardOnePlugin);

// Everything (10,000 found).
void BM_GetMetricsTrailingWildcardAll(benchmark::State& state) {
  Run(state, Request({"intel", "*"}));
}
BENCHMARK(BM_GetMetricsTrailingWildcardAll);

// The floor: the trie alone over the same records, which hands out the stored records (no copies,
// no lock).
const zelk::control::v1::MTTrie& Trie() {
  static const auto* trie = [] {
    auto* t = new zelk::control::v1::MTTrie();
    const auto all = Shared()->Fetch(Namespace());
    for (const auto& mt : *all) t->Add(mt);
    return t;
  }();
  return *trie;
}

void RunTrie(benchmark::State& state, const std::vector<std::string>& request) {
  const auto& trie = Trie();
  size_t found = 0;
  for (auto _ : state) {
    auto r = trie.GetMetrics(request, Version{});
    if (!r) std::abort();
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(found));
}

void BM_TrieGetMetricsExact(benchmark::State& state) {
  RunTrie(state, {"intel", "p3", "g7", "m42"});
}
BENCHMARK(BM_TrieGetMetricsExact);

void BM_TrieGetMetricsMiddleWildcard(benchmark::State& state) {
  RunTrie(state, {"intel", "*", "g7", "m42"});
}
BENCHMARK(BM_TrieGetMetricsMiddleWildcard);

void BM_TrieGetMetricsTrailingWildcardAll(benchmark::State& state) {
  RunTrie(state, {"intel", "*"});
}
BENCHMARK(BM_TrieGetMetricsTrailingWildcardAll);

}  // namespace

BENCHMARK_MAIN();
