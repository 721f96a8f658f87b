// nvsystem run in process as the daemon runs it (plugin library v2's runner, its collect context
// and the in-process channel), reading a scripted host.
#include "plugins/zelk-plugin-collector-psutil/psutil.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpchan/status.h"
#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-psutil/cpu.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::psutil {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
namespace hs = pkg::hoststat;
using zelk::testing::hoststat::FakeReader;
using zelk::testing::hoststat::Op;
using InProcessRun = zelk::testing::v2inprocess::Run;

// One collected metric as the daemon receives it.
struct Got {
  // Dynamic elements written "[group=value]".
  std::string ns;
  std::string kind;  // "double", "uint64", "int64"
  double value = 0;
  std::map<std::string, std::string> tags;
  std::string unit;
  std::string description;
  int type = 0;
};

Got FromProto(const rpc::Metric& m) {
  Got g;
  for (const auto& e : m.namespace_()) {
    g.ns += e.name().empty() ? "/" + e.value() : "/[" + e.name() + "=" + e.value() + "]";
  }
  switch (m.value().data_variant_case()) {
    case rpc::MetricValue::kVDouble:
      g.kind = "double";
      g.value = m.value().v_double();
      break;
    case rpc::MetricValue::kVUint64:
      g.kind = "uint64";
      g.value = static_cast<double>(m.value().v_uint64());
      break;
    case rpc::MetricValue::kVInt64:
      g.kind = "int64";
      g.value = static_cast<double>(m.value().v_int64());
      break;
    default:
      g.kind = "other";
  }
  g.tags = {m.tags().begin(), m.tags().end()};
  g.unit = m.unit();
  g.description = m.description();
  g.type = m.type();
  return g;
}

std::vector<Got> Under(const std::vector<Got>& all, std::string_view prefix) {
  std::vector<Got> out;
  for (const Got& g : all) {
    if (g.ns.starts_with(prefix)) out.push_back(g);
  }
  return out;
}

const Got* Find(const std::vector<Got>& all, std::string_view ns) {
  for (const Got& g : all) {
    if (g.ns == ns) return &g;
  }
  return nullptr;
}

std::string ErrorOf(const pkg::log::Record& r) {
  auto it = r.fields.find("error");
  return it == r.fields.end() ? "" : pkg::value::Sprint(it->second);
}

// Log lines whose message begins with `prefix` (the timing lines end in their duration).
size_t Starting(const std::vector<pkg::log::Record>& records, std::string_view prefix) {
  return std::count_if(records.begin(), records.end(),
                       [&](const pkg::log::Record& r) { return r.message.starts_with(prefix); });
}

hs::CPUTimesStat Times(std::string cpu, double user, double idle, double total) {
  return hs::CPUTimesStat{
      .cpu = std::move(cpu), .user = user, .system = total - user - idle, .idle = idle};
}

hs::NetIOCountersStat Counters(std::string name, uint64_t base) {
  return hs::NetIOCountersStat{.name = std::move(name),
                               .bytes_sent = base + 1,
                               .bytes_recv = base + 2,
                               .packets_sent = base + 3,
                               .packets_recv = base + 4,
                               .errin = base + 5,
                               .errout = base + 6,
                               .dropin = base + 7,
                               .dropout = base + 8};
}

class PsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
    // A host with two CPUs, four cores' worth of load, and the interfaces lo and eth0.
    fake_->load_average.Set(hs::LoadAvgStat{.load1 = 2, .load5 = 1, .load15 = 0.5});
    fake_->physical_cores.Set(int64_t{4});
    fake_->process_counts.Set(hs::ProcessCountsStat{.procs_running = 3, .procs_blocked = 1});
    fake_->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1000,
                                                    .available = 250,
                                                    .used = 600,
                                                    .free = 100,
                                                    .active = 300,
                                                    .inactive = 200,
                                                    .wired = 7,
                                                    .buffers = 50,
                                                    .cached = 250,
                                                    .used_percent = 75});
    fake_->swap_memory.Set(hs::SwapMemoryStat{.total = 400,
                                              .used = 100,
                                              .free = 300,
                                              .used_percent = 25,
                                              .sin = 4096,
                                              .sout = 8192,
                                              .pgin = 1,
                                              .pgout = 2,
                                              .pgfault = 77});
    fake_->per_interface_net_io_counters.Set(
        std::vector{Counters("lo", 100), Counters("eth0", 1000)});
    hs::NetIOCountersStat sum = Counters("all", 1100);
    sum.bytes_sent += 1;  // each counter is the sum of the two above: base 1100, twice the offset
    sum.bytes_recv += 2;
    sum.packets_sent += 3;
    sum.packets_recv += 4;
    sum.errin += 5;
    sum.errout += 6;
    sum.dropin += 7;
    sum.dropout += 8;
    fake_->net_io_counters.Set(std::vector{sum});
    fake_->interfaces.Set(
        "lo",
        hs::Interface{.index = 1, .name = "lo", .mtu = 65536, .hardware_addr = {0, 0, 0, 0, 0, 0}});
    fake_->interfaces.Set("eth0", hs::Interface{.index = 2,
                                                .name = "eth0",
                                                .mtu = 1500,
                                                .hardware_addr = {0x02, 0x42, 0xAC, 0x11, 0, 2}});
  }

  void TearDown() override {
    fake_->ReleaseAll();
    if (run_) {
      auto controller = rpc::NewControllerChannelClient(run_->Channel());
      EXPECT_TRUE(controller->Kill(Deadline(), {}, {}));
      EXPECT_EQ(run_->Wait(20s), 0);
    }
    pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  }

  static pkg::sync::Context Deadline() {
    static auto* keep = new std::vector<pkg::sync::CancelFunc>();
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 60s);
    keep->push_back(cancel);
    return ctx;
  }

  void Start(std::shared_ptr<plugin::Collector> object = nullptr) {
    if (!object) object = std::make_shared<Psutil>(fake_);
    auto run = InProcessRun::Start(std::move(object), kPluginName, kPluginVersion,
                                   {.log_level = pkg::log::Level::kDebug});
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewCollectorChannelClient(run_->Channel());
  }

  // Loads `task`. Unless the test scripts the CPU counters itself (script_cpu_ false), the Load
  // takes the first readings of the CPU counters and the host then moves on to the second ones,
  // which the task's collections compare with them.
  Result<void> Load(const std::string& task, const std::string& config,
                    const std::vector<std::string>& selectors = {}) {
    if (script_cpu_) {
      fake_->cpu_times.Set(first_cpu_);
      fake_->per_cpu_times.Set(first_per_cpu_);
    }
    auto loaded = LoadOnly(task, config, selectors);
    if (script_cpu_) {
      fake_->cpu_times.Set(second_cpu_);
      fake_->per_cpu_times.Set(second_per_cpu_);
    }
    return loaded;
  }

  Result<void> LoadOnly(const std::string& task, const std::string& config,
                        const std::vector<std::string>& selectors) {
    rpc::LoadCollectorRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    for (const auto& s : selectors) req.add_metric_selectors(s);
    auto r = client_->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }

  Result<std::vector<Got>> Collect(const std::string& task,
                                   pkg::sync::Context ctx = pkg::sync::Context()) {
    if (!ctx.Deadline()) ctx = Deadline();
    rpc::CollectRequest req;
    req.set_task_id(task);
    auto stream = client_->Collect(ctx, req, {});
    if (!stream) return Unexpected(stream.error());
    std::vector<Got> out;
    for (;;) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        if (msg.error().Is(grpchan::Eof())) return out;
        return Unexpected(msg.error());
      }
      for (const auto& m : msg->metric_set()) out.push_back(FromProto(m));
    }
  }

  Result<void> Unload(const std::string& task) {
    rpc::UnloadCollectorRequest req;
    req.set_task_id(task);
    auto r = client_->Unload(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<FakeReader> fake_ = std::make_shared<FakeReader>();
  bool script_cpu_ = true;
  std::vector<hs::CPUTimesStat> first_cpu_ = {Times("cpu", 10, 50, 100)};
  std::vector<hs::CPUTimesStat> first_per_cpu_ = {Times("cpu0", 5, 25, 50),
                                                  Times("cpu1", 5, 25, 50)};
  std::vector<hs::CPUTimesStat> second_cpu_ = {Times("cpu", 40, 100, 200)};
  std::vector<hs::CPUTimesStat> second_per_cpu_ = {Times("cpu0", 20, 50, 100),
                                                   Times("cpu1", 5, 75, 100)};
  std::unique_ptr<InProcessRun> run_;
  std::unique_ptr<rpc::CollectorClient> client_;
};

TEST_F(PsutilTest, OneCollectionReportsEveryFamily) {
  Start();
  ASSERT_TRUE(Load("t", "{}"));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();

  // Load: the averages, each per physical core, and the run queue.
  const std::vector<Got> load = Under(*got, "/system/load/");
  ASSERT_EQ(load.size(), 8u);
  const std::vector<std::pair<std::string, double>> load_values = {
      {"/system/load/1", 2},
      {"/system/load/1_rel", 0.5},
      {"/system/load/5", 1},
      {"/system/load/5_rel", 0.25},
      {"/system/load/15", 0.5},
      {"/system/load/15_rel", 0.125},
      {"/system/load/procs_blocked", 1},
      {"/system/load/procs_running", 3}};
  for (size_t i = 0; i < load_values.size(); ++i) {
    EXPECT_EQ(load[i].ns, load_values[i].first);
    EXPECT_EQ(load[i].value, load_values[i].second) << load[i].ns;
    EXPECT_EQ(load[i].type, 1) << load[i].ns;
    EXPECT_EQ(load[i].unit, "") << load[i].ns;
    EXPECT_EQ(load[i].kind, i < 6 ? "double" : "int64") << load[i].ns;
  }
  EXPECT_EQ(load[1].description, "Normalized Load/1M");
  EXPECT_EQ(load[6].description, "Number of blocked processes");

  // Memory, in the order added.
  const std::vector<Got> mem = Under(*got, "/system/mem/");
  const std::vector<std::tuple<std::string, double, std::string>> mem_values = {
      {"/system/mem/total", 1000, "B"},      {"/system/mem/available", 250, "B"},
      {"/system/mem/percent/used", 75, "%"}, {"/system/mem/used", 600, "B"},
      {"/system/mem/percent/free", 25, "%"}, {"/system/mem/free", 100, "B"},
      {"/system/mem/cached", 250, "B"},      {"/system/mem/paged", 0, "B"},
      {"/system/mem/nonpaged", 0, "B"},      {"/system/mem/active", 300, "B"},
      {"/system/mem/inactive", 200, "B"},    {"/system/mem/buffered", 50, "B"},
      {"/system/mem/wired", 7, "B"}};
  ASSERT_EQ(mem.size(), mem_values.size());
  for (size_t i = 0; i < mem.size(); ++i) {
    EXPECT_EQ(mem[i].ns, std::get<0>(mem_values[i]));
    EXPECT_EQ(mem[i].value, std::get<1>(mem_values[i])) << mem[i].ns;
    EXPECT_EQ(mem[i].unit, std::get<2>(mem_values[i])) << mem[i].ns;
    EXPECT_EQ(mem[i].type, 1) << mem[i].ns;
  }
  EXPECT_EQ(mem[0].description, "");
  EXPECT_EQ(Find(mem, "/system/mem/free")->description,
            "The amount of memory not being used at all (zeroed) that is readily available; "
            "note that this doesn\u2019t reflect the actual memory available (use "
            "\u2018available\u2019 instead).");

  // Swap: gauges of space, sums of traffic.
  const std::vector<Got> swap = Under(*got, "/system/swap/");
  const std::vector<std::tuple<std::string, double, std::string, int>> swap_values = {
      {"/system/swap/total", 400, "B", 1},       {"/system/swap/used", 100, "B", 1},
      {"/system/swap/percent/used", 25, "%", 1}, {"/system/swap/free", 300, "B", 1},
      {"/system/swap/percent/free", 75, "%", 1}, {"/system/swap/ins", 4096, "B", 2},
      {"/system/swap/outs", 8192, "B", 2},       {"/system/swap/page/fault", 77, "", 2},
      {"/system/swap/page/ins", 1, "", 2},       {"/system/swap/page/outs", 2, "", 2}};
  ASSERT_EQ(swap.size(), swap_values.size());
  for (size_t i = 0; i < swap.size(); ++i) {
    EXPECT_EQ(swap[i].ns, std::get<0>(swap_values[i]));
    EXPECT_EQ(swap[i].value, std::get<1>(swap_values[i])) << swap[i].ns;
    EXPECT_EQ(swap[i].unit, std::get<2>(swap_values[i])) << swap[i].ns;
    EXPECT_EQ(swap[i].type, std::get<3>(swap_values[i])) << swap[i].ns;
  }

  // CPU: each CPU first, then all together; eleven each.
  const std::vector<Got> cpu = Under(*got, "/system/cpu/");
  ASSERT_EQ(cpu.size(), 33u);
  EXPECT_EQ(cpu[0].ns, "/system/cpu/per_cpu/[cpu=cpu0]/user");
  EXPECT_EQ(cpu[11].ns, "/system/cpu/per_cpu/[cpu=cpu1]/user");
  EXPECT_EQ(cpu[22].ns, "/system/cpu/user");
  EXPECT_EQ(cpu[32].ns, "/system/cpu/utilization");
  EXPECT_DOUBLE_EQ(cpu[22].value, 30);
  EXPECT_DOUBLE_EQ(cpu[32].value, 50);
  EXPECT_DOUBLE_EQ(cpu[0].value, 30);  // cpu0: user 5 -> 20 of 50 -> 100
  EXPECT_DOUBLE_EQ(cpu[11].value, 0);  // cpu1: user stayed at 5
  EXPECT_EQ(cpu[5].ns, "/system/cpu/per_cpu/[cpu=cpu0]/interrupt");
  for (const Got& g : cpu) {
    EXPECT_EQ(g.unit, "%") << g.ns;
    EXPECT_EQ(g.type, 1) << g.ns;
    EXPECT_EQ(g.kind, "double") << g.ns;
  }
  EXPECT_EQ(cpu[32].description, "The percentage of time spent for processing instructions");

  // Network: lo and eth0, each under its own element and under the plain prefix, then the sums.
  const std::vector<Got> net = Under(*got, "/system/net/");
  ASSERT_EQ(net.size(), 40u);
  EXPECT_EQ(net[0].ns, "/system/net/interface/[interface=lo]/bytes/tx");
  EXPECT_EQ(net[8].ns, "/system/net/bytes/tx");
  EXPECT_EQ(net[16].ns, "/system/net/interface/[interface=eth0]/bytes/tx");
  EXPECT_EQ(net[24].ns, "/system/net/bytes/tx");
  EXPECT_EQ(net[32].ns, "/system/net/all/bytes/tx");
  const std::map<std::string, std::string> lo_tags = {
      {"hardware_addr", "00:00:00:00:00:00"}, {"interface", "lo"}, {"mtu", "65536"}};
  const std::map<std::string, std::string> eth0_tags = {
      {"hardware_addr", "02:42:ac:11:00:02"}, {"interface", "eth0"}, {"mtu", "1500"}};
  const char* suffixes[] = {"/bytes/tx",  "/bytes/rx",  "/packets/tx", "/packets/rx",
                            "/errors/tx", "/errors/rx", "/drop/tx",    "/drop/rx"};
  // The counter each suffix carries, as the offset Counters() gives it.
  const int offsets[] = {1, 2, 3, 4, 6, 5, 8, 7};
  for (int i = 0; i < 40; ++i) {
    const Got& g = net[i];
    EXPECT_TRUE(g.ns.ends_with(suffixes[i % 8])) << g.ns;
    EXPECT_EQ(g.type, 2) << g.ns;
    EXPECT_EQ(g.kind, "uint64") << g.ns;
    EXPECT_EQ(g.unit, i % 8 < 2 ? "B" : "") << g.ns;
    const int block = i / 8;
    const double base = block < 2 ? 100 : block < 4 ? 1000 : 1100;
    EXPECT_EQ(g.value, base + (block == 4 ? 2 : 1) * offsets[i % 8]) << g.ns;
    if (block < 2) {
      EXPECT_EQ(g.tags, lo_tags) << g.ns;
    } else if (block < 4) {
      EXPECT_EQ(g.tags, eth0_tags) << g.ns;
    } else {
      EXPECT_TRUE(g.tags.empty()) << g.ns;
    }
  }
  EXPECT_EQ(net[1].description, "The total number of received bytes");

  EXPECT_EQ(got->size(), 8u + 13u + 10u + 33u + 40u);
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));
  EXPECT_EQ(Starting(sink_->Records(), "CollectMetrics took "), 1u);
}

