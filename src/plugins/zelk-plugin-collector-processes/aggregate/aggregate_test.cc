// The three grouping modes over scripted process lists, the metrics of each group through the
// plugin library's real collect context, and the system mode over this host's own process table.
#include "plugins/zelk-plugin-collector-processes/aggregate/aggregate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace zelk::plugins::processes::aggregate {
namespace {

namespace lib = plugin_lib::v2;
namespace plugin = lib::plugin;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

Process Proc(int32_t pid, int32_t ppid, std::string name, std::string user, double cpu = 0,
             int64_t uptime = 0, double memory = 0) {
  Process p;
  p.PID = pid;
  p.PPID = ppid;
  p.CPU = cpu;
  p.Memory = memory;
  p.Count = 1;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  p.NameLower = std::move(lower);
  p.Name = std::move(name);
  p.User = std::move(user);
  p.Uptime = uptime;
  p.Command = "/usr/bin/" + p.Name.str();
  return p;
}

// What a group must hold; unset fields are not checked.
struct Group {
  int32_t pid;
  int32_t ppid;
  std::string name;
  int64_t count;
  std::optional<double> cpu{};
  std::optional<int64_t> uptime{};
  std::optional<std::string> user{};
};

// One "cannot aggregate process" line.
struct Dropped {
  int32_t pid;
  std::string name;
  std::string error;
  friend bool operator==(const Dropped&, const Dropped&) = default;
};

std::ostream& operator<<(std::ostream& os, const Dropped& d) {
  return os << "{" << d.pid << " " << d.name << " " << d.error << "}";
}

std::vector<Dropped> DroppedOf(const pkg::log::MemorySink& sink, const std::string& mode) {
  std::vector<Dropped> out;
  for (const auto& r : sink.WithMessage("cannot aggregate process")) {
    EXPECT_EQ(r.level, pkg::log::Level::kWarning);
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("submodule")), "ps");
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("function")), "Aggregate");
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("aggregation_mode")), mode);
    out.push_back({static_cast<int32_t>(r.fields.at("process_pid").AsInt()),
                   pkg::value::Sprint(r.fields.at("process_name")),
                   pkg::value::Sprint(r.fields.at("error"))});
  }
  return out;
}

TEST(NewAggregatorTest, KnowsTheThreeModesAndRefusesAnyOther) {
  for (const std::string mode : {"noop", "sum", "system"}) {
    auto a = NewAggregator(mode);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->Mode(), mode);
  }
  for (const std::string mode : {"foo", "", "Sum", "system "}) {
    auto a = NewAggregator(mode);
    ASSERT_FALSE(a) << mode;
    EXPECT_EQ(a.error().Text(), "invalid aggregation: " + mode);
  }
}

ProcessesList KernelAndChildren(int children) {
  ProcessesList list{Proc(1, 0, "systemd", "root", 0.5, 9000), Proc(2, 0, "kthreadd", "root")};
  for (int i = 0; i < children; ++i) {
    list.push_back(
        Proc(100 + i, 2, "kworker/" + std::to_string(i) + ":1-events", "root", 0.25, 1000 + i));
  }
  list.push_back(Proc(900, 1, "sshd", "root", 1.0, 50));
  return list;
}

