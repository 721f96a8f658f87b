#include "plugins/zelk-plugin-collector-docker/v48/docker/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/metrics/metrics.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::docker::catalogue {
namespace {

namespace plugin = plugin_lib::v2::plugin;
namespace metrics = collector::metrics;
namespace statistics = collector::statistics;

// Records what is declared, in order; anything but groups and metrics is a failure.
struct Recorder : plugin::CollectorDefinition {
  struct Metric {
    std::string ns, unit, description;
    bool is_default;
  };
  std::vector<std::pair<std::string, std::string>> groups;
  std::vector<Metric> metrics;
  std::map<std::string, std::string> descriptions;

  void AllowUndefinedMetrics() override { ADD_FAILURE() << "AllowUndefinedMetrics"; }
  void AllowValuesAtAnyNamespaceLevel() override { ADD_FAILURE() << "AllowValues"; }
  Result<void> DefineExampleConfig(std::string_view) override {
    ADD_FAILURE() << "DefineExampleConfig";
    return {};
  }
  void DefineGroup(std::string_view name, std::string_view description) override {
    groups.emplace_back(name, description);
  }
  Result<void> DefineInstancesLimit(int) override {
    ADD_FAILURE() << "DefineInstancesLimit";
    return {};
  }
  void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                    std::string_view description) override {
    metrics.push_back({std::string(ns), std::string(unit), std::string(description), is_default});
    descriptions[std::string(ns)] = description;
  }
  Result<void> DefineTasksPerInstanceLimit(int) override {
    ADD_FAILURE() << "DefineTasksPerInstanceLimit";
    return {};
  }
  Result<void> SetGlobalMetricPrefix(std::string_view, bool) override {
    ADD_FAILURE() << "SetGlobalMetricPrefix";
    return {};
  }
};

Recorder Defined() {
  Recorder r;
  Define(r);
  return r;
}