TEST_F(PsutilTest, TheDefinitionTakesEveryMetricOfTheExampleTask) {
  const std::string example = exampleConfig();
  EXPECT_TRUE(example.starts_with("---\nversion: 2\n")) << example;
  // Every listed metric, and every commented-out optional one, is one the plugin defines: a
  // task may select them all.
  std::vector<std::string> listed, optional;
  std::string_view rest = example;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with("      - /")) listed.emplace_back(line.substr(8));
    if (line.starts_with("      # - /")) optional.emplace_back(line.substr(10));
  }
  // Load 8, CPU 8 under each of its two prefixes, memory 9, swap 8, network sums 8 and the 8 kept
  // for older tasks; the disk families add theirs.
  const size_t counters = std::count_if(listed.begin(), listed.end(), [](const std::string& m) {
    return !m.starts_with("/system/disk/") && !m.starts_with("/system/io/");
  });
  EXPECT_EQ(counters, 8u + 16u + 9u + 8u + 8u + 8u) << example;
  EXPECT_NE(example.find("      ## For backwards compatibility\n      - /system/net/bytes/tx\n"),
            std::string::npos);
  EXPECT_NE(example.find("      ## optional metrics\n      # - "
                         "/system/net/interface/[interface]/bytes/tx\n"),
            std::string::npos);
  EXPECT_NE(example.find("    publish:\n      - plugin_name: publisher-nuvalto\n"
                         "        binary_name: zelk-plugin-publisher-nuvalto\n"),
            std::string::npos);
  Start();
  std::vector<std::string> all = listed;
  all.insert(all.end(), optional.begin(), optional.end());
  auto loaded = Load("t", "{}", all);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // A metric the plugin does not define is refused.
  auto refused = Load("u", "{}", {"/system/cpu/bogus"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not compatible with any metric definition"),
            std::string::npos)
      << refused.error().Text();
}

TEST_F(PsutilTest, ABadConfigurationFailsTheLoad) {
  Start();
  auto r = Load("t", R"({"timeout": "x"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(R"(time: invalid duration "x")"), std::string::npos)
      << r.error().Text();
  // Nothing was kept: the same id loads afterwards.
  EXPECT_TRUE(Load("t", "{}"));
}

// Runs the plugin's Collect without its Load.
class NoLoad final : public plugin::Collector, public plugin::DefinableCollector {
 public:
  explicit NoLoad(std::shared_ptr<Psutil> p) : p_(std::move(p)) {}
  Result<void> Collect(plugin::CollectContext& ctx) override { return p_->Collect(ctx); }
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    return p_->PluginDefinition(def);
  }

 private:
  std::shared_ptr<Psutil> p_;
};

TEST_F(PsutilTest, ACollectWithoutConfigurationFails) {
  Start(std::make_shared<NoLoad>(std::make_shared<Psutil>(fake_)));
  ASSERT_TRUE(Load("t", "{}"));
  auto got = Collect("t");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find(
                "task not configured, couldn't find object with a given key (mount_points)"),
            std::string::npos)
      << got.error().Text();
  EXPECT_EQ(fake_->TotalCalls(), 0u);
}