TEST(AggregateTest, GroupsAsEachModeSays) {
  struct Case {
    std::string what;
    std::string mode;
    ProcessesList processes;
    std::map<std::string, Group> groups;
    std::vector<Dropped> dropped;
  };
  ProcessesList child_first = KernelAndChildren(3);
  std::swap(child_first[1], child_first[2]);  // kworker/0 before kthreadd
  const std::vector<Case> cases = {
      {"noop keeps every process with its own identifiers",
       "noop",
       {Proc(1, 0, "systemd", "root"), Proc(7, 1, "sshd", "root"), Proc(8, 7, "sshd", "root")},
       {{"1", {1, 0, "systemd", 1}}, {"7", {7, 1, "sshd", 1}}, {"8", {8, 7, "sshd", 1}}},
       {}},
      {"sum adds up processes of one user and name",
       "sum",
       {Proc(10, 1, "sshd", "root", 1.5, 10), Proc(11, 10, "sshd", "root", 2.0, 20),
        Proc(12, 11, "sshd", "alice", 0.5, 30)},
       {{"root.sshd", {-1, -1, "sshd", 2, 3.5, 20, "root"}},
        {"alice.sshd", {12, 11, "sshd", 1, 0.5, 30, "alice"}}},
       {}},
      {"sum keeps apart keys that coincide for another user and name",
       "sum",
       {Proc(20, 1, "c", "a.b", 1.0), Proc(21, 1, "b.c", "a", 2.0)},
       {{"a.b.c", {20, 1, "c", 1, 1.0, 0, "a.b"}}},
       {{21, "b.c", "user mismatch (a.b vs. a)"}}},
      {"sum refuses one process twice",
       "sum",
       {Proc(30, 1, "cron", "root"), Proc(30, 1, "cron", "root")},
       {{"root.cron", {30, 1, "cron", 1}}},
       {{30, "cron", "the same process (30)"}}},
      {"system folds kthreadd and its 50 children into one",
       "system",
       KernelAndChildren(50),
       {{"1", {1, 0, "systemd", 1, 0.5, 9000}},
        {"2", {2, 0, "kthreadd", 51, 12.5, 1049, "root"}},
        {"900", {900, 1, "sshd", 1, 1.0, 50}}},
       {}},
      {"system gives the group kthreadd's identity once it is merged in",
       "system",
       child_first,
       {{"1", {1, 0, "systemd", 1}},
        {"2", {2, 0, "kthreadd", 4, 0.75, 1002}},
        {"900", {900, 1, "sshd", 1}}},
       {}},
      {"system refuses a second process under a PID that is no child of kthreadd",
       "system",
       {Proc(2, 0, "kthreadd", "root"), Proc(9, 1, "a", "root"), Proc(9, 1, "b", "root")},
       {{"2", {2, 0, "kthreadd", 1}}, {"9", {9, 1, "a", 1}}},
       {{9, "b", "child of another process (1)"}}},
      {"system without kthreadd keys PPID 0 as \"0\" and keeps the first",
       "system",
       {Proc(1, 0, "tini", "root"), Proc(5, 0, "sh", "root"), Proc(6, 0, "sleep", "app"),
        Proc(7, 1, "app", "app")},
       {{"0", {1, 0, "tini", 1}}, {"7", {7, 1, "app", 1}}},
       {{5, "sh", "aggregator not initialized"}, {6, "sleep", "aggregator not initialized"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sink = pkg::log::CaptureForTest();
    auto aggregator = NewAggregator(c.mode);
    ASSERT_TRUE(aggregator);
    const ProcessesMap got = Aggregate(c.processes, **aggregator);
    std::vector<std::string> keys, want_keys;
    for (const auto& [k, _] : got) keys.push_back(k);
    for (const auto& [k, _] : c.groups) want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
    for (const auto& [key, want] : c.groups) {
      auto it = got.find(key);
      if (it == got.end()) continue;
      const Process& p = it->second;
      SCOPED_TRACE("group " + key);
      EXPECT_EQ(p.PID, want.pid);
      EXPECT_EQ(p.PPID, want.ppid);
      EXPECT_EQ(p.Name, want.name);
      EXPECT_EQ(p.Count, want.count);
      if (want.cpu) {
        EXPECT_DOUBLE_EQ(p.CPU, *want.cpu);
      }
      if (want.uptime) {
        EXPECT_EQ(p.Uptime, *want.uptime);
      }
      if (want.user) {
        EXPECT_EQ(p.User, *want.user);
      }
    }
    EXPECT_EQ(DroppedOf(*sink, c.mode), c.dropped);
  }
}

TEST(AggregateTest, SystemModeKeepsKthreaddWhenALaterListLacksIt) {
  auto sink = pkg::log::CaptureForTest();
  SystemAggregator system;
  const ProcessesMap first = Aggregate(KernelAndChildren(2), system);
  ASSERT_EQ(first.at("2").Count, 3);
  // The next collection missed kthreadd itself (gone between listing and reading): its children
  // still join one record, shown with the identity remembered before.
  const ProcessesMap second = Aggregate(
      {Proc(100, 2, "kworker/0:1", "root", 1), Proc(101, 2, "kworker/1:1", "root", 2)}, system);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.at("2").Name, "kthreadd");
  EXPECT_EQ(second.at("2").PID, 2);
  EXPECT_EQ(second.at("2").Count, 2);
  EXPECT_DOUBLE_EQ(second.at("2").CPU, 3);
  EXPECT_TRUE(DroppedOf(*sink, "system").empty());
}

TEST(AggregateTest, MergingMemoryAddsItUp) {
  SumAggregator sum;
  auto merged = sum.Aggregate(Proc(1, 0, "x", "u", 1, 5, 0.25), Proc(2, 0, "x", "u", 1, 3, 0.5));
  ASSERT_TRUE(merged);
  EXPECT_DOUBLE_EQ(merged->Memory, 0.75);
  EXPECT_EQ(merged->Command, "/usr/bin/x");
  auto name = sum.Aggregate(Proc(1, 0, "x", "u"), Proc(2, 0, "y", "u"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "name mismatch (x vs. y)");
}

// One metric as a publisher would read it.
struct Seen {
  std::string ns;
  std::string process_name;  // the value of the dynamic element
  std::string group;         // its group name
  std::string value;
  std::string value_type;
  std::string unit;
  plugin::MetricType type;
  plugin::TagMap tags;
  std::string description;
};

// Runs FillMetric over groups inside a collector served by the library's collector context
// manager, with the definitions the processes collector makes.
class FillMetricTest : public ::testing::Test {
 protected:
  FillMetricTest() {
    plugin_->on_definition = [](plugin::CollectorDefinition& def) -> Result<void> {
      def.DefineGroup("process_name", "Process name");
      def.DefineMetric("|processes|[process_name]|cpu", "%", true, "CPU usage");
      def.DefineMetric("|processes|[process_name]|memory", "%", true, "Memory usage");
      def.DefineMetric("|processes|[process_name]|count", "", true, "Processes in the group");
      def.DefineMetric("|processes|[process_name]|uptime", "ms", true, "Longest uptime");
      return {};
    };
    plugin_->on_collect = [this](plugin::CollectContext& ctx) -> Result<void> {
      for (const auto& p : records_) FillMetric(p, ctx);
      return {};
    };
    manager_ = lib::internal::plugins::collector::proxy::NewContextManager(
        pkg::sync::Context(), lib::internal::NewCollector("processes", "1.0.0", plugin_), nullptr);
  }
  ~FillMetricTest() override {
    (void)manager_->UnloadTask("t");
    EXPECT_TRUE(testing::support::Eventually([&] { return manager_.use_count() == 1; }));
  }

  std::vector<Seen> Collect(std::vector<Process> records,
                            std::vector<std::string> selectors = {"/processes/**"}) {
    records_ = std::move(records);
    (void)manager_->UnloadTask("t");
    auto loaded = manager_->LoadTask("t", "{}", std::move(selectors));
    EXPECT_TRUE(loaded) << loaded.error().Text();
    std::vector<Seen> out;
    auto chunk = manager_->RequestCollect("t").Recv();
    if (!chunk) {
      ADD_FAILURE() << "no chunk";
      return out;
    }
    if (chunk->Err) ADD_FAILURE() << chunk->Err->Text();
    for (const auto& m : chunk->Metrics) {
      auto ns = m->Namespace();
      Seen s{ns->String(),
             ns->Len() > 1 ? ns->At(1).Value() : "",
             ns->Len() > 1 ? ns->At(1).Name() : "",
             plugin::ValueText(m->Value()),
             std::visit(
                 [](const auto& v) -> std::string {
                   using V = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<V, double>) return "float64";
                   if constexpr (std::is_same_v<V, int64_t>) return "int64";
                   return "other";
                 },
                 m->Value()),
             m->Unit(),
             m->Type(),
             m->Tags() ? *m->Tags() : plugin::TagMap{},
             m->Description()};
      out.push_back(std::move(s));
    }
    return out;
  }

  std::shared_ptr<testing::v2plugin::TestCollector> plugin_ =
      std::make_shared<testing::v2plugin::TestCollector>();
  std::shared_ptr<lib::internal::plugins::collector::proxy::ContextManager> manager_;
  std::vector<Process> records_;
};

TEST_F(FillMetricTest, FourMetricsWithTheirUnitsKindsAndTags) {
  Process p = Proc(42, 1, "nginx", "www-data", 12.5, 123456, 3.25);
  p.Count = 1;
  p.Command = "nginx: worker process";
  auto got = Collect({p});
  ASSERT_EQ(got.size(), 4u);
  const plugin::TagMap tags = {{"process_command", "nginx: worker process"},
                               {"process_id", "42"},
                               {"process_parent_id", "1"},
                               {"process_user", "www-data"}};
  struct Want {
    std::string ns, value, value_type, unit;
    plugin::MetricType type;
    std::string description;
  };
  const std::vector<Want> want = {
      {"/processes/[process_name=nginx]/cpu", "12.5", "float64", "%", plugin::MetricType::kGauge,
       "CPU usage"},
      {"/processes/[process_name=nginx]/memory", "3.25", "float64", "%", plugin::MetricType::kGauge,
       "Memory usage"},
      {"/processes/[process_name=nginx]/count", "1", "int64", "", plugin::MetricType::kGauge,
       "Processes in the group"},
      {"/processes/[process_name=nginx]/uptime", "123456", "int64", "ms", plugin::MetricType::kSum,
       "Longest uptime"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].ns);
    EXPECT_EQ(got[i].ns, want[i].ns);
    EXPECT_EQ(got[i].group, "process_name");
    EXPECT_EQ(got[i].process_name, "nginx");
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].value_type, want[i].value_type);
    EXPECT_EQ(got[i].unit, want[i].unit);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].tags, tags);
    EXPECT_EQ(got[i].description, want[i].description);
  }
}

