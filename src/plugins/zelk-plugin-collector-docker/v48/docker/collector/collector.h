// The per-task collector of the Docker sub-collector: `Docker` tracks the containers the task
// selects (its cache follows the Engine's container events), samples their statistics (polled at
// collection time, or streamed and folded into avg, min and max), fills their statistics records
// from the samples and from the host's cgroup, /proc and file-system data, and turns them into
// metrics on every collection.
//
//   auto d = collector::Docker::New(cfg, fs::StdLib::Shared(), mount::MountLib::Shared());
//   if (auto ok = d->Setup(task_ctx.RawContext(), client); !ok) return ok;  // once per object
//   Result<> r = d->Collect(collect_ctx);  // "timed out collecting metrics" past cfg.Timeout
//   d->Stop();                             // at unload: ends streams, events and the cache
//
// Threads: the Engine client's event listener and the cache's owner thread from Setup to Stop;
// with stream_stats one stream and one listener per streamed container; per collection the polled
// samplers and the metric producers, all on parked threads (recovery::GoDetached).
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "pkg/docker/docker.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/client.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/cache/cache.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/config/config.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::docker::collector {

using statistics::Options;
using statistics::StatsJSON;
using statistics::types::Statistics;

// Fills one statistics group of a record from the readers or the Engine's sample.
class CGroups {
 public:
  virtual ~CGroups() = default;
  // Errors: the reader's, "group '<name>' not supported for linux platform".
  virtual Result<> FillStats(std::string_view group, Statistics& stats, const Options& in,
                             const StatsJSON& sample) const = 0;
};

// The readers of this host.
class cgroups final : public CGroups {
 public:
  Result<> FillStats(std::string_view group, Statistics& stats, const Options& in,
                     const StatsJSON& sample) const override;
};

// A statistics group and the cgroup controller whose folder its reader reads.
struct Group {
  std::string_view name;
  std::string_view controller;
};
// The 17 groups every listed container is refreshed with.
const std::vector<Group>& Groups();
// Whether the group reads no cgroup folder (network, TCP and file-system data, the spec).
bool ReadsNoCGroupFolder(std::string_view group);

// The polled CPU percent of an Engine sample: CPUs x (CPU delta / system delta) x 100, 0 unless
// both deltas are positive; CPUs are the online ones, else the per-CPU entries.
double PolledCPUPercent(const StatsJSON& sample);

// The first word of an event's status, without a trailing ":".
std::string EventAction(std::string_view status);

class Docker : public std::enable_shared_from_this<Docker> {
 public:
  static std::shared_ptr<Docker> New(config::CollectorConfig cfg,
                                     std::shared_ptr<const fs::FileSystem> file_system,
                                     std::shared_ptr<const mount::Mount> mount,
                                     std::shared_ptr<const CGroups> groups = nullptr);
  ~Docker();
  Docker(const Docker&) = delete;
  Docker& operator=(const Docker&) = delete;

  // Runs once per object, whatever its outcome: keeps the client, reads the Engine's parameters,
  // makes the cache, follows the container events and fills the cache from the container list.
  // What it started stays until Stop, also when a later step fails.
  Result<> Setup(const pkg::sync::Context& ctx, std::shared_ptr<client::DockerClient> dc);
  // One collection. Error: "timed out collecting metrics" (what was added before stays).
  Result<> Collect(plugin_lib::v2::plugin::CollectContext& ctx);
  // Ends the streams (the sample queue closes once every stream has returned), the event listener
  // and the cache. Safe while a cancelled collection is finishing; later calls do nothing.
  void Stop();

  const config::CollectorConfig& cfg() const { return cfg_; }
  const std::shared_ptr<cache::ContainerCache>& containerCache() const { return cache_; }

  // Statistics sampling.
  void collectStats(const pkg::sync::Context& ctx);
  // Streams the container's statistics until the stream ends; a second stream of a container
  // already streamed returns at once.
  void streamStats(const pkg::sync::Context& ctx, const std::string& id);
  void statsListener();
  // Streams running now.
  int streams() const;

  // Refresh.
  Result<> setupDockerParams(const pkg::sync::Context& ctx);
  std::map<std::string, std::set<std::string>> groupMetricsByContainerID();
  void collect(const pkg::sync::Context& ctx,
               const std::map<std::string, std::set<std::string>>& groups);
  Result<std::string> FindCGroupsPath(const fs::FileSystem& file_system, const Options& in,
                                      std::string_view group, const std::string& id);

  // Tracking.
  Result<> setAllContainersCache(const pkg::sync::Context& ctx);
  Result<> setContainerCache(const pkg::sync::Context& ctx, const std::string& id);
  void processEvent(const pkg::sync::Context& ctx, const pkg::docker::Event& event);
  Result<> updateTags(const std::string& id);

 private:
  Docker(config::CollectorConfig cfg, std::shared_ptr<const fs::FileSystem> file_system,
         std::shared_ptr<const mount::Mount> mount, std::shared_ptr<const CGroups> groups);

  // Keeps the refresh's and the listeners' read-change-write of one container apart.
  std::mutex& containerLock(const std::string& id);
  // Folds one streamed item into the cache; false when the item ends the container's sampling.
  void foldStreamed(const client::StreamStats& item);
  // Waits until the producers of an earlier collection are done with the cache.
  void awaitProducers();

  config::CollectorConfig cfg_;
  std::shared_ptr<client::DockerClient> client_;
  std::shared_ptr<cache::ContainerCache> cache_;
  const std::shared_ptr<const fs::FileSystem> fileSystem_;
  const std::shared_ptr<const mount::Mount> mount_;
  const std::shared_ptr<const CGroups> cgroups_;

  std::shared_mutex cgroupMountsCacheMu_;
  std::map<std::string, std::string, std::less<>> cgroupMountsCache_;

  std::once_flag onlyOnce_;
  // Ends the event listener at Stop.
  pkg::sync::CancelFunc endEvents_;

  pkg::sync::Channel<client::Kill> killStreamStats_;
  pkg::sync::Channel<std::shared_ptr<client::StreamStats>> streamStats_;
  // One token per ended stream: a listener takes it and ends, so listeners match streams.
  pkg::sync::Channel<client::Kill> retire_;

  mutable std::mutex streamsMu_;
  std::condition_variable streamsDone_;
  std::set<std::string> streamed_;
  int running_ = 0;
  bool stopped_ = false;

  std::array<std::mutex, 64> containerLocks_;

  std::mutex producersMu_;
  std::condition_variable producersDone_;
  int producers_ = 0;
};

}  // namespace zelk::plugins::docker::collector