TEST_F(PsutilTest, ATaskReadsOnlyWhatItAsksFor) {
  Start();
  ASSERT_TRUE(Load("mem", "{}", {"/system/mem/**"}));
  // The Load takes the task's first CPU readings, of both kinds, whatever it asks for.
  EXPECT_EQ(fake_->Calls(Op::kCPUTimes), 1u);
  EXPECT_EQ(fake_->Calls(Op::kPerCPUTimes), 1u);
  const size_t loaded = fake_->TotalCalls();
  auto mem = Collect("mem");
  ASSERT_TRUE(mem) << mem.error().Text();
  EXPECT_EQ(mem->size(), 13u);
  EXPECT_EQ(fake_->Calls(Op::kVirtualMemory), 1u);
  EXPECT_EQ(fake_->TotalCalls(), loaded + 1);

  // Only the utilization of all CPUs: one metric, and the per-CPU counters are not read.
  ASSERT_TRUE(Load("util", "{}", {"/system/cpu/utilization"}));
  auto util = Collect("util");
  ASSERT_TRUE(util) << util.error().Text();
  ASSERT_EQ(util->size(), 1u);
  EXPECT_EQ((*util)[0].ns, "/system/cpu/utilization");
  EXPECT_DOUBLE_EQ((*util)[0].value, 50);
  EXPECT_EQ(fake_->Calls(Op::kPerCPUTimes), 2u);  // the two Loads'
  EXPECT_EQ(fake_->Calls(Op::kCPUTimes), 3u);
  EXPECT_EQ(fake_->TotalCalls(), loaded + 1 + 2 + 1);

  // A per-CPU task compares with the per-CPU reading of its Load.
  ASSERT_TRUE(Load("per", "{}", {"/system/cpu/per_cpu/*/user"}));
  auto per = Collect("per");
  ASSERT_TRUE(per) << per.error().Text();
  ASSERT_EQ(per->size(), 2u);
  EXPECT_EQ((*per)[0].ns, "/system/cpu/per_cpu/[cpu=cpu0]/user");
  EXPECT_DOUBLE_EQ((*per)[0].value, 30);
}

// Each task's shares cover the time since its own previous reading, whatever other tasks read in
// between, and a task loaded again under the same id starts from its new Load.
TEST_F(PsutilTest, EachTaskComparesWithItsOwnPreviousReading) {
  script_cpu_ = false;
  // The counters of all CPUs at four moments.
  const std::vector<hs::CPUTimesStat> at[] = {
      {Times("cpu", 10, 50, 100)},
      {Times("cpu", 40, 100, 200)},   // +30 user, +50 idle of +100
      {Times("cpu", 50, 180, 300)},   // +10 user, +80 idle of +100
      {Times("cpu", 130, 190, 400)},  // +80 user, +10 idle of +100
  };
  const std::vector<std::string> wanted = {"/system/cpu/user", "/system/cpu/idle"};
  auto shares = [&](const std::string& task) -> std::pair<double, double> {
    auto got = Collect(task);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got || got->size() != 2) return {-1, -1};
    return {(*got)[0].value, (*got)[1].value};
  };
  Start();
  fake_->cpu_times.Set(at[0]);
  ASSERT_TRUE(Load("often", "{}", wanted));
  ASSERT_TRUE(Load("seldom", "{}", wanted));
  fake_->cpu_times.Set(at[1]);
  EXPECT_EQ(shares("often"), std::make_pair(30.0, 50.0));
  fake_->cpu_times.Set(at[2]);
  EXPECT_EQ(shares("often"), std::make_pair(10.0, 80.0));
  // Since its Load: +40 user and +130 idle of +200.
  EXPECT_EQ(shares("seldom"), std::make_pair(20.0, 65.0));

  // Unloaded, its readings go with it: loaded again, it measures from its new Load.
  ASSERT_TRUE(Unload("seldom"));
  ASSERT_TRUE(Load("seldom", "{}", wanted));
  fake_->cpu_times.Set(at[3]);
  EXPECT_EQ(shares("seldom"), std::make_pair(80.0, 10.0));
  EXPECT_EQ(shares("often"), std::make_pair(80.0, 10.0));
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));
}

TEST_F(PsutilTest, AChangedCPUCountFailsOneCollection) {
  first_per_cpu_ = std::vector<hs::CPUTimesStat>(4, Times("cpu", 1, 1, 2));
  second_per_cpu_ = std::vector<hs::CPUTimesStat>(2, Times("cpu", 2, 2, 4));
  Start();
  ASSERT_TRUE(Load("t", "{}", {"/system/cpu/*", "/system/cpu/per_cpu/*/*"}));
  auto first = Collect("t");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->empty());  // neither per CPU nor all together
  auto failed = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ErrorOf(failed[0]), "received two CPU counts: 4 != 2");
  EXPECT_EQ(failed[0].level, pkg::log::Level::kError);

  auto second = Collect("t");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->size(), 2u * 11 + 11);
  EXPECT_EQ(sink_->WithMessage("Could not collect metrics").size(), 1u);
}

TEST_F(PsutilTest, AHangingReadEndsItsFamilyAndTheOthersReport) {
  fake_->Stall(Op::kVirtualMemory);
  Start();
  ASSERT_TRUE(Load("t", R"({"timeout": "1s"})"));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Under(*got, "/system/mem/").empty());
  EXPECT_EQ(Under(*got, "/system/load/").size(), 8u);
  EXPECT_EQ(Under(*got, "/system/swap/").size(), 10u);
  EXPECT_EQ(Under(*got, "/system/cpu/").size(), 33u);
  EXPECT_EQ(Under(*got, "/system/net/").size(), 40u);
  auto failed = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ErrorOf(failed[0]), "Timeout collecting virtual memory stats");
  EXPECT_FALSE(sink_->Contains("Timeout collecting metrics"));
  // The memory read had the task's time-out as its deadline.
  ASSERT_EQ(fake_->CallsOf(Op::kVirtualMemory).size(), 1u);
  EXPECT_NE(fake_->CallsOf(Op::kVirtualMemory)[0].deadline, hs::kNoDeadline);
}

// A family that crashes is logged as a crash and reported as its error; the families after it on
// the same thread still run.
class CrashingMemoryReader final : public FakeReader {
 public:
  Result<hs::VirtualMemoryStat> VirtualMemory(hs::Deadline) const override {
    throw std::runtime_error("meminfo went away");
  }
};

TEST_F(PsutilTest, AFamilyThatCrashesLeavesTheOthers) {
  auto crashing = std::make_shared<CrashingMemoryReader>();
  fake_ = crashing;
  SetUp();
  Start();
  ASSERT_TRUE(Load("t", "{}"));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Under(*got, "/system/mem/").empty());
  EXPECT_EQ(got->size(), 104u - 13u);
  auto failed = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ErrorOf(failed[0]), "meminfo went away");
  // The report comes before the guard logs the crash.
  EXPECT_TRUE(sink_->WaitForMessage("Panic from nvsystem: meminfo went away", 10s));
}

