// Pools: all running instances of one plugin key ("collector/cpu/1.2.0"), the tasks subscribed to
// the plugin, the routing strategy that picks an instance per call and keeps the result cache,
// and the restart count of the plugin's dead instances.
//
//   auto p = NewPool("collector/cpu/1.2.0");          // empty, without strategy
//   (*p)->Subscribe("task-1");
//   if ((*p)->ShouldTakeNewPlugin()) ... start an instance, then (*p)->Insert(instance);
//   (*p)->RLock();                                     // held for the whole call
//   auto ap = (*p)->SelectAP("task-1");
//   ... call the plugin through *ap ...
//   (*p)->RUnlock();
//
// Lock order: a registry's table lock, then a pool's lock, then its strategy's and caches' locks.
// Calls to a plugin hold their pool's read lock, so Insert, Kill and Plugins wait for them. An
// instance leaves the pool under the write lock and is stopped and killed after the lock is
// released, so a slow plugin never holds up the pool's calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/strategy/available_plugin.h"
#include "control/v1/strategy/cache.h"
#include "control/v1/strategy/strategy.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::strategy {

// Process-wide settings read when a pool is made (the instance limit) or an instance enters an
// empty pool (the cache expiration); later changes leave existing pools as they are. Plugin
// control sets them from max_running_plugins (100 until set) and cache_expiration (0 until set).
int MaxPlugins();
void SetMaxPlugins(int max);
std::chrono::nanoseconds GlobalCacheExpiration();
void SetGlobalCacheExpiration(std::chrono::nanoseconds ttl);

// A copy of a pool's instances by id.
struct MapAvailablePlugin {
  std::map<uint32_t, std::shared_ptr<AvailablePlugin>> plugins;

  // The instances, in ascending id order.
  AvailablePlugins Values() const;
};

// What a selection for a call gives: the instance, or a field-carrying error.
using SelectResult = std::expected<std::shared_ptr<AvailablePlugin>, core::serror::ZelkErrorPtr>;

class Pool {
 public:
  virtual ~Pool() = default;

  // Forwarded to the strategy. Without a strategy (no instance ever entered) the sums are 0,
  // the counts fail with "Plugin strategy not set", CheckCache answers nothing and UpdateCache
  // does nothing.
  virtual uint64_t AllCacheHits() const = 0;
  virtual uint64_t AllCacheMisses() const = 0;
  virtual Result<uint64_t> CacheHits(std::string_view ns, std::string_view task_id,
                                     const pkg::semverutil::Version& version) const = 0;
  virtual Result<uint64_t> CacheMisses(std::string_view ns, std::string_view task_id,
                                       const pkg::semverutil::Version& version) const = 0;
  // "plugin pool is empty" without instances, else the strategy's time to live.
  virtual Result<std::chrono::nanoseconds> CacheTTL(std::string_view task_id) const = 0;
  virtual std::pair<Metrics, Metrics> CheckCache(const Metrics& requested,
                                                 std::string_view task_id) = 0;
  // Number of instances.
  virtual int Count() const = 0;
  virtual void IncRestartCount() = 0;
  // Numbers the instance (ids start at 1 and are never reused) and adds it. The first instance
  // of an empty pool sets the pool's limits and a new strategy from its metadata. Fails with
  // "bad plugin type" or "bad strategy".
  virtual Result<> Insert(std::shared_ptr<AvailablePlugin> ap) = 0;
  // Removes the instance with that id and then kills it (its error is dropped). False when no
  // instance has the id (another removal took it first).
  virtual bool Kill(uint32_t id, std::string_view reason) = 0;
  // Stops, kills and removes every instance present when it starts.
  virtual void KillAll(std::string_view reason) = 0;
  virtual MapAvailablePlugin Plugins() = 0;
  virtual void RLock() const = 0;
  virtual void RUnlock() const = 0;
  virtual Result<std::shared_ptr<AvailablePlugin>> Remove(const AvailablePlugins& plugins,
                                                          std::string_view task_id) = 0;
  virtual void ResetRestartCount() = 0;
  virtual int RestartCount() const = 0;
  virtual Result<std::shared_ptr<AvailablePlugin>> Select(const AvailablePlugins& plugins,
                                                          std::string_view task_id) = 0;
  // Picks the instance for a call of the task. The caller holds the read lock.
  virtual SelectResult SelectAP(std::string_view task_id) = 0;
  // Picks the task's instance with the strategy's Remove and takes it out of the pool in one step
  // under the write lock, then stops and kills it.
  virtual void SelectAndKill(std::string_view task_id, std::string_view reason) = 0;
  // SelectAndKill only while the pool holds more instances than subscriptions, checked in the
  // same step: concurrent unsubscriptions never take the same instance, nor leave one behind.
  // True when an instance was taken.
  virtual bool SelectAndKillSurplus(std::string_view task_id, std::string_view reason) = 0;
  // Whether the subscribed tasks need another instance.
  virtual bool ShouldTakeNewPlugin() const = 0;
  // The current strategy; null until the first instance entered.
  virtual std::shared_ptr<RoutingAndCaching> Strategy() const = 0;
  virtual std::string String() const = 0;
  virtual void Subscribe(std::string_view task_id) = 0;
  virtual int SubscriptionCount() const = 0;
  virtual void Unsubscribe(std::string_view task_id) = 0;
  virtual void UpdateCache(const Metrics& collected, std::string_view task_id) = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

class pool final : public Pool {
 public:
  // Prefer NewPool.
  pool(std::string key, pkg::semverutil::Version version);

