/*
 * Serves each call with the instance whose last hit is oldest and passes the cache work to the one
 * cache member. Task ids are accepted to fit the strategy interface but have no effect here.
 * Select and Remove share one scan over the caller's list and keep no record of the choice.
 */
#include "control/v1/strategy/lru.h"

#include "pkg/chrono/chrono.h"

namespace zelk::control::v1::strategy {

lru::lru(std::chrono::nanoseconds cache_ttl)
    : cache_(cache_ttl), logger_(pkg::log::Entry().With("_module", "control-routing")) {}

std::unique_ptr<lru> NewLRU(std::chrono::nanoseconds cache_ttl) {
  return std::make_unique<lru>(cache_ttl);
}

Result<uint64_t> lru::CacheHits(std::string_view ns, std::string_view,
                                const pkg::semverutil::Version& version) const {
  return cache_.cacheHits(ns, version);
}

Result<uint64_t> lru::CacheMisses(std::string_view ns, std::string_view,
                                  const pkg::semverutil::Version& version) const {
  return cache_.cacheMisses(ns, version);
}

Result<std::chrono::nanoseconds> lru::CacheTTL(std::string_view) const { return cache_.ttl(); }

std::pair<Metrics, Metrics> lru::CheckCache(const Metrics& requested, std::string_view) {
  return cache_.checkCache(requested);
}

void lru::UpdateCache(const Metrics& collected, std::string_view) { cache_.updateCache(collected); }

Result<std::shared_ptr<AvailablePlugin>> lru::Remove(const AvailablePlugins& plugins,
                                                     std::string_view task_id) {
  return Select(plugins, task_id);
}

Result<std::shared_ptr<AvailablePlugin>> lru::Select(const AvailablePlugins& plugins,
                                                     std::string_view) {
  // The start value never decides: while chosen is empty, the first instance is accepted whatever
  // its time. After that only a strictly older hit wins, so times 30, 10, 10 pick the second
  // instance, not the third.
  auto best_time = pkg::chrono::Now();
  std::shared_ptr<AvailablePlugin> chosen;
  for (const auto& ap : plugins) {
    auto last = ap->LastHit();
    if (!chosen || last < best_time) {
      chosen = ap;
      best_time = last;
    }
  }
  if (!chosen) {
    logger_.With("block", "select")
        .With("strategy", kLRUWord)
        .With("error", kCouldNotSelect)
        .Error("error selecting");
    return Fail(std::string(kCouldNotSelect));
  }
  // The level is checked first so that the fields, the instance's String among them, are not built
  // on each call when debug logging is off.
  if (logger_.Enabled(pkg::log::Level::kDebug)) {
    logger_.With("block", "select")
        .With("strategy", kLRUWord)
        .With("pool size", static_cast<int64_t>(plugins.size()))
        .With("index", chosen->String())
        .With("hitcount", chosen->HitCount())
        .Debug("plugin selected");
  }
  return chosen;
}

}  // namespace zelk::control::v1::strategy
