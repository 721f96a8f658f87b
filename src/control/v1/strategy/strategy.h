// RoutingAndCaching: how a pool picks the instance that serves a call and where it keeps the
// results of its collects. Two strategies exist, chosen by the plugin's metadata:
//   lru (least-recently-used): one cache for the pool; any instance serves any task, the one
//     idle longest first.
//   sticky: each task bound to an instance of its own, with a cache per task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/strategy/available_plugin.h"
#include "control/v1/strategy/cache.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::strategy {

using AvailablePlugins = std::vector<std::shared_ptr<AvailablePlugin>>;

// The words of the two strategies.
inline constexpr std::string_view kLRUWord = "least-recently-used";
inline constexpr std::string_view kStickyWord = "sticky";
// What a selection that finds no instance fails with.
inline constexpr std::string_view kCouldNotSelect = "could not select a plugin";

class RoutingAndCaching {
 public:
  virtual ~RoutingAndCaching() = default;

  virtual uint64_t AllCacheHits() const = 0;
  virtual uint64_t AllCacheMisses() const = 0;
  virtual Result<uint64_t> CacheHits(std::string_view ns, std::string_view task_id,
                                     const pkg::semverutil::Version& version) const = 0;
  virtual Result<uint64_t> CacheMisses(std::string_view ns, std::string_view task_id,
                                       const pkg::semverutil::Version& version) const = 0;
  virtual Result<std::chrono::nanoseconds> CacheTTL(std::string_view task_id) const = 0;
  // (metrics the plugin must be asked for, metrics answered from the cache).
  virtual std::pair<Metrics, Metrics> CheckCache(const Metrics& requested,
                                                 std::string_view task_id) = 0;
  // Picks the instance to take away for a task that leaves, and forgets what the strategy kept
  // for that task.
  virtual Result<std::shared_ptr<AvailablePlugin>> Remove(const AvailablePlugins& plugins,
                                                          std::string_view task_id) = 0;
  // Picks the instance that serves the task's next call.
  virtual Result<std::shared_ptr<AvailablePlugin>> Select(const AvailablePlugins& plugins,
                                                          std::string_view task_id) = 0;
  virtual std::string String() const = 0;
  virtual void UpdateCache(const Metrics& collected, std::string_view task_id) = 0;
};

}  // namespace zelk::control::v1::strategy
