/*
 * Binds each task to an instance of its own and keeps a result cache per task, both in maps keyed
 * by task id under one shared lock. Select looks up or makes a binding, and Remove selects in the
 * same way and then drops the task's binding and cache. Cache calls go through TaskCache, which
 * makes a cache on first use, while the hit and miss counters just read what exists. Lookups start
 * under the shared lock; what changes a map takes the exclusive one and looks again.
 */
#include "control/v1/strategy/sticky.h"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>

namespace zelk::control::v1::strategy {

namespace {

constexpr std::string_view kNoCache = "cache does not exist";

// Compares by pointer. The binding map holds shared pointers, so the address of an instance that
// left the pool cannot be taken by a new one while its binding exists.
bool Contains(const AvailablePlugins& plugins, const std::shared_ptr<AvailablePlugin>& ap) {
  return std::find(plugins.begin(), plugins.end(), ap) != plugins.end();
}

}  // namespace

sticky::sticky(std::chrono::nanoseconds cache_ttl)
    : logger_(pkg::log::Entry().With("_module", "control-routing")), cacheTTL_(cache_ttl) {}

std::unique_ptr<sticky> NewSticky(std::chrono::nanoseconds cache_ttl) {
  return std::make_unique<sticky>(cache_ttl);
}

uint64_t sticky::AllCacheHits() const {
  std::shared_lock lock(mu_);
  uint64_t sum = 0;
  // Sums the caches that exist now, so the total drops when a task is removed.
  for (const auto& [task, c] : metricCache_) sum += c->allHits();
  return sum;
}

uint64_t sticky::AllCacheMisses() const {
  std::shared_lock lock(mu_);
  uint64_t sum = 0;
  for (const auto& [task, c] : metricCache_) sum += c->allMisses();
  return sum;
}

Result<uint64_t> sticky::CacheHits(std::string_view ns, std::string_view task_id,
                                   const pkg::semverutil::Version& version) const {
  std::shared_lock lock(mu_);
  auto it = metricCache_.find(task_id);
  if (it == metricCache_.end()) return Fail(std::string(kNoCache));
  return it->second->cacheHits(ns, version);
}

Result<uint64_t> sticky::CacheMisses(std::string_view ns, std::string_view task_id,
                                     const pkg::semverutil::Version& version) const {
  std::shared_lock lock(mu_);
  auto it = metricCache_.find(task_id);
  if (it == metricCache_.end()) return Fail(std::string(kNoCache));
  return it->second->cacheMisses(ns, version);
}

Result<std::chrono::nanoseconds> sticky::CacheTTL(std::string_view) const { return cacheTTL_; }

// Returns a shared pointer so that a cache in use outlives its removal from the map by Remove.
std::shared_ptr<cache> sticky::TaskCache(std::string_view task_id) {
  {
    std::shared_lock lock(mu_);
    if (auto it = metricCache_.find(task_id); it != metricCache_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Two threads may both miss above; the one that inserts the entry fills it before releasing the
  // lock, and the other finds it made.
  auto [it, made] = metricCache_.try_emplace(std::string(task_id));
  if (made) it->second = std::make_shared<cache>(cacheTTL_);
  return it->second;
}

std::pair<Metrics, Metrics> sticky::CheckCache(const Metrics& requested, std::string_view task_id) {
  // The cache is used outside the strategy's lock: it guards itself.
  return TaskCache(task_id)->checkCache(requested);
}

void sticky::UpdateCache(const Metrics& collected, std::string_view task_id) {
  TaskCache(task_id)->updateCache(collected);
}

Result<std::shared_ptr<AvailablePlugin>> sticky::Select(const AvailablePlugins& plugins,
                                                        std::string_view task_id) {
  {
    std::shared_lock lock(mu_);
    auto it = plugins_.find(task_id);
    if (it != plugins_.end() && Contains(plugins, it->second)) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another selection for this task may have bound it meanwhile.
  if (auto it = plugins_.find(task_id); it != plugins_.end()) {
    if (Contains(plugins, it->second)) return it->second;
    // The bound instance has left the pool; the task is bound afresh below.
    plugins_.erase(it);
  }
  size_t bound = 0;
  for (const auto& ap : plugins) {
    // Bindings of other tasks count even if those tasks are idle. A binding to an instance no
    // longer in the list matches nothing here and blocks nothing.
    bool taken = std::any_of(plugins_.begin(), plugins_.end(),
                             [&](const auto& entry) { return entry.second == ap; });
    if (taken) {
      ++bound;
      continue;
    }
    plugins_.emplace(std::string(task_id), ap);
    return ap;
  }
  // Reached when every listed instance is bound, so the free count is 0, as in "0 of 2 plugins are
  // available".
  logger_.With("_block", "findAvailablePlugin")
      .With("strategy", kStickyWord)
      .With("error",
            fmt::format("{} of {} plugins are available", plugins.size() - bound, plugins.size()))
      .Error(kCouldNotSelect);
  return Fail(std::string(kCouldNotSelect));
}

Result<std::shared_ptr<AvailablePlugin>> sticky::Remove(const AvailablePlugins& plugins,
                                                        std::string_view task_id) {
  // Select takes the lock itself, so it has to run before the lock below; a shared_mutex cannot be
  // locked twice by one thread.
  auto ap = Select(plugins, task_id);
  if (!ap) return ap;
  std::unique_lock lock(mu_);
  if (auto it = plugins_.find(task_id); it != plugins_.end()) plugins_.erase(it);
  if (auto it = metricCache_.find(task_id); it != metricCache_.end()) metricCache_.erase(it);
  return ap;
}

}  // namespace zelk::control::v1::strategy