TEST_F(FillMetricTest, EveryGroupOfAFoldKeepsItsNameAndIdentifiers) {
  auto sink = pkg::log::CaptureForTest();
  SumAggregator sum;
  ProcessesList list = {
      Proc(10, 1, "sshd", "root", 1.5, 10), Proc(11, 10, "sshd", "root", 2.0, 20),
      Proc(1, 0, "systemd", "root"),        Proc(50, 2, "kworker/0:1-events", "root"),
      Proc(60, 1, "Web Content", "alice"),  Proc(61, 1, "a|b/c", "alice"),
      Proc(62, 1, "x=y", "alice")};
  std::vector<Process> groups;
  for (const auto& [_, g] : Aggregate(list, sum)) groups.push_back(g);
  auto got = Collect(groups);
  ASSERT_EQ(got.size(), 4 * groups.size());

  std::map<std::string, const Seen*> cpu, count;
  for (const auto& s : got) {
    if (s.ns.ends_with("/cpu")) cpu[s.process_name] = &s;
    if (s.ns.ends_with("/count")) count[s.process_name] = &s;
  }
  std::vector<std::string> names;
  for (const auto& [n, _] : cpu) names.push_back(n);
  EXPECT_THAT(names,
              ElementsAre("Web Content", "a|b/c", "kworker/0:1-events", "sshd", "systemd", "x=y"));

  // The two sshd: one record, no identifiers.
  ASSERT_TRUE(cpu.contains("sshd"));
  EXPECT_EQ(cpu["sshd"]->value, "3.5");
  EXPECT_EQ(count["sshd"]->value, "2");
  EXPECT_EQ(cpu["sshd"]->tags,
            (plugin::TagMap{{"process_command", "/usr/bin/sshd"}, {"process_user", "root"}}));
  // PPID 0 is an identifier like any other.
  ASSERT_TRUE(cpu.contains("systemd"));
  EXPECT_EQ(cpu["systemd"]->tags.at("process_parent_id"), "0");
  EXPECT_EQ(cpu["systemd"]->tags.at("process_id"), "1");
  // Blanks, slashes, "|" and "=" stand unchanged in one element.
  for (const std::string name : {"kworker/0:1-events", "Web Content", "a|b/c", "x=y"}) {
    ASSERT_TRUE(cpu.contains(name)) << name;
    EXPECT_EQ(cpu[name]->ns, "/processes/[process_name=" + name + "]/cpu");
    EXPECT_EQ(cpu[name]->group, "process_name");
    EXPECT_EQ(cpu[name]->unit, "%");
  }
  EXPECT_TRUE(DroppedOf(*sink, "sum").empty());
}

