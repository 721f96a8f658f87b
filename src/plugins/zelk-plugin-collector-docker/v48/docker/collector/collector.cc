/*
 * Keeps a cache of the Docker containers a task follows and fills it with their statistics. Setup
 * stores the client, makes the cache, registers the event listener and inspects the listed
 * containers, so it comes before the methods that use client_ or cache_. Samples reach the cache
 * by one of two paths: collectStats polls each listed container on its own thread, or streamStats
 * feeds a queue that statsListener folds into avg, min and max. collect then joins the cached
 * samples with cgroup folders into statistics records. Sample writes hold the container's lock,
 * and Stop ends the streams before it closes their queue and destroys the cache.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <optional>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/avgstats/avgstats.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/metrics/metrics.h"

namespace zelk::plugins::docker::collector {

namespace {

using pkg::log::Entry;
using statistics::types::AllAPIStatsData;
using statistics::types::AllStatistics;
using statistics::types::CalculationMode;

// Built once on first use, which C++ makes thread-safe, so listeners and collections share the
// reference without a lock. The strings are the keys of the per-mode tables: foldStreamed writes
// under them and collect looks them up.
const std::array<CalculationMode, 3>& Modes() {
  static const std::array<CalculationMode, 3> modes = {std::string(statistics::types::kAvg),
                                                       std::string(statistics::types::kMin),
                                                       std::string(statistics::types::kMax)};
  return modes;
}

// An empty id leaves the container_id field out, for messages that concern no single container.
Entry Log(std::string_view function, const std::string& id = {}) {
  Entry e = Entry().With("function", std::string(function));
  return id.empty() ? e : e.With("container_id", id);
}

// A sampler's answer: the sample, or the error that was logged.
struct statsInfo {
  std::string contID;
  std::optional<StatsJSON> apiStats;
  // Marks an error the sampler has logged already, so the receiving loop skips it without a second
  // message.
  bool failed = false;
};

}  // namespace

// Objects exist only behind a shared_ptr because the detached threads and the event handler get
// theirs through weak_from_this. The constructor is private, which rules out std::make_shared
// here.
std::shared_ptr<Docker> Docker::New(config::CollectorConfig cfg,
                                    std::shared_ptr<const fs::FileSystem> file_system,
                                    std::shared_ptr<const mount::Mount> mount,
                                    std::shared_ptr<const CGroups> groups) {
  // Null selects the readers of this host; a caller can pass its own to count or replace the
  // fills.
  if (!groups) groups = std::make_shared<cgroups>();
  return std::shared_ptr<Docker>(
      new Docker(std::move(cfg), std::move(file_system), std::move(mount), std::move(groups)));
}

// retire_ is built with 1 << 16 = 65536 because an ending stream posts its token with TrySend
// while it holds streamsMu_, where it must not wait for a listener.
Docker::Docker(config::CollectorConfig cfg, std::shared_ptr<const fs::FileSystem> file_system,
               std::shared_ptr<const mount::Mount> mount, std::shared_ptr<const CGroups> groups)
    : cfg_(std::move(cfg)),
      fileSystem_(std::move(file_system)),
      mount_(std::move(mount)),
      cgroups_(std::move(groups)),
      killStreamStats_(0),
      streamStats_(0),
      retire_(1 << 16) {}

// After an explicit Stop this returns at the stopped_ check.
Docker::~Docker() { Stop(); }

// Hashes the id onto one of 64 mutexes, so two containers can share one, which costs only some
// waiting. Never hold the locks of two containers at once: both ids may map to the same mutex, and
// it is not recursive.
std::mutex& Docker::containerLock(const std::string& id) {
  return containerLocks_[std::hash<std::string>{}(id) % containerLocks_.size()];
}

// The order matters: refuse new streams, signal the running ones, wait for them, close their
// queue, end the events, wait for the producers, and destroy the cache last because the others use
// it. A second call returns at the flag.
void Docker::Stop() {
  {
    // Held only to set the flag. An ending stream needs this mutex to sign off, so it must be free
    // again before the wait for the streams.
    std::unique_lock lock(streamsMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  killStreamStats_.Close();
  {
    // The streams return once the stop signal reaches them; only then may the queue close.
    std::unique_lock lock(streamsMu_);
    streamsDone_.wait(lock, [&] { return running_ == 0; });
  }
  streamStats_.Close();
  // Empty when Setup never ran or failed on the Engine's parameters; cache_ is null in the same
  // cases, hence its check below.
  if (endEvents_) endEvents_();
  awaitProducers();
  if (cache_) cache_->Destroy();
}

int Docker::streams() const {
  std::lock_guard lock(streamsMu_);
  return running_;
}

// --- Sampling ---------------------------------------------------------------------------------

void Docker::collectStats(const pkg::sync::Context& ctx) {
  pkg::docker::ListOptions opts{.all = cfg_.ContainersList.AllContainers,
                                .filters = cfg_.ContainersList.FilterValues};
  auto ids = client_->ContainersIDs(ctx, opts);
  if (!ids) {
    Log("collectStats").WithError(ids.error()).Error("Could not get list of containers");
    return;
  }
  std::vector<std::string> list = std::move(*ids);
  // "root" stands for the host and has no container statistics. It has to go before the loops
  // below, since list.size() is also the number of answers awaited.
  if (auto root = std::find(list.begin(), list.end(), "root"); root != list.end()) {
    Log("collectStats", "root").Info("Skip getting container stats for root (host)");
    list.erase(root);
  }

  // Copies of a channel are handles on one queue: every sampler sends through its own copy and the
  // loop below receives from this one.
  pkg::sync::Channel<statsInfo> results(0);
  for (const std::string& id : list) {
    // The thread captures copies of the client, the context and the id, and nothing of this
    // object, so it doesn't depend on the object's lifetime.
    pkg::recovery::GoDetached(
        "docker-stats", Log("collectStats", id), [client = client_, ctx, id, results] {
          // A crash still answers, so the collection never waits for it.
          struct Answer {
            const pkg::sync::Channel<statsInfo>& out;
            const std::string& id;
            bool sent = false;
            // Runs on every way out of the thread. If Stats throws, sent is still false and the
            // destructor sends a failed answer in place of the missing one.
            ~Answer() {
              if (!sent) {
                Log("collectStats", id).Error("panic from collecting stats data");
                out.Send(statsInfo{.contID = id, .apiStats = std::nullopt, .failed = true});
              }
            }
          } answer{results, id};
          auto sample = client->Stats(ctx, id);
          // From here both branches send one answer themselves. Setting the flag first keeps the
          // destructor from adding a second one, which the receiving loop would not count.
          answer.sent = true;
          if (!sample) {
            Log("collectStats", id)
                .With("block", std::string("Statistics"))
                .WithError(sample.error())
                .Warn("Cannot get container statistics");
            results.Send(statsInfo{.contID = id, .apiStats = std::nullopt, .failed = true});
            return;
          }
          results.Send(statsInfo{.contID = id, .apiStats = std::move(*sample), .failed = false});
        });
  }
  // Takes exactly one answer per listed container, in order of arrival. With three containers of
  // which one fails, it receives three times and writes two cache entries.
  for (size_t i = 0; i < list.size(); ++i) {
    std::optional<statsInfo> got = results.Recv();
    if (!got || got->failed) continue;
    if (!got->apiStats) {
      Log("collectStats", got->contID).Debug("Container reported nil stats");
      continue;
    }
    Log("collectStats", got->contID).Debug("Got container stats");
    // Starts from an empty record, so a polled sample replaces the whole cached one, the stream
    // tables and the counter included.
    AllAPIStatsData data = cache::EmptyAPIStats();
    data.ApiStats = std::move(*got->apiStats);
    // Taken only around the write, never while waiting for a sampler.
    std::lock_guard lock(containerLock(got->contID));
    cache_->SetAllAPIStats(got->contID, data);
  }
}

// Blocks for the whole life of the stream, which is why setContainerCache runs it on a detached
// thread. Each stream that starts also starts one listener, and each that ends retires one.
void Docker::streamStats(const pkg::sync::Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(streamsMu_);
    // The stopped_ test comes first, so a stopped object doesn't record the id. The insert and the
    // count share one lock with Stop: a stream is either refused or included in what Stop waits
    // for.
    if (stopped_ || !streamed_.insert(id).second) return;
    ++running_;
  }
  std::weak_ptr<Docker> weak = weak_from_this();
  pkg::recovery::GoDetached("docker-listener", Log("statsListener", id), [weak] {
    if (auto self = weak.lock()) self->statsListener();
  });
  // Signs the stream off however the function is left, an exception included; otherwise Stop would
  // wait for running_ forever and the container could not be streamed again.
  struct Ended {
    Docker& d;
    const std::string& id;
    ~Ended() {
      std::lock_guard lock(d.streamsMu_);
      d.streamed_.erase(id);
      --d.running_;
      // Any one listener may take this token, not necessarily the one started with this stream.
      // With three streams and three listeners, one ending stream leaves two of each.
      d.retire_.TrySend(client::Kill{});
      // Notified with the lock still held: Stop can't leave its wait, and the object can't go,
      // while this guard still uses d.
      d.streamsDone_.notify_all();
    }
  } ended{*this, id};
  auto r = client_->StatsStream(ctx, id, streamStats_, killStreamStats_);
  if (!r) Log("streamStats", id).WithError(r.error()).Error("stream ended");
}

// Serves the shared sample queue until the kill queue closes, a retire token arrives or the sample
// queue closes. Listeners are interchangeable, so a sample may be folded by a listener that
// another container's stream started.
void Docker::statsListener() {
  // The queues stay open while the object lives; the listener holds no reference to it while it
  // waits, so that an unloaded task's object can go.
  auto samples = streamStats_;
  auto kill = killStreamStats_;
  auto retire = retire_;
  std::weak_ptr<Docker> weak = weak_from_this();
  for (;;) {
    std::optional<std::shared_ptr<client::StreamStats>> item;
    pkg::sync::Select sel;
    // The order of these calls fixes the index Run returns: 0 for kill, 1 for retire, 2 for a
    // sample. The check below takes 0 and 1 as the end, so a reordering must change it too.
    sel.Recv(kill).Recv(retire).Recv(samples, &item);
    if (sel.Run() <= 1) return;
    // The samples case was chosen but brought no value, which is how a closed queue shows itself.
    if (!item) {
      Log("statsListener").Info("The stream stats channel has been closed");
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    if (*item) self->foldStreamed(**item);
  }
}

// Merges one streamed sample into the container's record for each mode. An item with an error or
// without a sample drops the cache entry instead, and collect skips a container that has none.
void Docker::foldStreamed(const client::StreamStats& item) {
  const std::string& id = item.ContainerID;
  if (item.Err) {
    Log("statsListener", id).WithError(*item.Err).Error("stream stats failed");
    cache_->Delete(id);
    return;
  }
  if (!item.StatsJSON) {
    Log("statsListener", id).Debug("Container reported nil stats");
    cache_->Delete(id);
    return;
  }
  // Covers the read, the folding and the write. Without it, collect could set the counter to 0
  // after a count of 4 was read here, and writing back 5 would undo the reset.
  std::lock_guard lock(containerLock(id));
  const bool cached = cache_->Exists(id);
  AllAPIStatsData old = cached ? cache_->AllAPIStats(id) : cache::EmptyAPIStats();
  // Number of this sample since the last collection: collect sets the counter to 0, so the first
  // sample after it is folded with n = 1.
  const uint64_t n = old.CountStreamStats + 1;
  // The result goes into new tables, so a copy of the old record taken elsewhere doesn't change
  // under its reader.
  AllAPIStatsData next;
  next.StreamStats = statistics::MakeTable<CalculationMode, StatsJSON>();
  next.CPUPercentageUsage = statistics::MakeTable<CalculationMode, double>();
  for (const CalculationMode& mode : Modes()) {
    // Without a cached record the sample itself is the start for avg, min and max alike. The
    // percent table stays empty, and a missing percent is read as 0 later.
    if (!cached) {
      (*next.StreamStats)[mode] = *item.StatsJSON;
      continue;
    }
    StatsJSON current;
    if (old.StreamStats) {
      if (auto it = old.StreamStats->find(mode); it != old.StreamStats->end()) current = it->second;
    }
    // The fold needs only the mode's previous value and n, so no history of samples is kept.
    auto folded = avgstats::CalcStreamAPIStats(*item.StatsJSON, n, mode, std::move(current));
    // One failing mode drops the whole entry and nothing of next is stored, so the three modes
    // never cover different samples.
    if (!folded) {
      Log("statsListener", id).WithError(folded.error()).Error("could not fold stream stats");
      cache_->Delete(id);
      return;
    }
    (*next.StreamStats)[mode] = std::move(*folded);
    double percent = 0;
    if (old.CPUPercentageUsage) {
      if (auto it = old.CPUPercentageUsage->find(mode); it != old.CPUPercentageUsage->end()) {
        percent = it->second;
      }
    }
    (*next.CPUPercentageUsage)[mode] =
        avgstats::CalcCPUPercentStream(*item.StatsJSON, n, mode, percent);
  }
  next.CountStreamStats = n;
  cache_->SetAllAPIStats(id, next);
}

// --- Refresh ----------------------------------------------------------------------------------

const std::vector<Group>& Groups() {
  // Several names share a controller, such as the five memory groups, and so share one cached
  // mount point. For groups that read no folder the controller is just a label that collect never
  // looks up.
  static const std::vector<Group> groups = {
      {"throttling_data", "cpu"},
      {"cpu_usage", "cpuacct"},
      {"cpu_shares", "cpu"},
      {"cache", "memory"},
      {"usage", "memory"},
      {"swap_usage", "memory"},
      {"kernel_usage", "memory"},
      {"statistics", "memory"},
      {"blkio", "blkio"},
      {"hugetlb", "hugetlb"},
      {"pids", "pids"},
      {"cpu_set", "cpuset"},
      {"spec", "spec"},
      {"network", "network"},
      {"tcp", "tcp"},
      {"tcp6", "tcp6"},
      {"filesystem", "filesystem"},
  };
  return groups;
}

bool ReadsNoCGroupFolder(std::string_view group) {
  return group == "network" || group == "tcp" || group == "tcp6" || group == "filesystem" ||
         group == "spec";
}

namespace {

// Groups filled from the Engine's sample alone: their folder is not read.
bool FromSampleOnly(std::string_view group) {
  return group == "cpu_usage" || group == "pids" || group == "blkio";
}

// An unknown group gives an empty view. The views returned point at string literals and stay
// valid.
std::string_view ControllerOf(std::string_view group) {
  for (const Group& g : Groups()) {
    if (g.name == group) return g.controller;
  }
  return {};
}

}  // namespace

// Example: CPU time going from 1000 to 1200 while system time goes from 10000 to 11000, on 4 CPUs,
// gives 4 x (200 / 1000) x 100 = 80.
double PolledCPUPercent(const StatsJSON& s) {
  // Converted before subtracting: a counter that went back, say from 1200 to 1000, gives -200 and
  // so 0 percent, where unsigned arithmetic would wrap to a huge value.
  const double cpu_delta = static_cast<double>(s.cpu_stats.cpu_usage.total_usage) -
                           static_cast<double>(s.precpu_stats.cpu_usage.total_usage);
  const double system_delta = static_cast<double>(s.cpu_stats.system_cpu_usage) -
                              static_cast<double>(s.precpu_stats.system_cpu_usage);
  double cpus = s.cpu_stats.online_cpus;
  if (cpus == 0) cpus = static_cast<double>(s.cpu_stats.cpu_usage.percpu_usage.size());
  // The test for a positive system delta also rules out a division by zero.
  if (system_delta > 0 && cpu_delta > 0) return cpus * (cpu_delta / system_delta) * 100.0;
  return 0;
}

// Chooses the reader by group name; names of one family lead to the same reader. pids and
// cpu_usage are copied from the sample right here. "spec" has no branch and would end in the
// error, which is why collect skips it.
Result<> cgroups::FillStats(std::string_view group, Statistics& stats, const Options& in,
                            const StatsJSON& sample) const {
  if (group == "pids") {
    stats.PIDs.Current = sample.pids_stats.current;
    stats.PIDs.Limit = sample.pids_stats.limit;
    return {};
  }
  if (group == "cpu_usage") {
    const auto& u = sample.cpu_stats.cpu_usage;
    stats.CPU.CPUUsage.Total = u.total_usage;
    stats.CPU.CPUUsage.UserMode = u.usage_in_usermode;
    stats.CPU.CPUUsage.KernelMode = u.usage_in_kernelmode;
    stats.CPU.CPUUsage.PerCPU = u.percpu_usage;
    return {};
  }
  if (group == "cpu_shares" || group == "throttling_data") return stats.CPU.FillStats(in, sample);
  if (group == "cache" || group == "usage" || group == "swap_usage" || group == "kernel_usage" ||
      group == "statistics") {
    return stats.Memory.FillStats(in, sample);
  }
  if (group == "blkio") return stats.BlkIO.FillStats(in, sample);
  if (group == "hugetlb") return stats.HugeTLB.FillStats(in, sample);
  if (group == "cpu_set") return stats.CPUSet.FillStats(in, sample);
  if (group == "network") return stats.Network.FillStats(in, sample);
  if (group == "tcp" || group == "tcp6") return stats.Connection.FillStats(in, sample);
  if (group == "filesystem") return stats.Filesystem.FillStats(in, sample);
  return Failf("group '{}' not supported for linux platform", group);
}

// Needs client_. It overwrites the configured root directory and driver with the Engine's values,
// and collect hands the root directory on to the readers. On failure cfg_ stays as it was.
Result<> Docker::setupDockerParams(const pkg::sync::Context& ctx) {
  auto params = client_->DockerParams(ctx);
  if (!params) return Fail(Wrapf(params.error(), "could not get docker params: {}"));
  cfg_.RootDir = params->DockerRootDir;
  cfg_.Driver = params->Driver;
  return {};
}

// Gives every cached container the full set of groups, so two containers make two entries of 17
// names each. Being a std::set, it also makes collect go through the groups in alphabetical order.
std::map<std::string, std::set<std::string>> Docker::groupMetricsByContainerID() {
  std::map<std::string, std::set<std::string>> out;
  const std::vector<std::string> ids = cache_->IDs(cfg_.ContainersList.AllContainers);
  for (const Group& g : Groups()) {
    for (const std::string& id : ids) {
      if (!id.empty()) out[id].emplace(g.name);
    }
  }
  return out;
}

// Finds the folder a group's reader reads. The controller's mount point on the host is looked up
// once and cached; the container's own folder depends on its process id and is looked up on every
// call.
Result<std::string> Docker::FindCGroupsPath(const fs::FileSystem& file_system, const Options& in,
                                            std::string_view group, const std::string& id) {
  const std::string controller(ControllerOf(group));
  std::string mountpoint;
  {
    // Exclusive and held across the lookup, so concurrent callers for one controller cause a
    // single read.
    std::unique_lock lock(cgroupMountsCacheMu_);
    if (auto it = cgroupMountsCache_.find(controller); it != cgroupMountsCache_.end()) {
      mountpoint = it->second;
    } else {
      auto found = client_->FindCgroupMountpoint(cfg_.ProcFS, controller);
      if (!found) {
        // A failure is not cached; the next call tries again.
        return Fail(
            Wrapf(found.error(), "finding cgroup mount point for container {} failed: {}", id));
      }
      mountpoint = *found;
      cgroupMountsCache_.emplace(controller, mountpoint);
    }
  }
  auto folder = client_->FindControllerMountpoint(controller, std::to_string(in.PID), cfg_.ProcFS);
  if (!folder) {
    return Fail(
        Wrapf(folder.error(), "finding controller mount point for container {} failed: {}", id));
  }
  std::string path = *folder;
  // Only a folder that doesn't exist switches to the root cgroup's path. With the mount point
  // /sys/fs/cgroup/cpu and container abc the result is /sys/fs/cgroup/cpu/docker/abc; any other
  // Stat error keeps the path found.
  if (auto st = file_system.Stat(path); !st && file_system.IsNotExist(st.error())) {
    std::shared_lock lock(cgroupMountsCacheMu_);
    if (auto it = cgroupMountsCache_.find(controller); it != cgroupMountsCache_.end()) {
      std::string updated = it->second + "/docker/" + in.ContainerID;
      Log("FindCGroupsPath", id)
          .WithFields(
              {{"cpath_not_found", path}, {"cpathgroup", it->second}, {"cpath_updated", updated}})
          .Debug("Unable to find controller mount points. Use path from root cgroup.");
      path = std::move(updated);
    }
  }
  return path;
}

// Refreshes the statistics record of each container in the table. A container without cache entry,
// inspection or process id is skipped, and a failing group costs only that group.
void Docker::collect(const pkg::sync::Context& ctx,
                     const std::map<std::string, std::set<std::string>>& table) {
  // Polling has to finish first, since the loop reads the samples from the cache. With streams the
  // listeners have put them there already.
  if (!cfg_.StreamStats) collectStats(ctx);
  for (const auto& [id, groups] : table) {
    Log("collect", id)
        .With("groups", fmt::format("{}", fmt::join(groups, ",")))
        .Debug("Processing container groups");
    Options in;
    in.ProcFS = cfg_.ProcFS;
    in.RootDir = cfg_.RootDir;
    // The table was made earlier, so a container may have left the cache since, for instance
    // through a destroy event.
    if (!cache_->Exists(id)) {
      Log("collect", id).Debug("Container data not found in cache, skipping");
      continue;
    }
    const pkg::docker::ContainerJSON inspection = cache_->Inspection(id);
    if (inspection.ID.empty()) {
      Log("collect", id).Debug("No inspect data found for container");
      continue;
    }
    if (inspection.State.Pid == 0) {
      Log("collect", id).Debug("No PID found for container");
      continue;
    }
    in.PID = inspection.State.Pid;
    in.ContainerID = inspection.ID;
    in.StorageDriver = inspection.Driver;

    // Held until the record is stored, so folds for this container wait while its groups are
    // filled.
    std::lock_guard lock(containerLock(id));
    AllAPIStatsData api = cache_->AllAPIStats(id);
    // Resets the counter alone. The folded tables stay in this copy, which feeds the fills below.
    api.CountStreamStats = 0;
    cache_->SetAllAPIStats(id, api);
    Entry().With("countStreamStats", uint64_t{0}).Trace("Data collected, counter is set to zero");
    // Starts from the last stored record, so a group that can't be refreshed this time keeps its
    // earlier values.
    AllStatistics stats = cache_->AllStatistics(id);
    if (cfg_.StreamStats) {
      // Works on a copy of the table, so that whoever still holds the cached one doesn't see it
      // half filled.
      auto fresh = statistics::MakeTable<CalculationMode, Statistics>();
      if (stats.StreamStats) *fresh = *stats.StreamStats;
      stats.StreamStats = fresh;
    }
    for (const std::string& group : groups) {
      if (group == "spec") continue;
      // Groups the Engine's sample fills alone read no folder: a host with only the unified
      // hierarchy has none to find for them.
      if (!ReadsNoCGroupFolder(group) && !FromSampleOnly(group)) {
        auto path = FindCGroupsPath(*fileSystem_, in, group, id);
        if (!path) {
          Log("collect", id)
              .With("group", group)
              .WithError(path.error())
              .Warn("Could not find cgroups path");
          continue;
        }
        in.CGroupPath = *path;
      }
      Entry().With("stream-calculations", cfg_.StreamStats).Debug("Stats calculations");
      if (cfg_.StreamStats) {
        for (const CalculationMode& mode : Modes()) {
          Statistics& record = (*stats.StreamStats)[mode];
          StatsJSON sample;
          if (api.StreamStats) {
            if (auto it = api.StreamStats->find(mode); it != api.StreamStats->end()) {
              sample = it->second;
            }
          }
          auto filled = cgroups_->FillStats(group, record, in, sample);
          double percent = 0;
          if (api.CPUPercentageUsage) {
            if (auto it = api.CPUPercentageUsage->find(mode); it != api.CPUPercentageUsage->end()) {
              percent = it->second;
            }
          }
          // The percent comes from the folds, not from a reader, so it is set for every group, and
          // before the result is checked: a failed fill doesn't leave it stale.
          record.CPU.CPUUsage.UsagePercent = percent;
          if (!filled) {
            Log("collect", id)
                .WithFields({{"statsType", "stream_" + mode}, {"group", group}})
                .Info(filled.error().Text());
          }
        }
      } else {
        auto filled = cgroups_->FillStats(group, stats.ApiStats, in, api.ApiStats);
        stats.ApiStats.CPU.CPUUsage.UsagePercent = PolledCPUPercent(api.ApiStats);
        if (!filled) {
          Log("collect", id)
              .WithFields({{"statsType", std::string("regular")}, {"group", group}})
              .Info(filled.error().Text());
        }
      }
    }
    cache_->SetAllStatistics(id, stats);
  }
}

// --- Tracking ---------------------------------------------------------------------------------

std::string EventAction(std::string_view status) {
  // Without a space, find gives npos and the whole status is kept. "exec_start: sh" becomes
  // "exec_start:" and then "exec_start"; the empty check guards back().
  std::string_view word = status.substr(0, status.find(' '));
  if (!word.empty() && word.back() == ':') word.remove_suffix(1);
  return std::string(word);
}

// call_once lets only the first call do the work. After a failed first call, later ones therefore
// return success without having set anything up.
Result<> Docker::Setup(const pkg::sync::Context& ctx, std::shared_ptr<client::DockerClient> dc) {
  Entry().Debug("Setup docker plugin");
  Result<> result;
  std::call_once(onlyOnce_, [&] {
    client_ = std::move(dc);
    if (auto params = setupDockerParams(ctx); !params) {
      Log("Setup")
          .With("block", std::string("setDockerParams"))
          .WithError(params.error())
          .Error("could not set up the Engine's parameters");
      // Leaves before the cache and the listener exist, so containerCache() stays null after this
      // failure.
      result = params;
      return;
    }
    // The cache must exist before the listener is registered, because processEvent writes to it.
    // Registering before the list is read means a container that starts in between is still
    // noticed.
    cache_ = cache::New(fileSystem_, mount_);
    // A context derived from the caller's lets Stop end the event listener without cancelling
    // anything else.
    auto [events, end] = pkg::sync::WithCancel(ctx);
    endEvents_ = end;
    std::weak_ptr<Docker> weak = weak_from_this();
    client_->AddEventListener(events,
                              [weak](const pkg::sync::Context& c, const pkg::docker::Event& e) {
                                if (auto self = weak.lock()) self->processEvent(c, e);
                              },
                              {{"type", "container"}});
    if (auto filled = setAllContainersCache(ctx); !filled) {
      Log("Setup")
          .With("block", std::string("setAllContainersCache"))
          .WithError(filled.error())
          .Error("could not fill the container cache");
      result = filled;
    }
  });
  // A later call has nothing to do and reports nothing.
  return result;
}

Result<> Docker::setAllContainersCache(const pkg::sync::Context& ctx) {
  pkg::docker::ListOptions opts{.all = cfg_.ContainersList.AllContainers,
                                .filters = cfg_.ContainersList.FilterValues};
  auto ids = client_->ContainersIDs(ctx, opts);
  if (!ids) {
    Log("setContainerCache").WithError(ids.error()).Error("could not list the containers");
    return Fail(ids.error());
  }
  // A container that fails is skipped and the rest go on: it may have vanished since the list was
  // read, and setContainerCache has logged the error.
  for (const std::string& id : *ids) (void)setContainerCache(ctx, id);
  return {};
}

// Used for the first fill and again for every event that matters, so it has to bear repetition.
// The inspection is stored before updateTags, which reads it back from the cache; a failed
// inspection leaves the cache untouched.
Result<> Docker::setContainerCache(const pkg::sync::Context& ctx, const std::string& id) {
  Log("setContainerCache", id).Debug("Setting up cache entries and streams for container");
  if (id == "root") {
    Log("setContainerCache", id).Info("skip setting container cache for root (host)");
    return {};
  }
  auto inspected = client_->Inspect(ctx, id);
  if (!inspected) {
    Log("setContainerCache", id)
        .With("block", std::string("Inspect"))
        .Errorf("cannot inspect container: {}", inspected.error().Text());
    return Fail(inspected.error());
  }
  cache_->SetInspection(id, *inspected);
  if (cfg_.StreamStats) {
    // A container keeps the one stream it has: an event renews its inspection and tags only.
    std::weak_ptr<Docker> weak = weak_from_this();
    pkg::recovery::GoDetached("docker-stream", Log("streamStats", id), [weak, ctx, id] {
      if (auto self = weak.lock()) self->streamStats(ctx, id);
    });
  }
  if (auto tagged = updateTags(id); !tagged) {
    Log("setContainerCache")
        .With("block", std::string("updateTags"))
        .WithError(tagged.error())
        .Error("could not update the container's tags");
    return tagged;
  }
  return {};
}

// Ignored actions leave the cache as it is, "destroy" removes the entry, and everything else
// inspects the container again. That also brings in containers the first list didn't have.
void Docker::processEvent(const pkg::sync::Context& ctx, const pkg::docker::Event& event) {
  static const std::set<std::string, std::less<>> ignored = {
      "top",      "copy",       "commit",      "detach",      "attach",       "export",
      "exec_die", "exec_start", "exec_create", "exec_detach", "health_status"};
  const std::string action = EventAction(event.Status);
  Entry()
      .WithFields({{"block", std::string("EventListener")},
                   {"function", std::string("listenDockerEvents")},
                   {"container_id", event.ID}})
      .Debugf("container was just {}-ed", action);
  if (ignored.contains(action)) return;
  if (action == "destroy") {
    cache_->Delete(event.ID);
    return;
  }
  if (auto r = setContainerCache(ctx, event.ID); !r) {
    Entry()
        .WithFields({{"block", std::string("setContainerCache")},
                     {"function", std::string("listenDockerEvents")}})
        .WithError(r.error())
        .Error("could not set the container up again");
  }
}

Result<> Docker::updateTags(const std::string& id) {
  const pkg::docker::ContainerJSON in = cache_->Inspection(id);
  // Config is optional, and the image name below is read through it.
  if (in.ID.empty() || !in.Config) return Failf("no inspection of container {} is cached", id);
  auto tags = statistics::MakeTable<std::string, std::string>();
  std::string status = in.State.Status.empty() ? "unknown" : in.State.Status;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (*tags)["status"] = status;
  (*tags)["image_name"] = metrics::Sanitize(in.Config->Image);
  (*tags)["full_id"] = in.ID;
  (*tags)["creation_time"] = in.Created;
  (*tags)["docker_id"] = in.ID.substr(0, 12);
  // Replaces the whole table, so no tag of an earlier state survives. docker_id is cut to 12
  // characters; substr keeps a shorter id whole.
  cache_->SetTags(id, tags);
  return {};
}

// The wait gives up producersMu_ while it sleeps, so producers can count themselves out.
void Docker::awaitProducers() {
  std::unique_lock lock(producersMu_);
  producersDone_.wait(lock, [&] { return producers_ == 0; });
}

}  // namespace zelk::plugins::docker::collector