std::vector<std::string> Split(std::string_view ns) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= ns.size()) {
    size_t end = ns.find('/', start);
    if (end == std::string_view::npos) end = ns.size();
    out.emplace_back(ns.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `definition` names `ns`, each [group] element standing for any one element.
bool Matches(std::string_view definition, std::string_view ns) {
  auto d = Split(definition), n = Split(ns);
  if (d.size() != n.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!d[i].starts_with("[") && d[i] != n[i]) return false;
  }
  return true;
}

TEST(DockerCatalogue, GroupsAndDefinitions) {
  auto r = Defined();
  EXPECT_EQ(r.groups, (std::vector<std::pair<std::string, std::string>>{
                          {"container_id", "Docker container id"},
                          {"image_name", "Docker image name"},
                          {"cpu_id", "The id of cpu"},
                          {"device_name", "The name of filesystem device"},
                          {"page_size", "The page size"},
                          {"network_interface", "The network interface name"},
                          {"label_name", "The container label name"}}));
  ASSERT_EQ(r.metrics.size(), 389u);
  // No two definitions are equal, each is under the container's element, none has a unit.
  EXPECT_EQ(r.descriptions.size(), 389u);
  for (const auto& m : r.metrics) {
    EXPECT_TRUE(m.ns.starts_with("/docker/[container_id]/")) << m.ns;
    EXPECT_EQ(m.unit, "") << m.ns;
    EXPECT_TRUE(m.is_default) << m.ns;
    EXPECT_EQ(m.description.find("%s"), std::string::npos) << m.ns;
  }
  EXPECT_EQ(r.metrics.front().ns, "/docker/[container_id]/blkio/io_service_bytes_recursive/read");
  EXPECT_EQ(r.metrics.back().ns, "/docker/[container_id]/spec/size_root_fs");
}

TEST(DockerCatalogue, SuffixVariantsAndDescriptions) {
  auto r = Defined();
  const std::string c = "/docker/[container_id]/";
  for (std::string absent : {"cpu/cpu_shares_min", "memory/swap_usage/usage_min",
                             "cpu/cpu_usage/per_cpu/[cpu_id]_max", "spec/size_rw_max"}) {
    EXPECT_EQ(r.descriptions.count(c + absent), 0u) << absent;
  }
  const std::pair<std::string, std::string> described[] = {
      {"memory/cache", "The  number cached memory"},
      {"memory/cache_min", "The minimum number cached memory"},
      {"cpu/cpu_usage/per_cpu_max/[cpu_id]", "The maximum number cpu usage per cpu"},
      {"blkio/io_service_bytes_recursive/read",
       "The  number read input output recursive service bytes"},
      {"blkio/io_service_bytes_recursive/total_max",
       "The maximum total input output recursive service bytes"},
      {"blkio/io_wait_time_recursive/async_min",
       "The minimum wait time async input output recursive service"},
      {"memory/statistics/total_rss_huge", "The  total number memory rss huge"},
      {"memory/statistics/working_set_max", "The maximum number memory working set"},
      {"network/[network_interface]/rx_bytes",
       "The  number received bytes for given network interface"},
      {"network/total/tx_packets_min",
       "The minimum total number transmitted packets for all network interfaces"},
      {"memory/swap_usage/usage", "The number of swap memory usage"},
      {"connection/tcp6/syn_recv", "The number of recv syn tcp6 packets"},
      {"image/[image_name]/oomkilled", "The number of oomkilled containers using given image name"},
      {"spec/status", "The container status"},
      {"spec/creation_time", "The container creation time"},
  };
  for (const auto& [ns, description] : described) {
    auto it = r.descriptions.find(c + ns);
    ASSERT_NE(it, r.descriptions.end()) << ns;
    EXPECT_EQ(it->second, description) << ns;
  }
}

// Every metric the emitters make, polled and streamed, is one the catalogue declares.
TEST(DockerCatalogue, CoversEveryEmittedMetric) {
  auto r = Defined();
  statistics::types::Statistics stats;
  auto entry = [](std::string op) {
    return statistics::cgroupfs::BlkioStatEntry{.Major = 8, .Minor = 0, .Op = op, .Value = 1};
  };
  std::vector<statistics::cgroupfs::BlkioStatEntry> all_ops = {
      entry("Read"), entry("Write"), entry("Sync"), entry("Async"), entry("Total")};
  auto& b = stats.BlkIO;
  for (auto* list : {&b.IoServiceBytesRecursive, &b.IoServicedRecursive, &b.IoQueuedRecursive,
                     &b.IoServiceTimeRecursive, &b.IoWaitTimeRecursive, &b.IoMergedRecursive,
                     &b.IoTimeRecursive, &b.SectorsRecursive}) {
    *list = all_ops;
  }
  stats.CPU.CPUUsage.PerCPU = {1, 2};
  stats.Memory.Stats = statistics::MakeTable<std::string, uint64_t>();
  for (auto name : statistics::cgroupfs::kMemoryStatNames) (*stats.Memory.Stats)[std::string(name)];
  stats.Network.Interfaces = {{.Name = "eth0"}, {.Name = "total"}};
  stats.HugeTLB.TLBs = statistics::MakeTable<std::string, statistics::cgroupfs::HugeTLB>();
  (*stats.HugeTLB.TLBs)["2MB"];
  stats.Filesystem.FsInterfaces =
      statistics::MakeTable<std::string, statistics::fs::FilesystemInterface>();
  (*stats.Filesystem.FsInterfaces)["sda1"];
  pkg::docker::ContainerJSON inspection;
  inspection.Config = pkg::docker::ContainerConfig{};
  inspection.SizeRw = 1;
  inspection.SizeRootFs = 2;
  auto tags = statistics::MakeTable<std::string, std::string>();

  std::vector<metrics::MetricInfo> out;
  auto add = [&](std::vector<metrics::MetricInfo> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  for (std::string suffix : {"", "_min", "_max"}) {
    add(metrics::ProcessBlkio("abc", suffix, tags, stats));
    add(metrics::ProcessCPU("abc", suffix, tags, stats));
    add(metrics::ProcessMemory("abc", suffix, tags, stats));
    add(metrics::ProcessNetwork("abc", suffix, tags, stats));
  }
  add(metrics::ProcessConnection("abc", tags, stats));
  add(metrics::ProcessCPUSet("abc", tags, stats));
  add(metrics::ProcessFileSystem("abc", tags, stats));
  add(metrics::ProcessHugetlb("abc", tags, stats));
  add(metrics::ProcessPids("abc", tags, stats));
  add(metrics::ProcessSpec("abc", inspection, tags));
  ASSERT_GT(out.size(), 300u);

  for (const auto& m : out) {
    bool found = false;
    for (const auto& d : r.metrics) found = found || Matches(d.ns, m.MetricNs);
    EXPECT_TRUE(found) << m.MetricNs;
  }
}

// The shell's set-up before the catalogue, then one collect adding an interface's counters.
class Shell final : public plugin::Collector, public plugin::DefinableCollector {
 public:
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    if (auto ok = def.SetGlobalMetricPrefix("tol", false); !ok) return ok;
    def.AllowUndefinedMetrics();
    def.AllowValuesAtAnyNamespaceLevel();
    Define(def);
    return {};
  }
  Result<void> Collect(plugin::CollectContext& ctx) override {
    statistics::types::Statistics stats;
    stats.Network.Interfaces = {{.Name = "eth0", .RxBytes = 7}};
    auto tags = statistics::MakeTable<std::string, std::string>();
    for (auto& m : metrics::ProcessNetwork("0123abcd", "", tags, stats)) {
      plugin::Modifiers mods{plugin::MetricTags(plugin::TagMap(tags->begin(), tags->end())),
                             m.Type};
      if (m.Unit) mods.push_back(m.Unit);
      if (auto ok = ctx.AddMetric(m.MetricNs, m.Value, mods); !ok) return ok;
    }
    return {};
  }
};

TEST(DockerCatalogue, AcceptedByThePluginLibrary) {
  namespace proxy = plugin_lib::v2::internal::plugins::collector::proxy;
  pkg::sync::Context ctx;
  auto manager = proxy::NewContextManager(
      ctx, plugin_lib::v2::internal::NewCollector("tol", "0.0.0", std::make_shared<Shell>()),
      nullptr);
  ASSERT_FALSE(manager->DefinitionError()) << manager->DefinitionError()->Text();
  auto defaults = manager->ListDefaultMetrics();
  EXPECT_EQ(defaults.size(), 389u);
  for (const auto& ns : defaults) EXPECT_TRUE(ns.starts_with("/tol/docker/")) << ns;

  ASSERT_TRUE(manager->LoadTask("t1", "{}", {}));
  auto chunks = manager->RequestCollect("t1");
  std::vector<std::shared_ptr<plugin_lib::v2::internal::Metric>> got;
  for (;;) {
    auto [deadline, cancel] = pkg::sync::WithTimeout(ctx, std::chrono::seconds(30));
    auto next = chunks.Recv(deadline);
    cancel();
    ASSERT_TRUE(next) << "no chunk within 30 s";
    if (!*next) break;
    auto& chunk = *next;
    ASSERT_FALSE(chunk->Err) << chunk->Err->Text();
    got.insert(got.end(), chunk->Metrics.begin(), chunk->Metrics.end());
  }
  ASSERT_EQ(got.size(), 8u);
  const plugin::Metric& rx = *got[0];
  auto ns = rx.Namespace();
  EXPECT_EQ(ns->String(),
            "/tol/docker/[container_id=0123abcd]/network/[network_interface=eth0]/rx_bytes");
  EXPECT_EQ(rx.Description(), "The  number received bytes for given network interface");
  EXPECT_EQ(rx.Unit(), "B");
  ASSERT_EQ(ns->Len(), 6u);
  EXPECT_EQ(ns->At(2).Name(), "container_id");
  EXPECT_EQ(ns->At(2).Description(), "Docker container id");
  EXPECT_TRUE(ns->At(4).IsDynamic());
  EXPECT_EQ(ns->At(4).Description(), "The network interface name");
  ASSERT_TRUE(manager->UnloadTask("t1"));
}

}  // namespace
}  // namespace zelk::plugins::docker::catalogue