  uint64_t AllCacheHits() const override;
  uint64_t AllCacheMisses() const override;
  Result<uint64_t> CacheHits(std::string_view ns, std::string_view task_id,
                             const pkg::semverutil::Version& version) const override;
  Result<uint64_t> CacheMisses(std::string_view ns, std::string_view task_id,
                               const pkg::semverutil::Version& version) const override;
  Result<std::chrono::nanoseconds> CacheTTL(std::string_view task_id) const override;
  std::pair<Metrics, Metrics> CheckCache(const Metrics& requested,
                                         std::string_view task_id) override;
  int Count() const override;
  void IncRestartCount() override;
  Result<> Insert(std::shared_ptr<AvailablePlugin> ap) override;
  bool Kill(uint32_t id, std::string_view reason) override;
  void KillAll(std::string_view reason) override;
  MapAvailablePlugin Plugins() override;
  void RLock() const override { mu_.lock_shared(); }
  void RUnlock() const override { mu_.unlock_shared(); }
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  bool TryLock() const { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }
  Result<std::shared_ptr<AvailablePlugin>> Remove(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  void ResetRestartCount() override;
  int RestartCount() const override;
  Result<std::shared_ptr<AvailablePlugin>> Select(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  SelectResult SelectAP(std::string_view task_id) override;
  void SelectAndKill(std::string_view task_id, std::string_view reason) override;
  bool SelectAndKillSurplus(std::string_view task_id, std::string_view reason) override;
  bool ShouldTakeNewPlugin() const override;
  std::shared_ptr<RoutingAndCaching> Strategy() const override { return strategy_.load(); }
  // "[0x...] version: 1.2.0, key: collector/cpu/1.2.0, subs: 1, plugins: 1, max: 100,
  // concurrencyCount: 1, restartCount: 0".
  std::string String() const override;
  void Subscribe(std::string_view task_id) override;
  int SubscriptionCount() const override;
  void Unsubscribe(std::string_view task_id) override;
  void UpdateCache(const Metrics& collected, std::string_view task_id) override;
  pkg::semverutil::Version Version() const override { return version_; }

  const std::string& Key() const { return key_; }
  // The limits, for tests and status pages.
  int Max() const;
  int ConcurrencyCount() const;

 private:
  // Takes limits and a new strategy from the first instance of an empty pool; under the write
  // lock.
  Result<> applyPluginMeta(const AvailablePlugin& ap);
  AvailablePlugins ValuesLocked() const;
  // Under the write lock: picks the task's instance (only when the pool holds more instances
  // than subscriptions, with `surplus_only`) and takes it out; then stops and kills it.
  bool selectAndKill(std::string_view task_id, std::string_view reason, bool surplus_only);

  mutable std::shared_mutex mu_;
  const pkg::semverutil::Version version_;
  const std::string key_;
  std::set<std::string, std::less<>> subs_;
  std::map<uint32_t, std::shared_ptr<AvailablePlugin>> plugins_;
  std::atomic<uint32_t> pidCounter_{0};
  int max_;
  int concurrencyCount_ = 1;
  // Read without the pool's lock by the cache forwarders, which run both inside and outside a
  // caller's read lock; replaced under the write lock.
  std::atomic<std::shared_ptr<RoutingAndCaching>> strategy_;
  int restartCount_ = 0;
  pkg::log::Entry log_;
};

// A pool for `key`, whose last "/" part is read as its version (the reader's error is the
// result), holding `instances` (inserted in order). An instance the pool refuses ("bad plugin
// type", "bad strategy") fails the whole creation, so the refusal is never silent.
Result<std::shared_ptr<pool>> NewPool(std::string_view key, const AvailablePlugins& instances = {});

}  // namespace zelk::control::v1::strategy