// A kernel read that never answers holds its own family, which the collection ends at the
// time-out with the family's own error, while the families after it go on on another thread.
TEST_F(PsutilTest, EachFamilyStuckInAReadEndsWithItsOwnTimeOut) {
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}}});
  fake_->usage.Set("/", hs::UsageStat{.total = 10});
  fake_->io_counters.Set(
      std::map<std::string, hs::IOCountersStat>{{"sda1", {.name = "sda1", .read_bytes = 1}}});
  struct stuck {
    Op op;
    std::string prefix;
    size_t metrics;
    std::string error;
  };
  const stuck cases[] = {
      {Op::kPerCPUTimes, "/system/cpu/", 33, "timeout getting cpu times"},
      {Op::kPerInterfaceNetIOCounters, "/system/net/", 40, "Timeout gathering Network IO stats"},
      {Op::kIOCounters, "/system/io/", 10, "Timeout collecting disk paths"},
  };
  Start();
  for (const stuck& c : cases) {
    SCOPED_TRACE(std::string(testing::hoststat::OpName(c.op)));
    sink_->Clear();
    ASSERT_TRUE(Load("t", R"({"timeout": "1s"})"));
    fake_->Stall(c.op);
    auto got = Collect("t");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(Under(*got, c.prefix).empty());
    EXPECT_EQ(got->size(), 104u + 9 + 10 - c.metrics);
    auto failed = sink_->WithMessage("Could not collect metrics");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(ErrorOf(failed[0]), c.error);
    EXPECT_FALSE(sink_->Contains("Timeout collecting metrics"));
    // Released, the family comes back too late and adds nothing.
    fake_->Release(c.op);
    ASSERT_TRUE(Unload("t"));
  }
}

// The run queue is read before the collection starts its other families, whose threads would be
// counted in it; a run-queue read that hangs holds them back only briefly and ends the load
// family at its time-out, before the other two load readers start.
TEST_F(PsutilTest, AHangingRunQueueReadHoldsTheOtherFamiliesOnlyBriefly) {
  fake_->Stall(Op::kProcessCounts);
  Start();
  ASSERT_TRUE(Load("t", R"({"timeout": "1s"})"));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Under(*got, "/system/load/").empty());
  EXPECT_EQ(Under(*got, "/system/mem/").size(), 13u);
  EXPECT_EQ(Under(*got, "/system/swap/").size(), 10u);
  EXPECT_EQ(Under(*got, "/system/cpu/").size(), 33u);
  EXPECT_EQ(Under(*got, "/system/net/").size(), 40u);
  auto failed = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ErrorOf(failed[0]), "Timeout collecting load data");
  EXPECT_FALSE(sink_->Contains("Timeout collecting metrics"));
  ASSERT_EQ(fake_->CallsOf(Op::kProcessCounts).size(), 1u);
  EXPECT_NE(fake_->CallsOf(Op::kProcessCounts)[0].deadline, hs::kNoDeadline);
  EXPECT_EQ(fake_->Calls(Op::kLoadAverage), 0u);
  EXPECT_EQ(fake_->Calls(Op::kPhysicalCores), 0u);
}

TEST_F(PsutilTest, FamilyErrorsAreLoggedAndTheCollectionSucceeds) {
  fake_->virtual_memory.Set(Fail("open /proc/meminfo: permission denied"));
  fake_->swap_memory.Set(Fail("open /proc/vmstat: permission denied"));
  fake_->physical_cores.Set(Fail("no topology"));
  fake_->per_interface_net_io_counters.Set(Fail("open /proc/net/dev: gone"));
  Start();
  ASSERT_TRUE(Load("t", "{}"));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 33u);  // the CPU family alone
  std::vector<std::string> errors;
  for (const auto& r : sink_->WithMessage("Could not collect metrics"))
    errors.push_back(ErrorOf(r));
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Unable to get virtual memory information. Error: open /proc/meminfo: "
                        "permission denied.",
                        "no topology", "open /proc/net/dev: gone",
                        "open /proc/vmstat: permission denied"}));
}

TEST_F(PsutilTest, AnInterfaceThatIsGoneIsSkipped) {
  fake_->per_interface_net_io_counters.Set(
      std::vector{Counters("lo", 100), Counters("veth1a2b", 500), Counters("eth0", 1000)});
  Start();
  ASSERT_TRUE(Load("t", "{}", {"/system/net/**"}));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 40u);
  EXPECT_EQ(Under(*got, "/system/net/interface/[interface=veth1a2b]").size(), 0u);
  EXPECT_EQ(Under(*got, "/system/net/interface/[interface=eth0]").size(), 8u);
  EXPECT_EQ(Under(*got, "/system/net/all/").size(), 8u);
  auto skipped = sink_->WithMessage("Skipping network interface that no longer exists");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(skipped[0].fields.at("interface").AsString(), "veth1a2b");
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));

  // Any other failure of the lookup ends the family: the interfaces before stay, no sums.
  fake_->interfaces.Set("eth0", Fail("ioctl SIOCGIFMTU eth0: operation not permitted"));
  auto failed = Collect("t");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->size(), 16u);
  EXPECT_EQ(Under(*failed, "/system/net/all/").size(), 0u);
  auto logged = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ErrorOf(logged[0]), "ioctl SIOCGIFMTU eth0: operation not permitted");
}

TEST_F(PsutilTest, AnInterfaceWithoutAddressHasAnEmptyAddressTag) {
  fake_->per_interface_net_io_counters.Set(std::vector{Counters("wg0", 1)});
  fake_->interfaces.Set("wg0", hs::Interface{.index = 5, .name = "wg0", .mtu = 1420});
  Start();
  ASSERT_TRUE(Load("t", "{}", {"/system/net/interface/*/bytes/rx"}));
  auto got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].tags, (std::map<std::string, std::string>{
                                {"hardware_addr", ""}, {"interface", "wg0"}, {"mtu", "1420"}}));
}

TEST_F(PsutilTest, ACancelledCollectReturnsAtOnce) {
  fake_->Stall(Op::kVirtualMemory);
  Start();
  ASSERT_TRUE(Load("t", "{}"));  // a time-out of 20 s
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 60s);
  std::jthread collect([this, ctx] { (void)Collect("t", ctx); });
  ASSERT_TRUE(fake_->WaitStalled(Op::kVirtualMemory, 1, 10s));
  cancel();
  EXPECT_TRUE(sink_->WaitForMessage("Collect cancelled", 10s));
  collect.join();
  auto cancelled = sink_->WithMessage("Collect cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].level, pkg::log::Level::kWarning);
}

