/*
 * Answers requests from results stored earlier and counts how often that works. checkCache asks
 * get for each requested metric and sets aside those that still need the plugin; updateCache
 * groups what the plugin returned and files it through store, the path put takes as well. They
 * meet in one table under one lock, held exclusively by get and store and shared by the counter
 * readers. It is taken per cell and not per batch, so another thread can see a batch half stored.
 */
#include "control/v1/strategy/cache.h"

#include <fmt/core.h>

#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v1::strategy {

namespace {

constexpr std::string_view kNoEntry = "cache entry does not exist";

}  // namespace

std::string CacheKey(std::string_view ns, const pkg::semverutil::Version& version) {
  return fmt::format("{}:{}", ns, version.String());
}

cache::cache(std::chrono::nanoseconds ttl)
    : ttl_(ttl), log_(pkg::log::Entry().With("_module", "routing-cache")) {}

bool cache::Live(const cachecell& cell, pkg::chrono::TimePoint now) const {
  // A cell made by a miss holds the zero time, which no subtraction may reach.
  if (cell.time == pkg::timefmt::kZeroTime) return false;
  // The bound is exclusive: with a time to live of 1 s, a cell filled at 10.0 s answers at 10.9 s
  // and no longer at 11.0 s.
  return now - cell.time < ttl_;
}

CacheValue cache::get(std::string_view ns, const pkg::semverutil::Version& version) {
  std::string key = CacheKey(ns, version);
  const auto now = pkg::chrono::Now();
  // Exclusive even for a lookup, because a hit and a miss both change the cell's counters and a
  // miss may add a cell.
  std::unique_lock lock(mu_);
  auto it = table_.find(key);
  if (it != table_.end() && Live(it->second, now)) {
    cachecell& cell = it->second;
    ++cell.hits;
    if (log_.Enabled(pkg::log::Level::kDebug)) {
      log_.With("namespace", key)
          .With("hits", cell.hits)
          .With("misses", cell.misses)
          .Debugf("cache hit [{}]", key);
    }
    if (cell.metric) return cell.metric;
    return cell.metrics;
  }
  if (it == table_.end()) {
    // The zero time keeps the new cell from counting as live until store fills it. The key is
    // copied and not moved because the log line below still uses it.
    it = table_.emplace(key, cachecell{.time = pkg::timefmt::kZeroTime}).first;
  }
  cachecell& cell = it->second;
  // Reached for expired cells too. Their old content stays in place, unused, until the next store.
  ++cell.misses;
  if (log_.Enabled(pkg::log::Level::kDebug)) {
    log_.With("namespace", key)
        .With("hits", cell.hits)
        .With("misses", cell.misses)
        .Debugf("cache miss [{}]", key);
  }
  return std::monostate{};
}

void cache::put(std::string_view ns, CacheValue value, const pkg::semverutil::Version& version) {
  store(CacheKey(ns, version), std::move(value));
}

void cache::store(std::string key, CacheValue value) {
  if (std::holds_alternative<std::monostate>(value) ||
      (std::holds_alternative<std::shared_ptr<core::metric::Metric>>(value) &&
       !std::get<std::shared_ptr<core::metric::Metric>>(value))) {
    log_.With("namespace", key).With("_block", "put").Error("unsupported type");
    return;
  }
  const auto now = pkg::chrono::Now();
  std::unique_lock lock(mu_);
  // An existing cell is kept as it is, so its counters survive a refill: a key with 3 hits still
  // has 3 after new results arrive.
  auto [it, made] = table_.try_emplace(std::move(key), cachecell{.time = now});
  cachecell& cell = it->second;
  cell.time = now;
  if (auto* list = std::get_if<Metrics>(&value)) {
    cell.metrics = std::move(*list);
  } else {
    cell.metric = std::move(std::get<std::shared_ptr<core::metric::Metric>>(value));
  }
}

