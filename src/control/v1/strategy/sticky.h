// The sticky strategy: every task is bound to an instance of its own on its first call and keeps
// it until it leaves; each task has a result cache of its own.
//
// A binding whose instance has left the pool (killed as dead, say) is dropped when the task is
// next routed, and the task is bound afresh to a free instance.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "control/v1/strategy/cache.h"
#include "control/v1/strategy/strategy.h"
#include "pkg/log/log.h"

namespace zelk::control::v1::strategy {

class sticky final : public RoutingAndCaching {
 public:
  explicit sticky(std::chrono::nanoseconds cache_ttl);

  uint64_t AllCacheHits() const override;
  uint64_t AllCacheMisses() const override;
  // 0 and "cache does not exist" for a task without a cache.
  Result<uint64_t> CacheHits(std::string_view ns, std::string_view task_id,
                             const pkg::semverutil::Version& version) const override;
  Result<uint64_t> CacheMisses(std::string_view ns, std::string_view task_id,
                               const pkg::semverutil::Version& version) const override;
  Result<std::chrono::nanoseconds> CacheTTL(std::string_view task_id) const override;
  // Uses the task's own cache, made on first use.
  std::pair<Metrics, Metrics> CheckCache(const Metrics& requested,
                                         std::string_view task_id) override;
  // Selects the task's instance (binding a free one when it had none), then forgets the task's
  // binding and cache.
  Result<std::shared_ptr<AvailablePlugin>> Remove(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  // The task's bound instance, or the first instance of the list bound to no task, which the task
  // is then bound to; "could not select a plugin" when every instance is taken.
  Result<std::shared_ptr<AvailablePlugin>> Select(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  std::string String() const override { return std::string(kStickyWord); }
  void UpdateCache(const Metrics& collected, std::string_view task_id) override;

 private:
  std::shared_ptr<cache> TaskCache(std::string_view task_id);

  mutable std::shared_mutex mu_;  // guards both maps
  std::map<std::string, std::shared_ptr<AvailablePlugin>, std::less<>> plugins_;
  std::map<std::string, std::shared_ptr<cache>, std::less<>> metricCache_;
  pkg::log::Entry logger_;
  const std::chrono::nanoseconds cacheTTL_;
};

std::unique_ptr<sticky> NewSticky(std::chrono::nanoseconds cache_ttl);

}  // namespace zelk::control::v1::strategy