TEST_F(PsutilTest, AFamilyStillRunningAfterCollectReturnedAddsNothingLater) {
  // The swap family reads on its own thread: a read that hangs keeps the family past the
  // collection's time-out.
  fake_->Stall(Op::kSwapMemory);
  Start();
  ASSERT_TRUE(Load("t", R"({"timeout": "2s"})"));
  auto first = Collect("t");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(Under(*first, "/system/swap/").empty());
  EXPECT_EQ(Under(*first, "/system/mem/").size(), 13u);
  ASSERT_TRUE(sink_->Contains("Timeout collecting metrics"));
  EXPECT_EQ(sink_->WithMessage("Timeout collecting metrics")[0].level, pkg::log::Level::kError);

  // The next collection waits on a load reading while the first collection's swap family, and
  // this one's, come back.
  fake_->Stall(Op::kLoadAverage);
  Result<std::vector<Got>> second;
  std::jthread collect([this, &second] { second = Collect("t"); });
  ASSERT_TRUE(fake_->WaitStalled(Op::kLoadAverage, 1, 10s));
  ASSERT_TRUE(fake_->WaitStalled(Op::kSwapMemory, 2, 10s));
  fake_->Release(Op::kSwapMemory);
  ASSERT_TRUE(sink_->WaitFor(
      [](const auto& records) { return Starting(records, "swapMemory took ") >= 2; }, 10s));
  fake_->Release(Op::kLoadAverage);
  collect.join();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Under(*second, "/system/swap/").size(), 10u);
}

TEST_F(PsutilTest, AFamilyStillRunningAfterItsTaskWasUnloadedTouchesNothing) {
  fake_->Stall(Op::kSwapMemory);
  Start();
  ASSERT_TRUE(Load("t", R"({"timeout": "1s"})"));
  ASSERT_TRUE(Collect("t"));
  rpc::UnloadCollectorRequest unload;
  unload.set_task_id("t");
  ASSERT_TRUE(client_->Unload(Deadline(), unload, {}));
  // The task's context is gone; the family comes back and adds its metrics to the collection it
  // belonged to, which refuses them.
  fake_->Release(Op::kSwapMemory);
  EXPECT_TRUE(sink_->WaitFor(
      [](const auto& records) { return Starting(records, "swapMemory took ") >= 1; }, 10s));
}

// Every family of one collection reads on one thread: a warm collection (the in-process
// channel's own threads are all there by then) hands its work to two threads, the collection's
// and its disk usage reads', however many families, readers and file systems there are; and it
// lists the mount table once for both disk families.
TEST_F(PsutilTest, ACollectionHandsItsReadsToTwoThreads) {
  fake_->partitions.Set(std::vector<hs::PartitionStat>{
      {.device = "/dev/sda1", .mountpoint = "/", .fstype = "ext4", .opts = {}},
      {.device = "/dev/sdb1", .mountpoint = "/data", .fstype = "xfs", .opts = {}},
      {.device = "/dev/sdc1", .mountpoint = "/srv", .fstype = "xfs", .opts = {}}});
  for (const char* m : {"/", "/data", "/srv"}) fake_->usage.Set(m, hs::UsageStat{.total = 10});
  fake_->io_counters.Set(std::map<std::string, hs::IOCountersStat>{
      {"sda1", {.name = "sda1"}}, {"sdb1", {.name = "sdb1"}}, {"sdc1", {.name = "sdc1"}}});
  Start();
  ASSERT_TRUE(Load("t", "{}"));
  ASSERT_TRUE(Collect("t"));
  for (int round = 0; round < 3; ++round) {
    const size_t listings = fake_->Calls(Op::kPartitions);
    const uint64_t before = pkg::recovery::DetachedJobs();
    auto got = Collect("t");
    const uint64_t hand_overs = pkg::recovery::DetachedJobs() - before;
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), 104u + 3 * 9 + 3 * 10) << round;
    // Both disk families select from one listing of the mount table.
    EXPECT_EQ(fake_->Calls(Op::kPartitions) - listings, 1u) << round;
    // On a busy machine a family may take longer than the lane's 50 ms and the next one moves
    // on to a thread of its own.
    EXPECT_GE(hand_overs, 2u) << round;
    EXPECT_LE(hand_overs, 3u) << round;
  }
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));
  // A task that wants no disk usage reads on the collection's thread alone.
  ASSERT_TRUE(Load("mem", "{}", {"/system/mem/**", "/system/io/**"}));
  ASSERT_TRUE(Collect("mem"));
  const uint64_t before = pkg::recovery::DetachedJobs();
  auto mem = Collect("mem");
  ASSERT_TRUE(mem) << mem.error().Text();
  EXPECT_EQ(mem->size(), 13u + 3 * 10);
  EXPECT_GE(pkg::recovery::DetachedJobs() - before, 1u);
  EXPECT_LE(pkg::recovery::DetachedJobs() - before, 2u);
}

// Through the Linux reader on a host of fixture files, one of whose file systems never answers
// its statvfs: the collection ends at its deadline with the other file system's figures, the hung
// statvfs keeps its one thread, and the next collection starts no second one and waits for
// nothing.
TEST_F(PsutilTest, AStatvfsThatHangsHoldsOnlyItsOwnThread) {
  testing::support::TempDir dir;
  dir.Mkdir("proc/1");
  dir.Mkdir("sys");
  dir.Mkdir("etc");
  dir.Mkdir("dev");
  dir.Write("proc/1/mountinfo",
            "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "24 21 0:50 / /hung rw shared:4 - nfs4 server:/export rw\n"
            "25 21 8:2 / /data rw shared:5 - ext4 /dev/sda2 rw\n");
  dir.Write("proc/filesystems", "nodev\tsysfs\n\text4\nnodev\tnfs4\n");
  struct hangingStatvfs {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::map<std::string, int> calls;
  };
  auto st = std::make_shared<hangingStatvfs>();
  auto reader = hs::NewLinuxReader(
      hs::LinuxOptions{.roots = {.proc = dir.File("proc"),
                                 .sys = dir.File("sys"),
                                 .etc = dir.File("etc"),
                                 .dev = dir.File("dev")},
                       .statvfs = [st](const std::string& path, struct statvfs* out) {
                         std::unique_lock lock(st->mu);
                         ++st->calls[path];
                         if (path == "/hung") st->cv.wait(lock, [&] { return st->released; });
                         *out = {};
                         out->f_frsize = 4096;
                         out->f_blocks = 100;
                         out->f_bfree = 50;
                         out->f_bavail = 50;
                         return 0;
                       }});
  Start(std::make_shared<Psutil>(reader));
  ASSERT_TRUE(Load("t", R"({"timeout": "1s", "mount_points": ["all"]})", {"/system/disk/**"}));
  // A first collection brings up the in-process channel's own threads.
  ASSERT_TRUE(Load("warm", "{}", {"/system/load/1"}));
  ASSERT_TRUE(Collect("warm"));
  sink_->Clear();

  uint64_t before = pkg::recovery::DetachedJobs();
  const auto start = std::chrono::steady_clock::now();
  auto got = Collect("t");
  const auto took = std::chrono::steady_clock::now() - start;
  const uint64_t first = pkg::recovery::DetachedJobs() - before;
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Under(*got, "/system/disk/[mount_point=/]/").size(), 9u);
  EXPECT_EQ(Under(*got, "/system/disk/[mount_point=/data]/").size(), 9u);
  EXPECT_TRUE(Under(*got, "/system/disk/[mount_point=/hung]/").empty());
  auto failed = sink_->WithMessage("Could not collect metrics");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ErrorOf(failed[0]), "timeout collecting disk counters");
  EXPECT_FALSE(sink_->Contains("Timeout collecting metrics"));
  // It waited for the hung file system up to its time-out, and not for ever.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
  // The collection's thread (disk usage comes last: nothing waits behind it), the disk usage
  // reads' and the one they moved on to past the hung read, and a statvfs for each file system;
  // on a busy machine a lane may move on once more past a job that took longer than 50 ms.
  EXPECT_GE(first, 3u + 3u);
  EXPECT_LE(first, 3u + 3u + 2u);

  // The reader gives the hung read up a moment after the family did.
  ASSERT_TRUE(sink_->WaitFor(
      [](const std::vector<pkg::log::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const pkg::log::Record& r) {
          auto path = r.fields.find("path");
          return r.message == "Error getting disk usage" && path != r.fields.end() &&
                 pkg::value::Sprint(path->second) == "/hung";
        });
      },
      30s));
  sink_->Clear();
  before = pkg::recovery::DetachedJobs();
  got = Collect("t");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Under(*got, "/system/disk/").size(), 18u);
  // The hung mount fails at once: no statvfs of it and no thread left waiting for one.
  const uint64_t second = pkg::recovery::DetachedJobs() - before;
  EXPECT_GE(second, 2u + 2u);
  EXPECT_LE(second, 2u + 2u + 2u);
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));
  EXPECT_TRUE(sink_->Contains("unable to get disk usage"));
  {
    std::lock_guard lock(st->mu);
    EXPECT_EQ(st->calls["/hung"], 1);
    st->released = true;
    st->cv.notify_all();
  }
}