// The answer can be longer than the request: one requested pattern whose list holds three metrics
// adds all three.
std::pair<Metrics, Metrics> cache::checkCache(const Metrics& requested) {
  Metrics unanswered;
  Metrics answered;
  for (const auto& mt : requested) {
    CacheValue got = get(mt->Namespace().String(), mt->Version());
    if (auto* list = std::get_if<Metrics>(&got)) {
      answered.insert(answered.end(), list->begin(), list->end());
    } else if (auto* one = std::get_if<std::shared_ptr<core::metric::Metric>>(&got)) {
      answered.push_back(std::move(*one));
    } else {
      unanswered.push_back(mt);
    }
  }
  return {std::move(unanswered), std::move(answered)};
}

void cache::updateCache(const Metrics& collected) {
  // Keyed like the cells. A metric without dynamic elements replaces the one before it under the
  // same key, so only the last of each key is stored; metrics of one pattern and version gather in
  // one list. The lists are stored after the single metrics, whose key they win on a clash.
  std::map<std::string, std::shared_ptr<core::metric::Metric>> singles;
  std::map<std::string, Metrics> groups;
  // A batch mostly repeats one namespace: its key is made once for a run of equal ones.
  core::metric::Namespace last_ns;
  pkg::semverutil::Version last_version;
  // Both pointers refer to values inside the maps. std::map never moves its nodes, so they stay
  // valid while further keys are added.
  std::shared_ptr<core::metric::Metric>* last_single = nullptr;
  Metrics* last_group = nullptr;
  for (const auto& mt : collected) {
    core::metric::Namespace ns = mt->Namespace();
    pkg::semverutil::Version version = mt->Version();
    // Build metadata is compared separately because semver precedence leaves it out; without this,
    // a run could mix versions that differ only in their build.
    if ((last_single != nullptr || last_group != nullptr) && ns == last_ns &&
        pkg::semverutil::Compare(version, last_version) == 0 &&
        version.build == last_version.build) {
      if (last_single != nullptr) {
        *last_single = mt;
      } else {
        last_group->push_back(mt);
      }
      continue;
    }
    // Remembered before the wildcards go in, because the next metric is compared by its concrete
    // elements.
    last_ns = ns;
    auto [dynamic, positions] = ns.IsDynamic();
    if (!dynamic) {
      last_single = &(singles[CacheKey(ns.String(), version)] = mt);
      last_group = nullptr;
    } else {
      for (int p : positions) ns[static_cast<size_t>(p)].Value.assign(1, '*');
      last_group = &groups[CacheKey(ns.String(), version)];
      last_group->push_back(mt);
      last_single = nullptr;
    }
    last_version = std::move(version);
  }
  for (auto& [key, mt] : singles) store(key, std::move(mt));
  for (auto& [key, list] : groups) store(key, std::move(list));
}

// Reading a counter neither makes a cell nor counts as a miss, unlike get.
Result<uint64_t> cache::cacheHits(std::string_view ns,
                                  const pkg::semverutil::Version& version) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(CacheKey(ns, version));
  if (it == table_.end()) return Fail(std::string(kNoEntry));
  return it->second.hits;
}

Result<uint64_t> cache::cacheMisses(std::string_view ns,
                                    const pkg::semverutil::Version& version) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(CacheKey(ns, version));
  if (it == table_.end()) return Fail(std::string(kNoEntry));
  return it->second.misses;
}

// Expired cells are included, so the sum covers the whole life of the cache. An empty table gives
// 0.
uint64_t cache::allHits() const {
  std::shared_lock lock(mu_);
  uint64_t sum = 0;
  for (const auto& [key, cell] : table_) sum += cell.hits;
  return sum;
}

uint64_t cache::allMisses() const {
  std::shared_lock lock(mu_);
  uint64_t sum = 0;
  for (const auto& [key, cell] : table_) sum += cell.misses;
  return sum;
}

}  // namespace zelk::control::v1::strategy