// A selector naming a process whose name holds "/" is written with another separator, as the
// metric is.
TEST_F(FillMetricTest, TheTaskFilterPicksMetricsAndProcesses) {
  auto got = Collect({Proc(1, 0, "systemd", "root"), Proc(50, 2, "kworker/0:1-events", "root")},
                     {"/processes/*/uptime", "|processes|[process_name=kworker/0:1-events]|cpu"});
  std::vector<std::string> ns;
  for (const auto& s : got) ns.push_back(s.ns);
  std::sort(ns.begin(), ns.end());
  EXPECT_THAT(ns, ElementsAre("/processes/[process_name=kworker/0:1-events]/cpu",
                              "/processes/[process_name=kworker/0:1-events]/uptime",
                              "/processes/[process_name=systemd]/uptime"));
}

// Names the library cannot hold in an element leave their process out of the collection; the
// debug log says which and why, and the other processes come.
TEST_F(FillMetricTest, ANameTheLibraryRefusesIsLoggedAndTheOthersCome) {
  auto sink = pkg::log::CaptureForTest();
  auto got = Collect({Proc(1, 0, "caf\xc3\xa9", "root"), Proc(2, 0, "{x}", "root"),
                      Proc(3, 0, "", "root"), Proc(4, 0, "ok", "root")});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& s : got) EXPECT_EQ(s.process_name, "ok");
  std::vector<int64_t> pids;
  for (const auto& r : sink->WithMessage("cannot add process metrics")) {
    EXPECT_EQ(r.level, pkg::log::Level::kDebug);
    EXPECT_FALSE(pkg::value::Sprint(r.fields.at("error")).empty());
    pids.push_back(r.fields.at("process_pid").AsInt());
  }
  EXPECT_THAT(pids, ElementsAre(1, 2, 3));
}