// The host the test runs on, through the Linux reader; figures are compared with the kernel's
// own files and tools read by the test just before and just after the collection.
class PsutilLiveHostTest : public PsutilTest {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    reader_ = hs::NewLinuxReader(hs::Roots::FromEnvironment());
  }

  void StartLive() { Start(std::make_shared<Psutil>(reader_)); }

  // "Key: value [kB]" lines of /proc/meminfo in bytes, "key value" lines of /proc/vmstat.
  static std::map<std::string, uint64_t> ReadTable(const std::string& path) {
    std::map<std::string, uint64_t> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, unit;
      uint64_t value = 0;
      if (!(words >> key >> value)) continue;
      if (key.ends_with(":")) key.pop_back();
      words >> unit;
      out[key] = unit == "kB" ? value * 1024 : value;
    }
    return out;
  }

  static std::vector<double> LoadAverages() {
    std::ifstream in("/proc/loadavg");
    std::vector<double> out(3);
    in >> out[0] >> out[1] >> out[2];
    return out;
  }

  // The "cpu" line of /proc/stat: busy and total ticks, guest included in the total.
  static std::pair<double, double> BusyAndTotal() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double v[10] = {};
    for (double& x : v) in >> x;
    double total = 0;
    for (double x : v) total += x;
    return {total - v[3], total};  // the fourth field is idle
  }

  std::shared_ptr<hs::Reader> reader_;
};

// `got` lies between the figures read before and after, widened by `slack` for gauges that may
// move either way in between.
void ExpectAround(double got, double before, double after, double slack, const std::string& what) {
  EXPECT_GE(got, std::min(before, after) - slack) << what;
  EXPECT_LE(got, std::max(before, after) + slack) << what;
}

// The threads of this process, as the kernel lists them.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Collections reuse their threads (the lanes' and the statvfs reads' are parked between jobs), so
// warm collections of every metric start none. A thread that has just handed its result over may
// not be parked yet when the next read wants one, which then starts one more: the parked threads
// settle at a few within the first collections, and from then on ten collections in a row start
// none.
TEST_F(PsutilLiveHostTest, WarmCollectionsStartNoThread) {
  StartLive();
  ASSERT_TRUE(Load("t", "{}", {"/system/**"}));
  ASSERT_TRUE(Collect("t"));
  std::vector<size_t> counts = {ThreadsOfThisProcess()};
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 10; ++i) {
      auto got = Collect("t");
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_FALSE(got->empty());
    }
    counts.push_back(ThreadsOfThisProcess());
    // A parked thread may end after its idle minute, never start.
    if (counts.back() <= counts[counts.size() - 2]) break;
  }
  ASSERT_GE(counts.size(), 2u);
  EXPECT_LE(counts.back(), counts[counts.size() - 2])
      << "threads after each ten collections: " << ::testing::PrintToString(counts);
}

TEST_F(PsutilLiveHostTest, MemorySwapAndLoadAgreeWithTheKernel) {
  StartLive();
  ASSERT_TRUE(Load("t", "{}", {"/system/mem/**", "/system/swap/**", "/system/load/*"}));
  const auto meminfo_before = ReadTable("/proc/meminfo");
  const auto vmstat_before = ReadTable("/proc/vmstat");
  const auto load_before = LoadAverages();
  auto got = Collect("t");
  const auto meminfo_after = ReadTable("/proc/meminfo");
  const auto vmstat_after = ReadTable("/proc/vmstat");
  const auto load_after = LoadAverages();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 13u + 10u + 8u);
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));
  auto value = [&](std::string_view ns) {
    const Got* g = Find(*got, ns);
    EXPECT_NE(g, nullptr) << ns;
    return g == nullptr ? -1.0 : g->value;
  };
  // Other programs allocate and free memory while the test runs.
  const double slack = 256.0 * 1024 * 1024;
  auto mem = [&](std::string_view ns, const char* key) {
    ExpectAround(value(ns), static_cast<double>(meminfo_before.at(key)),
                 static_cast<double>(meminfo_after.at(key)), slack, std::string(ns));
  };
  EXPECT_EQ(value("/system/mem/total"), static_cast<double>(meminfo_before.at("MemTotal")));
  mem("/system/mem/available", "MemAvailable");
  mem("/system/mem/free", "MemFree");
  mem("/system/mem/buffered", "Buffers");
  mem("/system/mem/active", "Active");
  mem("/system/mem/inactive", "Inactive");
  EXPECT_EQ(value("/system/mem/percent/free") + value("/system/mem/percent/used"), 100.0);
  EXPECT_EQ(value("/system/mem/paged"), 0);
  EXPECT_EQ(value("/system/mem/nonpaged"), 0);

  EXPECT_EQ(value("/system/swap/total"), static_cast<double>(meminfo_before.at("SwapTotal")));
  mem("/system/swap/free", "SwapFree");
  EXPECT_EQ(value("/system/swap/percent/free") + value("/system/swap/percent/used"), 100.0);
  // Counters since boot only grow.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto counter = [&](std::string_view ns, const char* key, double scale) {
    ExpectAround(value(ns), static_cast<double>(vmstat_before.at(key)) * scale,
                 static_cast<double>(vmstat_after.at(key)) * scale, 0, std::string(ns));
  };
  counter("/system/swap/page/ins", "pswpin", 1);
  counter("/system/swap/page/outs", "pswpout", 1);
  counter("/system/swap/page/fault", "pgfault", 1);
  counter("/system/swap/ins", "pswpin", page);
  counter("/system/swap/outs", "pswpout", page);

  // The kernel's averages have two decimals; the physical cores are the distinct core and socket
  // pairs lscpu lists.
  ExpectAround(value("/system/load/1"), load_before[0], load_after[0], 0.005, "load 1");
  ExpectAround(value("/system/load/5"), load_before[1], load_after[1], 0.005, "load 5");
  ExpectAround(value("/system/load/15"), load_before[2], load_after[2], 0.005, "load 15");
  auto lscpu = zelk::testing::process::Run({"lscpu", "-p=core,socket"});
  if (!lscpu || lscpu->status != 0) GTEST_SKIP() << "lscpu did not run (Debian: util-linux)";
  std::set<std::string> pairs;
  std::istringstream lines(lscpu->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  }
  ASSERT_FALSE(pairs.empty());
  const double cores = static_cast<double>(pairs.size());
  for (const char* m : {"1", "5", "15"}) {
    EXPECT_EQ(value(fmt::format("/system/load/{}_rel", m)),
              value(fmt::format("/system/load/{}", m)) / cores)
        << m;
  }
  EXPECT_GE(value("/system/load/procs_running"), 1);
  EXPECT_GE(value("/system/load/procs_blocked"), 0);
}

