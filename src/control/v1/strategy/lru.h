// The least-recently-used strategy: the instance whose last call lies furthest back serves, and
// the pool's instances share one result cache.
#pragma once

#include <chrono>
#include <memory>

#include "control/v1/strategy/cache.h"
#include "control/v1/strategy/strategy.h"
#include "pkg/log/log.h"

namespace zelk::control::v1::strategy {

class lru final : public RoutingAndCaching {
 public:
  explicit lru(std::chrono::nanoseconds cache_ttl);

  uint64_t AllCacheHits() const override { return cache_.allHits(); }
  uint64_t AllCacheMisses() const override { return cache_.allMisses(); }
  // The task id is ignored: the cache is the pool's.
  Result<uint64_t> CacheHits(std::string_view ns, std::string_view task_id,
                             const pkg::semverutil::Version& version) const override;
  Result<uint64_t> CacheMisses(std::string_view ns, std::string_view task_id,
                               const pkg::semverutil::Version& version) const override;
  Result<std::chrono::nanoseconds> CacheTTL(std::string_view task_id) const override;
  std::pair<Metrics, Metrics> CheckCache(const Metrics& requested,
                                         std::string_view task_id) override;
  // The same choice as Select; nothing is forgotten.
  Result<std::shared_ptr<AvailablePlugin>> Remove(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  // The instance with the oldest LastHit (the first of equals); "could not select a plugin" for
  // an empty list.
  Result<std::shared_ptr<AvailablePlugin>> Select(const AvailablePlugins& plugins,
                                                  std::string_view task_id) override;
  std::string String() const override { return std::string(kLRUWord); }
  void UpdateCache(const Metrics& collected, std::string_view task_id) override;

 private:
  cache cache_;
  pkg::log::Entry logger_;
};

std::unique_ptr<lru> NewLRU(std::chrono::nanoseconds cache_ttl);

}  // namespace zelk::control::v1::strategy