TEST(NamespaceSeparatorTest, PicksACharacterTheNameLacks) {
  EXPECT_EQ(NamespaceSeparator("kworker/0:1-events"), '|');
  EXPECT_EQ(NamespaceSeparator("a|b"), '#');
  EXPECT_EQ(NamespaceSeparator("a|b#c^d"), '%');
}

// This host's processes as the collector's reader gives them, from /proc/<pid>/stat.
ProcessesList ReadHostProcesses() {
  ProcessesList list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int32_t ppid = 0;
    rest >> state >> ppid;
    list.push_back(Proc(std::stoi(pid), ppid, stat.substr(open + 1, close - open - 1), "root"));
  }
  return list;
}

int64_t PsChildrenOfKthreadd() {
  FILE* ps = ::popen("ps --ppid 2 --no-headers | wc -l", "r");
  if (ps == nullptr) return -1;
  long n = -1;
  if (std::fscanf(ps, "%ld", &n) != 1) n = -1;
  ::pclose(ps);
  return n;
}

TEST(AggregateLiveTest, SystemModeCountsKthreaddAndTheKernelThreadsPsShows) {
  const ProcessesList host = ReadHostProcesses();
  const bool visible = std::any_of(host.begin(), host.end(), [](const Process& p) {
    return p.PID == 2 && p.NameLower == "kthreadd";
  });
  if (!visible) GTEST_SKIP() << "kthreadd is not visible in this process namespace";
  const int64_t ps_children = PsChildrenOfKthreadd();
  ASSERT_GE(ps_children, 0) << "ps did not run";

  auto sink = pkg::log::CaptureForTest();
  SystemAggregator system;
  const ProcessesMap groups = Aggregate(host, system);
  ASSERT_TRUE(groups.contains("2"));
  const Process& kernel = groups.at("2");
  EXPECT_EQ(kernel.Name, "kthreadd");
  EXPECT_EQ(kernel.PID, 2);
  EXPECT_EQ(kernel.PPID, 0);
  // Kernel workers come and go between the two readings (more of them on a busy machine).
  EXPECT_NEAR(static_cast<double>(kernel.Count), static_cast<double>(1 + ps_children),
              std::max(5.0, 0.1 * static_cast<double>(ps_children)));
  // Every other process is a record of its own, and nothing was dropped.
  EXPECT_EQ(groups.size(), host.size() - static_cast<size_t>(kernel.Count) + 1);
  EXPECT_TRUE(DroppedOf(*sink, "system").empty());
}

}  // namespace
}  // namespace zelk::plugins::processes::aggregate
