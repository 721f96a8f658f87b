// availablePlugins: the registry of all running instances of plugins of API v1, one pool per
// plugin key, and the routing of a version-1 task's collect, stream, process and publish calls to
// one of them through the pool's result cache and strategy.
//
//   availablePlugins registry;
//   registry.insert(instance);                              // after the runner started it
//   auto got = registry.collectMetrics("collector/cpu/0.0.0", requested, "task-1");
//   monitor.Start(registry_ptr);                            // OnMonitor: health checks
//
// Lock order: the table's lock, then a pool's lock, then the pool's strategy and cache locks. A
// call to a plugin holds its pool's read lock (not the table's) for the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/v1/plugin/client/client.h"
#include "control/v1/strategy/pool.h"
#include "core/ctypes/ctypes.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/monitor/monitor.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::plugin {

using Metrics = client::Metrics;

class availablePlugins final : public pkg::monitor::Monitorable {
 public:
  availablePlugins() = default;

  // Adds a started instance to the pool of its key, making the pool on the first instance.
  // Fails with "bad plugin type", the pool's refusal, or "bad key" (fields "key", "err") when no
  // pool can be made for the key.
  Result<> insert(std::shared_ptr<strategy::AvailablePlugin> ap);

  // The pool of a key. A key whose version is 0.0.0 or below (the marker of "any version" among
  // them) names the newest version of the plugin that has an instance: then no pool and no
  // error when none has one. Errors: "bad key" with "key" (not three parts), with "key" and
  // "err" (a version that does not read, or "not found" for a version without a pool).
  std::pair<std::shared_ptr<strategy::Pool>, core::serror::ZelkErrorPtr> getPool(
      std::string_view key) const;
  // The pool of highest version among the plugin's pools that hold an instance. The caller holds
  // the read lock.
  std::shared_ptr<strategy::Pool> findLatestPool(std::string_view type_word,
                                                 std::string_view name) const;
  // The pool of a key, made empty (without strategy) when there is none.
  Result<std::shared_ptr<strategy::Pool>> getOrCreatePool(std::string_view key);

  // Collects the requested metrics: what the pool's cache holds is answered from it, the rest
  // from an instance the pool's strategy selects, whose results are tagged with
  // "collector_plugin" and cached. Result: the plugin's metrics, then the cached ones.
  // Field-carrying errors come as zelk::Error of kind "serror" with the fields in the text.
  Result<Metrics> collectMetrics(std::string_view key, const Metrics& requested,
                                 std::string_view task_id);
  // Opens the metric stream of a streaming collector. The batches are tagged on the way by a
  // relay thread; closing the returned metrics queue tells the relay to stop. Streamed metrics
  // are not cached.
  Result<client::MetricStream> streamMetrics(std::string_view key, const Metrics& requested,
                                             std::string_view task_id,
                                             std::chrono::nanoseconds max_collect_duration,
                                             int64_t max_metrics_buffer);
  // Publishes through an instance of "publisher/<name>/<version>"; an empty list on success.
  std::vector<Error> publishMetrics(const Metrics& metrics, std::string_view plugin_name,
                                    const core::ctypes::ConfigTable& config,
                                    std::string_view task_id,
                                    const pkg::semverutil::Version& version);
  // Processes through an instance of "processor/<name>/<version>".
  std::pair<Metrics, std::vector<Error>> processMetrics(const Metrics& metrics,
                                                        std::string_view plugin_name,
                                                        const core::ctypes::ConfigTable& config,
                                                        std::string_view task_id,
                                                        const pkg::semverutil::Version& version);

  // Every instance of every pool.
  strategy::AvailablePlugins all() const;
  // Starts a health check of every local instance, each on a thread of its own, and returns.
  void OnMonitor() override;

  // The table's lock, for callers of findLatestPool.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() const { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }

 private:
  strategy::AvailablePlugins allLocked() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<strategy::Pool>, std::less<>> table_;
};

}  // namespace zelk::control::v1::plugin
