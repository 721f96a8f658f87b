/*
 * Exercises the collector against an Engine made of in-memory tables, so no Docker daemon is
 * needed. A test fills the tables and the configuration of a Fixture, calls Make and then Setup,
 * and drives events, refreshes or whole collections by direct calls. CountingGroups stands between
 * the collector and the real readers to count fills, and Recorder keeps the metrics a collection
 * adds. Tests with streams depend on the fake stream blocking until Stop closes the kill queue.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::docker::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An Engine of our own, answered from tables the test fills.
class FakeClient final : public client::DockerClient {
 public:
  // Held by the calls that read the container lists, inspections and samples, since samplers call
  // in from several threads at once.
  std::mutex mu;
  std::vector<std::string> ids;  // listed, "root" appended
  std::map<std::string, pkg::docker::ContainerJSON> inspections;
  std::map<std::string, StatsJSON> samples;
  // A set error makes the matching call fail; resetting it lets the Engine recover in the middle
  // of a test.
  std::optional<Error> listError, paramsError;
  std::map<std::string, std::string> hostMounts;  // controller -> host mount point
  std::map<std::string, std::string> folders;     // controller -> container folder
  // Atomic because detached threads may raise them while the test reads them.
  std::atomic<int> hostMountReads{0}, inspects{0};
  std::atomic<int> listeners{0};
  std::vector<pkg::docker::Container> all;  // every container of the host
  std::optional<Error> countError;
  client::ContainerCounts counts;

  // Counts the registration and drops the handler: no event arrives by itself, and tests call
  // processEvent instead.
  void AddEventListener(const pkg::sync::Context&, client::EventHandler,
                        std::map<std::string, std::string>) override {
    ++listeners;
  }
  Result<std::vector<pkg::docker::Container>> ContainerList(
      const pkg::sync::Context&, const pkg::docker::ListOptions&) override {
    std::lock_guard l(mu);
    return all;
  }
  Result<std::vector<std::string>> ContainersIDs(const pkg::sync::Context&,
                                                 const pkg::docker::ListOptions&) override {
    std::lock_guard l(mu);
    if (listError) return Fail(*listError);
    // Appends to a copy, so the table keeps only what the test listed while every answer carries
    // the host entry the collector has to leave out.
    auto out = ids;
    out.push_back("root");
    return out;
  }
  Result<client::ContainerCounts> CountContainers(const pkg::sync::Context&) override {
    if (countError) return Fail(*countError);
    return counts;
  }
  Result<client::DockerParams> DockerParams(const pkg::sync::Context&) override {
    if (paramsError) return Fail(*paramsError);
    return client::DockerParams{.Driver = "overlay2", .DockerRootDir = "/var/lib/docker"};
  }
  // A controller missing from the table is an error, as on a host without that mount. The tripled
  // braces print literal ones around the name: "cgroup {memory} mountpoint not found".
  Result<std::string> FindCgroupMountpoint(std::string_view, std::string_view c) override {
    ++hostMountReads;
    auto it = hostMounts.find(std::string(c));
    if (it == hostMounts.end()) return Failf("cgroup {{{}}} mountpoint not found", c);
    return it->second;
  }
  Result<std::string> FindControllerMountpoint(std::string_view c, std::string_view,
                                               std::string_view) override {
    auto it = folders.find(std::string(c));
    if (it == folders.end()) return Failf("no {}", c);
    return it->second;
  }
  Result<pkg::docker::ContainerJSON> Inspect(const pkg::sync::Context&,
                                             const std::string& id) override {
    // Counted before the lookup, so failed inspections count as well.
    ++inspects;
    std::lock_guard l(mu);
    auto it = inspections.find(id);
    if (it == inspections.end()) return Failf("No such container: {}", id);
    return it->second;
  }
  Result<StatsJSON> Stats(const pkg::sync::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    auto it = samples.find(id);
    if (it == samples.end()) return Failf("no stats for {}", id);
    return it->second;
  }
  Result<void> StatsStream(const pkg::sync::Context&, const std::string&,
                           const pkg::sync::Channel<std::shared_ptr<client::StreamStats>>&,
                           const pkg::sync::Channel<client::Kill>& kill) override {
    // Sends no sample and returns only when the kill queue is closed or yields a token, so a
    // stream stays counted as running until Stop.
    kill.Recv();
    return {};
  }
};

// The default process id only has to differ from 0, since collect skips a container whose id is 0.
// Running compares the status exactly, so "Running" with a capital leaves it false.
pkg::docker::ContainerJSON Container(const std::string& id, const std::string& status,
                                     int64_t pid = 42) {
  pkg::docker::ContainerJSON c;
  c.ID = id;
  c.Created = "2026-01-01T00:00:00Z";
  c.Driver = "overlay2";
  c.State.Status = status;
  c.State.Running = status == "running";
  c.State.Pid = pid;
  // Config is optional and has to hold a value before the image can be set.
  c.Config = pkg::docker::ContainerConfig{};
  c.Config->Image = "docker.io/library/busybox:1.36";
  return c;
}

// Counts the group fills by group and container.
class CountingGroups final : public CGroups {
 public:
  // Mutable because FillStats is const in the interface.
  mutable std::mutex mu;
  mutable std::map<std::string, int> fills;
  Result<> FillStats(std::string_view group, Statistics& stats, const Options& in,
                     const StatsJSON& sample) const override {
    std::lock_guard l(mu);
    // Counted under the name asked for, before that name is replaced below: a fill of network for
    // container run counts as "network@run".
    ++fills[std::string(group) + "@" + in.ContainerID];
    // Every group other than pids and cpu_usage is filled as pids, so no test reads the cgroup,
    // /proc or file-system data of the machine it runs on.
    return cgroups{}.FillStats(group == "pids" || group == "cpu_usage" ? group : "pids", stats, in,
                               sample);
  }
};

// Settings must be made before Make, because the collector takes its own copy of cfg. Setup is
// left to each test, as some want it to fail.
struct Fixture {
  std::shared_ptr<FakeClient> fake = std::make_shared<FakeClient>();
  config::CollectorConfig cfg;
  std::shared_ptr<CountingGroups> groups = std::make_shared<CountingGroups>();
  std::shared_ptr<Docker> docker;

  void Make() {
    docker = Docker::New(cfg, fs::StdLib::Shared(), mount::MountLib::Shared(), groups);
  }
};

TEST(Groups, SeventeenWithTheirControllers) {
  ASSERT_EQ(Groups().size(), 17u);
  std::map<std::string_view, std::string_view> m;
  // The lookups below use operator[], which gives an empty controller for a missing name, so a
  // renamed group fails its comparison.
  for (const auto& g : Groups()) m[g.name] = g.controller;
  EXPECT_EQ(m["cpu_usage"], "cpuacct");
  EXPECT_EQ(m["cpu_set"], "cpuset");
  EXPECT_EQ(m["throttling_data"], "cpu");
  EXPECT_EQ(m["statistics"], "memory");
}

TEST(PolledCPUPercent, DeltasAndCPUCount) {
  struct Case {
    uint64_t cpu, precpu, sys, presys;
    uint32_t online;
    size_t percpu;
    double want;
  };
  // In order: 4 x 200 / 1000 x 100 = 80 from the per-CPU entries; 2 online CPUs win over the 4
  // entries and halve it to 40; a system delta of 0 gives 0; a CPU counter that went back gives 0.
  for (const Case& c :
       {Case{1200, 1000, 11000, 10000, 0, 4, 80.0}, Case{1200, 1000, 11000, 10000, 2, 4, 40.0},
        Case{1200, 1000, 10000, 10000, 0, 4, 0.0}, Case{1000, 1200, 11000, 10000, 0, 4, 0.0}}) {
    StatsJSON s;
    s.cpu_stats.cpu_usage.total_usage = c.cpu;
    s.precpu_stats.cpu_usage.total_usage = c.precpu;
    s.cpu_stats.system_cpu_usage = c.sys;
    s.precpu_stats.system_cpu_usage = c.presys;
    s.cpu_stats.online_cpus = c.online;
    // Only the number of entries matters here, not their values.
    s.cpu_stats.cpu_usage.percpu_usage.assign(c.percpu, 1);
    EXPECT_DOUBLE_EQ(PolledCPUPercent(s), c.want) << c.cpu << " " << c.sys << " " << c.online;
  }
}

// Covers a status with a detail after the colon, a plain word and the empty string, for which no
// last character may be read.
TEST(EventAction, FirstWordWithoutColon) {
  EXPECT_EQ(EventAction("health_status: healthy"), "health_status");
  EXPECT_EQ(EventAction("exec_start: sh -c true"), "exec_start");
  EXPECT_EQ(EventAction("die"), "die");
  EXPECT_EQ(EventAction(""), "");
}

TEST(Tracking, SetupCachesListedContainersButNotTheHostOnce) {
  Fixture f;
  // One id longer than the 12 characters of docker_id and one shorter, to see the first cut and
  // the second kept whole.
  f.fake->ids = {"aaaaaaaaaaaaaaaa", "short"};
  // The capital letter checks that the status tag is lowercased.
  f.fake->inspections["aaaaaaaaaaaaaaaa"] = Container("aaaaaaaaaaaaaaaa", "Running");
  f.fake->inspections["short"] = Container("short", "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  auto& cache = *f.docker->containerCache();
  EXPECT_THAT(cache.IDs(true), UnorderedElementsAre("aaaaaaaaaaaaaaaa", "short"));
  EXPECT_FALSE(cache.Exists("root"));
  auto tags = cache.Tags("aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["status"], "running");
  EXPECT_EQ((*tags)["docker_id"], "aaaaaaaaaaaa");
  // Slashes, dots and the colon of the image name all come out as underscores.
  EXPECT_EQ((*tags)["image_name"], "docker_io_library_busybox_1_36");
  EXPECT_EQ((*tags)["full_id"], "aaaaaaaaaaaaaaaa");
  EXPECT_EQ((*cache.Tags("short"))["docker_id"], "short");
  EXPECT_EQ(f.fake->listeners.load(), 1);

  // A second Setup must neither inspect a container nor register a second listener.
  const int inspects = f.fake->inspects;
  EXPECT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  EXPECT_EQ(f.fake->inspects.load(), inspects);
  EXPECT_EQ(f.fake->listeners.load(), 1);
}

// Covers the two points where Setup can fail. Refused parameters stop it before the listener; a
// refused list comes after it, when the cache and the listener already exist.
TEST(Tracking, FailedSetupIsNotRepeated) {
  Fixture f;
  f.fake->paramsError = Error("Engine down");
  f.Make();
  auto first = f.docker->Setup(pkg::sync::Context::Background(), f.fake);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "could not get docker params: Engine down");
  f.fake->paramsError.reset();
  // The Engine answers again, but the one run is used up: the call reports success and the
  // listener count stays 0.
  EXPECT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  EXPECT_EQ(f.fake->listeners.load(), 0);

  Fixture g;
  g.fake->listError = Error("invalid filter 'nope'");
  g.Make();
  auto refused = g.docker->Setup(pkg::sync::Context::Background(), g.fake);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid filter 'nope'");
  g.docker->Stop();  // releases what the set-up started
}

TEST(Tracking, EventsFollowTheContainer) {
  Fixture f;
  f.fake->ids = {"c1"};
  f.fake->inspections["c1"] = Container("c1", "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  auto& cache = *f.docker->containerCache();
  const auto ctx = pkg::sync::Context::Background();

  // Both actions are on the ignored list, so the number of inspections must not move even though
  // each status carries extra text.
  const int before = f.fake->inspects;
  f.docker->processEvent(
      ctx, {.Status = "health_status: healthy", .ID = "c1", .Type = "container", .Action = ""});
  f.docker->processEvent(
      ctx, {.Status = "exec_start: sh", .ID = "c1", .Type = "container", .Action = ""});
  EXPECT_EQ(f.fake->inspects.load(), before);

  // The Engine's answer changes first, and the event then makes the collector read it.
  f.fake->inspections["c1"] = Container("c1", "Exited", 0);
  f.docker->processEvent(ctx, {.Status = "die", .ID = "c1", .Type = "container", .Action = ""});
  EXPECT_EQ((*cache.Tags("c1"))["status"], "exited");
  // Asked without the stopped containers, the cache lists nothing, although c1 still has its entry
  // and tags.
  EXPECT_THAT(cache.IDs(false), ElementsAre());

  // A container outside the set-up's list is tracked from its event on.
  f.fake->inspections["late"] = Container("late", "running");
  f.docker->processEvent(ctx, {.Status = "start", .ID = "late", .Type = "container", .Action = ""});
  EXPECT_TRUE(cache.Exists("late"));

  f.docker->processEvent(ctx, {.Status = "destroy", .ID = "c1", .Type = "container", .Action = ""});
  EXPECT_FALSE(cache.Exists("c1"));
  // An event for a container gone already leaves the cache as it was.
  f.docker->processEvent(ctx, {.Status = "die", .ID = "gone", .Type = "container", .Action = ""});
  // The inspection fails before anything is stored, so the event creates no empty entry.
  EXPECT_FALSE(cache.Exists("gone"));
}

// Gives each test a directory of its own that plays the host's cgroup tree.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's directory.
    root_ = std::filesystem::temp_directory_path() /
            ("docker-refresh-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The only folder that exists; paths for other controllers point to places that don't.
    std::filesystem::create_directories(root_ / "memory/present");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(Refresh, FoldersMountPointCacheAndSkippedContainers) {
  Fixture f;
  f.fake->ids = {"run", "idle"};
  f.fake->inspections["run"] = Container("run", "running");
  // Process id 0 although the status says running: collect goes by the id.
  f.fake->inspections["idle"] = Container("idle", "running", 0);
  StatsJSON s;
  s.pids_stats = {.current = 3, .limit = 50};
  // Chosen so that the percent is easy to check: 200 of 1000 on 4 CPUs is 80.
  s.cpu_stats.cpu_usage.total_usage = 1200;
  s.precpu_stats.cpu_usage.total_usage = 1000;
  s.cpu_stats.system_cpu_usage = 11000;
  s.precpu_stats.system_cpu_usage = 10000;
  s.cpu_stats.cpu_usage.percpu_usage = {1, 2, 3, 4};
  f.fake->samples["run"] = s;
  f.fake->samples["idle"] = s;
  // Every controller gets a host mount point, but only memory and cpu get a container folder
  // below. The other lookups fail after their mount point has been cached.
  for (const auto& g : Groups())
    f.fake->hostMounts[std::string(g.controller)] = root_ / g.controller;
  f.fake->folders["memory"] = root_ / "memory/present";
  f.fake->folders["cpu"] = root_ / "cpu/missing";  // not on the host
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));

  Options in;
  in.ContainerID = "run";
  in.PID = 42;
  // The folder given for cpu doesn't exist, so the path falls back to the host mount point plus
  // /docker/ and the container id.
  auto found = f.docker->FindCGroupsPath(*fs::StdLib::Shared(), in, "cpu_shares", "run");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (root_ / "cpu" / "docker" / "run").string());
  // An existing folder is returned unchanged.
  EXPECT_EQ(*f.docker->FindCGroupsPath(*fs::StdLib::Shared(), in, "usage", "run"),
            (root_ / "memory/present").string());

  const auto table = f.docker->groupMetricsByContainerID();
  // The idle container is in the table too; it is left out only later, by collect.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("run").size(), 17u);
  f.docker->collect(pkg::sync::Context::Background(), table);
  // The first refresh has cached the mount point of every controller it needs, those without a
  // container folder included, so the second may not read any.
  const int reads = f.fake->hostMountReads;
  f.docker->collect(pkg::sync::Context::Background(), table);
  EXPECT_EQ(f.fake->hostMountReads.load(), reads) << "mount points are read once per task";

  auto stats = f.docker->containerCache()->AllStatistics("run");
  EXPECT_EQ(stats.ApiStats.PIDs.Current, 3u);
  EXPECT_EQ(stats.ApiStats.PIDs.Limit, 50u);
  EXPECT_DOUBLE_EQ(stats.ApiStats.CPU.CPUUsage.UsagePercent, 80.0);
  EXPECT_THAT(stats.ApiStats.CPU.CPUUsage.PerCPU, ElementsAre(1, 2, 3, 4));
  // The stopped one (process id 0) is never filled.
  std::lock_guard l(f.groups->mu);
  EXPECT_EQ(f.groups->fills.count("pids@idle"), 0u);
  // One fill per refresh, and there were two.
  EXPECT_EQ(f.groups->fills["pids@run"], 2);
  // spec is in the table but has no fill, so it must never reach FillStats.
  EXPECT_EQ(f.groups->fills.count("spec@run"), 0u);
}

// Without mount points, groups that need a cgroup folder are skipped one by one, while those fed
// by the sample or by other sources are still filled.
TEST_F(Refresh, UnifiedHierarchyKeepsTheSampleGroups) {
  Fixture f;
  f.fake->ids = {"run"};
  f.fake->inspections["run"] = Container("run", "running");
  StatsJSON s;
  s.pids_stats = {.current = 7, .limit = 9};
  f.fake->samples["run"] = s;
  f.Make();  // no controller has a version 1 mount point
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  f.docker->collect(pkg::sync::Context::Background(), f.docker->groupMetricsByContainerID());
  auto stats = f.docker->containerCache()->AllStatistics("run");
  EXPECT_EQ(stats.ApiStats.PIDs.Current, 7u);
  std::lock_guard l(f.groups->mu);
  EXPECT_EQ(f.groups->fills["network@run"], 1);
  EXPECT_EQ(f.groups->fills["cpu_usage@run"], 1);
  // usage needs the memory folder, so it is never handed to the readers.
  EXPECT_EQ(f.groups->fills.count("usage@run"), 0u);
}

TEST_F(Refresh, StreamingFillsEveryModeWithItsOwnPercent) {
  Fixture f;
  f.cfg.StreamStats = true;
  f.fake->ids = {"run"};
  f.fake->inspections["run"] = Container("run", "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  auto& cache = *f.docker->containerCache();
  // The fake stream delivers nothing, so the folded record is put into the cache by hand. Three
  // different percents show whether a mode gets another's value.
  auto api = cache::EmptyAPIStats();
  api.CountStreamStats = 5;
  api.CPUPercentageUsage = statistics::MakeTable<std::string, double>();
  (*api.CPUPercentageUsage)["avg"] = 10;
  (*api.CPUPercentageUsage)["min"] = 5;
  (*api.CPUPercentageUsage)["max"] = 20;
  cache.SetAllAPIStats("run", api);
  f.docker->collect(pkg::sync::Context::Background(), f.docker->groupMetricsByContainerID());
  // The refresh starts the count again, so the 5 is gone, while the percents it stood with still
  // reach the record.
  EXPECT_EQ(cache.AllAPIStats("run").CountStreamStats, 0u);
  auto stats = cache.AllStatistics("run");
  EXPECT_DOUBLE_EQ((*stats.StreamStats)["avg"].CPU.CPUUsage.UsagePercent, 10);
  EXPECT_DOUBLE_EQ((*stats.StreamStats)["min"].CPU.CPUUsage.UsagePercent, 5);
  EXPECT_DOUBLE_EQ((*stats.StreamStats)["max"].CPU.CPUUsage.UsagePercent, 20);
  std::lock_guard l(f.groups->mu);
  // One fill for each of avg, min and max.
  EXPECT_EQ(f.groups->fills["network@run"], 3);
  // Closes the kill queue the fake stream is blocked on.
  f.docker->Stop();
}

TEST(Streaming, OneStreamPerContainerAndStopWaitsForThem) {
  Fixture f;
  f.cfg.StreamStats = true;
  f.fake->ids = {"s1", "s2"};
  f.fake->inspections["s1"] = Container("s1", "running");
  f.fake->inspections["s2"] = Container("s2", "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  // Streams start on detached threads, so the test polls for them; the deadline turns a stream
  // that never starts into a failure instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.docker->streams() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(f.docker->streams(), 2);
  // Each event goes through setContainerCache and tries to start a stream for s1, which
  // streamStats refuses because the id is already streamed.
  for (int i = 0; i < 5; ++i) {
    f.docker->processEvent(pkg::sync::Context::Background(),
                           {.Status = "update", .ID = "s1", .Type = "container", .Action = ""});
  }
  EXPECT_EQ(f.docker->streams(), 2);
  f.docker->Stop();
  // Stop returns only after the count has reached 0, so no polling is needed here.
  EXPECT_EQ(f.docker->streams(), 0);
}

// A collect context that keeps what is added.
class Recorder final : public plugin_lib::v2::plugin::CollectContext {
 public:
  struct Added {
    std::string ns;
    plugin_lib::v2::plugin::MetricValue value;
    std::map<std::string, std::string> tags;
    std::string unit;
  };
  // Called before each metric is kept.
  std::function<void()> onAdd;

  // Applies the modifiers to a local record and keeps it when it is complete, so a reader of
  // added() never sees a metric without its tags.
  Result<void> AddMetric(std::string_view ns, plugin_lib::v2::plugin::MetricValue value,
                         plugin_lib::v2::plugin::Modifiers modifiers) override {
    // Called before mu_ is taken: callbacks may block for long or call added(), which locks the
    // same mutex.
    if (onAdd) onAdd();
    // Receives what the modifiers set and keeps only tags and unit; the other setters do nothing,
    // as no test looks at them.
    struct Setter final : plugin_lib::v2::plugin::MetricSetter {
      Added* a;
      void AddTags(const plugin_lib::v2::plugin::TagMap& t) override {
        for (const auto& [k, v] : t) a->tags[k] = v;
      }
      void RemoveTags(const std::vector<std::string>&) override {}
      void SetDescription(std::string) override {}
      void SetTimestamp(plugin_lib::v2::plugin::TimePoint) override {}
      void SetType(plugin_lib::v2::plugin::MetricType) override {}
      void SetUnit(std::string u) override { a->unit = std::move(u); }
    };
    Added a{std::string(ns), value, {}, {}};
    Setter setter;
    setter.a = &a;
    for (const auto& m : modifiers) m->UpdateMetric(setter);
    std::lock_guard l(mu_);
    added_.push_back(std::move(a));
    return {};
  }
  std::vector<Added> added() const {
    // Returns a copy made under the lock, so the result can be walked while more metrics come in.
    std::lock_guard l(mu_);
    return added_;
  }
  // A name added twice keeps only its last metric here. Tests that care about duplicates have to
  // count over added().
  std::map<std::string, Added> byName() const {
    std::map<std::string, Added> out;
    for (auto& a : added()) out[a.ns] = a;
    return out;
  }
  Result<std::shared_ptr<plugin_lib::v2::plugin::Dismisser>> AlwaysApply(
      std::string_view, plugin_lib::v2::plugin::Modifiers) override {
    return Fail("not here");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  // Every metric is accepted, so a missing name means that the collector didn't add it.
  bool ShouldProcess(std::string_view) const override { return true; }
  std::optional<std::string> ConfigValue(std::string_view) const override { return {}; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return {}; }
  using plugin_lib::v2::plugin::Context::LoadTo;
  Result<void> LoadTo(std::string_view, const plugin_lib::v2::plugin::Destination&) const override {
    return Fail("none");
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return false; }
  pkg::sync::Signal Done() const override { return ctx_.Done(); }
  pkg::log::Entry Logger() const override { return {}; }
  pkg::sync::Context RawContext() const override { return ctx_; }

 private:
  mutable std::mutex mu_;
  std::vector<Added> added_;
  std::string raw_;
  pkg::sync::Context ctx_ = pkg::sync::Context::Background();
};

pkg::docker::Container Listed(const std::string& id, const std::string& state) {
  return {.ID = id,
          .Names = {},
          .Image = "docker.io/library/nginx:1.25",
          .ImageID = "",
          .State = state};
}

// The four counts come even from an empty host, and nothing else does: the matcher fails on any
// extra name.
TEST(Cycle, NoContainerGivesTheFourCountsAtZero) {
  Fixture f;
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  Recorder rec;
  ASSERT_TRUE(f.docker->Collect(rec));
  std::vector<std::string> names;
  for (const auto& a : rec.added()) {
    names.push_back(a.ns);
    EXPECT_EQ(std::get<int64_t>(a.value), 0) << a.ns;
  }
  EXPECT_THAT(names, UnorderedElementsAre(
                         "/docker/all/container/count", "/docker/all/container/paused",
                         "/docker/all/container/running", "/docker/all/container/stopped"));
}

TEST(Cycle, ImageStates) {
  Fixture f;
  // Mixed letter case on purpose: "Exited" and "EXITED" both have to count as stopped, and so does
  // "dead".
  f.fake->all = {Listed("c1", "created"), Listed("c2", "Exited"), Listed("c3", "EXITED"),
                 Listed("c4", "running"), Listed("c5", "dead")};
  f.fake->counts = {
      .Containers = 5, .ContainersRunning = 1, .ContainersPaused = 0, .ContainersStopped = 4};
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  // The capture has to begin before the collection, which logs the message checked at the end.
  auto capture = pkg::log::CaptureForTest();
  Recorder rec;
  ASSERT_TRUE(f.docker->Collect(rec));
  std::set<std::string> names;
  for (const auto& a : rec.added()) names.insert(a.ns);
  const std::string img = "/image/docker_io_library_nginx_1_25/";
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) {
    EXPECT_TRUE(names.contains(std::string("/docker/") + id + img + "count")) << id;
  }
  EXPECT_TRUE(names.contains("/docker/c2" + img + "stopped"));
  EXPECT_TRUE(names.contains("/docker/c3" + img + "stopped"));
  EXPECT_TRUE(names.contains("/docker/c5" + img + "stopped"));
  EXPECT_TRUE(names.contains("/docker/c4" + img + "running"));
  // A created container has a count for its image but no metric for any state.
  for (const char* extra : {"stopped", "running", "paused", "oomkilled"}) {
    EXPECT_FALSE(names.contains("/docker/c1" + img + extra)) << extra;
  }
  // This is the fake's own total of 4, not a count over the list, where only three containers give
  // a stopped metric.
  EXPECT_EQ(std::get<int64_t>(rec.byName().at("/docker/all/container/stopped").value), 4);
  EXPECT_TRUE(capture->Contains("Unknown container state"));
}

TEST(Cycle, PolledContainerNamesAndTags) {
  Fixture f;
  f.fake->ids = {"c1"};
  auto c = Container("c1", "running");
  // The label "status" has the name of a built-in tag. The label must win, so the metric carries
  // "blue" and not "running".
  c.Config->Labels = {{"status", "blue"}, {"app", "web"}};
  f.fake->inspections["c1"] = c;
  StatsJSON s;
  s.pids_stats = {.current = 4, .limit = 10};
  // Two entries, so index 1 has to appear among the per-CPU names.
  s.cpu_stats.cpu_usage.percpu_usage = {5, 6};
  f.fake->samples["c1"] = s;
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  Recorder rec;
  ASSERT_TRUE(f.docker->Collect(rec));
  auto by = rec.byName();
  ASSERT_TRUE(by.contains("/docker/c1/pids/current")) << by.size();
  EXPECT_EQ(std::get<uint64_t>(by.at("/docker/c1/pids/current").value), 4u);
  EXPECT_TRUE(by.contains("/docker/c1/cpu/cpu_usage/per_cpu/1"));
  EXPECT_TRUE(by.contains("/docker/c1/cpu/cpu_usage/total"));
  // The suffixed names belong to the streamed modes and must not appear when polling.
  EXPECT_FALSE(by.contains("/docker/c1/cpu/cpu_usage/total_min"));
  const auto& tags = by.at("/docker/c1/cpu/cpu_usage/total").tags;
  EXPECT_EQ(tags.at("status"), "blue");
  EXPECT_EQ(tags.at("app"), "web");
  EXPECT_EQ(tags.at("docker_id"), "c1");
  EXPECT_EQ(by.at("/docker/c1/cpu/cpu_usage/total").unit, "ns");

  // A refused container list: the counts, the images and the cached containers still come.
  f.fake->listError = Error("refused");
  f.fake->all = {Listed("c1", "running")};
  Recorder again;
  ASSERT_TRUE(f.docker->Collect(again));
  auto second = again.byName();
  EXPECT_TRUE(second.contains("/docker/all/container/count"));
  EXPECT_TRUE(second.contains("/docker/c1/image/docker_io_library_nginx_1_25/running"));
  EXPECT_TRUE(second.contains("/docker/c1/pids/current"));
}

TEST(Cycle, StreamingNamesEveryModeOnce) {
  Fixture f;
  f.cfg.StreamStats = true;
  f.fake->ids = {"c1"};
  f.fake->inspections["c1"] = Container("c1", "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  Recorder rec;
  ASSERT_TRUE(f.docker->Collect(rec));
  // Counted by name, because a map of metrics would hide one that was added twice.
  std::map<std::string, int> seen;
  for (const auto& a : rec.added()) ++seen[a.ns];
  for (const char* base : {"/docker/c1/cpu/cpu_usage/total", "/docker/c1/memory/usage/usage",
                           "/docker/c1/memory/cache"}) {
    EXPECT_EQ(seen[base], 1) << base;
    EXPECT_EQ(seen[std::string(base) + "_min"], 1) << base;
    EXPECT_EQ(seen[std::string(base) + "_max"], 1) << base;
  }
  // The process counts are the same in every mode, so they come once and without a suffix.
  EXPECT_EQ(seen["/docker/c1/pids/current"], 1);
  EXPECT_EQ(seen.count("/docker/c1/pids/current_min"), 0u);
  f.docker->Stop();
}

TEST(Cycle, TimeOutKeepsWhatWasAddedAndReleasesTheProducers) {
  Fixture f;
  // The second collection runs under the same limit, so it passes only if nothing left over from
  // the first holds it up.
  f.cfg.Timeout = std::chrono::milliseconds(100);
  f.fake->ids = {"c1", "c2", "c3"};
  for (const char* id : {"c1", "c2", "c3"}) f.fake->inspections[id] = Container(id, "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  // The first metric is added only once the time allowed has passed.
  rec.onAdd = [&] {
    // Only the first metric is delayed. It is held until 300 ms after the start, well past the 100
    // ms allowed, so the limit has run out by the time it is kept.
    if (!rec.added().empty()) return;
    while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(300)) {
      std::this_thread::yield();
    }
  };
  auto r = f.docker->Collect(rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out collecting metrics");
  // The metric being added when time ran out still counts; the error doesn't take it back.
  EXPECT_FALSE(rec.added().empty());
  // The late batches wait in the queue, not in their producers: the next collection goes on.
  rec.onAdd = nullptr;
  Recorder next;
  EXPECT_TRUE(f.docker->Collect(next));
  EXPECT_TRUE(next.byName().contains("/docker/c3/pids/current"));
  f.docker->Stop();  // returns only once every producer is done
}

TEST(Cycle, StopWhileACollectionIsAddingWithStreams) {
  Fixture f;
  f.cfg.StreamStats = true;
  f.fake->ids = {"c1", "c2"};
  for (const char* id : {"c1", "c2"}) f.fake->inspections[id] = Container(id, "running");
  f.Make();
  ASSERT_TRUE(f.docker->Setup(pkg::sync::Context::Background(), f.fake));
  // The two flags fix the order across threads: adding says that the collection is inside
  // AddMetric, stopped lets it leave.
  std::atomic<bool> adding{false}, stopped{false};
  Recorder rec;
  rec.onAdd = [&] {
    adding = true;
    // A limit on the wait, so a Stop that never returns can't keep this callback spinning forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  Result<> collected;
  // Collect needs a thread of its own, since it stays in the callback while the test calls Stop.
  std::thread collecting([&] { collected = f.docker->Collect(rec); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!adding && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(adding);
  // Has to return while the collection is still held inside AddMetric; it waits for streams and
  // producers, not for the one adding the metrics.
  f.docker->Stop();
  EXPECT_EQ(f.docker->streams(), 0);
  stopped = true;
  // collected is written by the other thread, so it may be read only after the join.
  collecting.join();
  EXPECT_TRUE(collected);
  // A stopped object starts no stream again.
  f.docker->streamStats(pkg::sync::Context::Background(), "c1");
  // streamStats returned at once because the stopped flag is never cleared.
  EXPECT_EQ(f.docker->streams(), 0);
}

}  // namespace
}  // namespace zelk::plugins::docker::collector
