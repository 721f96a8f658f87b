// Metric names on the collect path: every collected metric of a version-1 task is named by its
// namespace text and gets its tags combined from the plugin manager's and the workflow's tables.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/metric/namespace.h"

namespace {

using zelk::core::metric::CombineAllTags;
using zelk::core::metric::Namespace;
using zelk::core::metric::Tags;
using zelk::core::metric::TagsByNamespace;

constexpr int kMetrics = 1000;

// 1,000 metrics of 5 to 7 elements spread over a few plugins and groups; every tenth has a dynamic
// element, every fiftieth a value holding "/".
std::vector<Namespace> Metrics() {
  std::vector<Namespace> out;
  out.reserve(kMetrics);
  for (int i = 0; i < kMetrics; ++i) {
    Namespace ns = Namespace().AddStaticElements(
        {"intel", i % 2 ? "procfs" : "psutil", i % 3 ? "cpu" : "mem"});
    ns = ns.AddStaticElement("group" + std::to_string(i % 17));
    if (i % 10 == 0) ns = ns.AddDynamicElement("core", "CPU core");
    if (i % 50 == 0) ns = ns.AddStaticElement("dev/sda" + std::to_string(i));
    ns = ns.AddStaticElement("metric_" + std::to_string(i));
    out.push_back(std::move(ns));
  }
  return out;
}

// `entries` entries keyed by namespace prefixes (one for all metrics, others for a plugin, a type
// or a group, some never matching), three tags each.
TagsByNamespace TagTable(int entries, const std::string& prefix) {
  TagsByNamespace table;
  for (int i = 0; i < entries; ++i) {
    const std::string group = "group" + std::to_string(i % 17);
    std::string key;
    switch (i % 5) {
      case 0:
        key = i == 0 ? "/intel" : "/intel/psutil/*/" + group;
        break;
      case 1:
        key = "/intel/procfs/cpu/" + group;
        break;
      case 2:
        key = "|intel|*|mem|" + group;
        break;
      case 3:
        key = "/other/plugin" + std::to_string(i);
        break;
      default:
        key = "/intel/*/*/" + group + "/";
        break;
    }
    table[key] = {
        {prefix + "a" + std::to_string(i), "v"}, {prefix + "b", std::to_string(i)}, {"dc", prefix}};
  }
  return table;
}

const std::vector<Namespace>& AllMetrics() {
  static const auto* metrics = new std::vector<Namespace>(Metrics());
  return *metrics;
}

void BM_NamespaceString(benchmark::State& state) {
  const auto& metrics = AllMetrics();
  for (auto _ : state) {
    for (const auto& ns : metrics) {
      std::string s = ns.String();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMetrics);
}
BENCHMARK(BM_NamespaceString);

void BM_NamespaceStringFull(benchmark::State& state) {
  const auto& metrics = AllMetrics();
  for (auto _ : state) {
    for (const auto& ns : metrics) {
      std::string s = ns.StringFull();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMetrics);
}
BENCHMARK(BM_NamespaceStringFull);

void BM_CombineAllTags(benchmark::State& state) {
  const auto& metrics = AllMetrics();
  const TagsByNamespace standard = TagTable(20, "std");
  const TagsByNamespace workflow = TagTable(10, "wf");
  const Tags own = {{"host", "h1"}, {"unit", "B"}};
  size_t tags = 0;
  for (auto _ : state) {
    for (const auto& ns : metrics) {
      Tags t = CombineAllTags(ns, own, standard, workflow);
      tags += t.size();
      benchmark::DoNotOptimize(t);
    }
  }
  state.counters["tags_per_metric"] = benchmark::Counter(
      static_cast<double>(tags) / static_cast<double>(state.iterations()) / kMetrics);
  state.SetItemsProcessed(state.iterations() * kMetrics);
}
BENCHMARK(BM_CombineAllTags);

}  // namespace

BENCHMARK_MAIN();