TEST_F(PsutilLiveHostTest, NetworkCountersAndAddressesAsIpShowsThem) {
  auto ip = [] {
    auto r = zelk::testing::process::Run({"ip", "-s", "-s", "-j", "link"});
    return r && r->status == 0 ? nlohmann::json::parse(r->out, nullptr, false) : nlohmann::json();
  };
  if (!ip().is_array()) GTEST_SKIP() << "ip did not run (Debian: iproute2)";
  StartLive();
  ASSERT_TRUE(Load("t", "{}", {"/system/net/**"}));
  const nlohmann::json before = ip();
  auto got = Collect("t");
  const nlohmann::json after = ip();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(sink_->Contains("Could not collect metrics"));

  // Each of ip's counters by interface, and their sums over every interface.
  using Table = std::map<std::string, std::map<std::string, double>>;
  auto counters = [](const nlohmann::json& links) {
    Table out;
    for (const auto& link : links) {
      const auto& st = link.at("stats64");
      auto& c = out[link.at("ifname").get<std::string>()];
      c["/bytes/tx"] = st["tx"]["bytes"].get<double>();
      c["/bytes/rx"] = st["rx"]["bytes"].get<double>();
      c["/packets/tx"] = st["tx"]["packets"].get<double>();
      c["/packets/rx"] = st["rx"]["packets"].get<double>();
      c["/errors/tx"] = st["tx"]["errors"].get<double>();
      c["/errors/rx"] = st["rx"]["errors"].get<double>();
      c["/drop/tx"] = st["tx"]["dropped"].get<double>();
      c["/drop/rx"] = st["rx"]["dropped"].get<double>() + st["rx"].value("missed_errors", 0.0);
      for (const auto& [k, v] : c) out["all"][k] += v;
    }
    return out;
  };
  const Table b = counters(before), a = counters(after);
  ASSERT_TRUE(b.contains("lo"));
  size_t checked = 0;
  for (const auto& link : before) {
    const std::string name = link.at("ifname").get<std::string>();
    if (!a.contains(name)) continue;  // gone in between
    const std::string prefix = "/system/net/interface/[interface=" + name + "]";
    const auto mine = Under(*got, prefix + "/");
    ASSERT_EQ(mine.size(), 8u) << name;
    for (const Got& g : mine) {
      const std::string suffix = g.ns.substr(prefix.size());
      ExpectAround(g.value, b.at(name).at(suffix), a.at(name).at(suffix), 0, g.ns);
      EXPECT_EQ(g.tags.at("interface"), name);
      EXPECT_EQ(g.tags.at("mtu"), std::to_string(link.at("mtu").get<int>()));
      EXPECT_EQ(g.tags.at("hardware_addr"), link.value("address", "")) << name;
    }
    ++checked;
  }
  EXPECT_GE(checked, 1u);
  const auto all = Under(*got, "/system/net/all/");
  ASSERT_EQ(all.size(), 8u);
  for (const Got& g : all) {
    const std::string suffix = g.ns.substr(std::string("/system/net/all").size());
    ExpectAround(g.value, b.at("all").at(suffix), a.at("all").at(suffix), 0, g.ns);
    EXPECT_TRUE(g.tags.empty());
  }
}

TEST_F(PsutilLiveHostTest, UtilizationUnderLoadMatchesTheKernelsOwnDelta) {
  auto stress = zelk::testing::process::Process::Spawn(
      {"stress-ng", "--cpu", "0", "--timeout", "60s", "--quiet"});
  if (!stress)
    GTEST_SKIP() << "stress-ng did not start (Debian: stress-ng): " << stress.error().Text();
  StartLive();
  ASSERT_TRUE(Load("t", "{}", {"/system/cpu/**"}));
  // The previous reading and the test's own, taken together; then at least two seconds of CPU
  // time of the whole host between them and the next pair.
  ASSERT_TRUE(Collect("t"));
  const auto [busy1, total1] = BusyAndTotal();
  const double per_second = static_cast<double>(sysconf(_SC_CLK_TCK)) *
                            static_cast<double>(std::thread::hardware_concurrency());
  ASSERT_TRUE(zelk::testing::support::Eventually(
      [&] { return BusyAndTotal().second - total1 >= 2 * per_second; }, 30s));
  auto got = Collect("t");
  const auto [busy2, total2] = BusyAndTotal();
  stress->Signal(SIGTERM);
  (void)stress->Wait(20s);
  ASSERT_TRUE(got) << got.error().Text();
  const double own = (busy2 - busy1) / (total2 - total1) * 100;
  const Got* util = Find(*got, "/system/cpu/utilization");
  ASSERT_NE(util, nullptr);
  EXPECT_NEAR(util->value, own, 3);
  EXPECT_GT(own, 50);  // the load shows
  // Each CPU first, then all together.
  const size_t cpus = std::thread::hardware_concurrency();
  ASSERT_EQ(got->size(), (cpus + 1) * 11);
  for (size_t i = 0; i < cpus * 11; ++i) {
    EXPECT_TRUE((*got)[i].ns.starts_with("/system/cpu/per_cpu/[cpu=cpu")) << (*got)[i].ns;
  }
  EXPECT_EQ((*got)[cpus * 11].ns, "/system/cpu/user");
}

}  // namespace
}  // namespace zelk::plugins::psutil
