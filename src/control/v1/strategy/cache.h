// The collection result cache of a plugin: what a collector returned, kept for a time to live so
// that the next collect of the same metrics within that time is answered without calling the
// plugin.
//
//   cache c(std::chrono::seconds(1));
//   c.updateCache(collected);                       // after a call to the plugin
//   auto [ask_plugin, answered] = c.checkCache(requested);
//
// Results are kept per key "<namespace text>:<version>". A metric whose namespace has dynamic
// elements is stored in a list under the namespace with "*" at those positions, so one collect of
// /a/*/x answers later requests for /a/*/x. Cells are never evicted: one per distinct key.
// "Now" is the daemon clock (pkg/chrono); a cell is live while less than the time to live has
// passed since it was filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/metric/metric.h"
#include "pkg/chrono/chrono.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::strategy {

using Metrics = std::vector<std::shared_ptr<core::metric::Metric>>;

// What a cell answers: nothing, one metric (a namespace without dynamic elements) or a list (one
// wildcard pattern).
using CacheValue = std::variant<std::monostate, std::shared_ptr<core::metric::Metric>, Metrics>;

// The key of a namespace text and version: "/demo/cpu/*/load:1.0.0".
std::string CacheKey(std::string_view ns, const pkg::semverutil::Version& version);

class cache {
 public:
  explicit cache(std::chrono::nanoseconds ttl);

  std::chrono::nanoseconds ttl() const { return ttl_; }

  // The live result under the key (counted as a hit), or nothing (counted as a miss; the first
  // miss of a key makes its cell).
  CacheValue get(std::string_view ns, const pkg::semverutil::Version& version);
  // Stores one metric or a list under the key and makes it live again. Nothing else can be
  // stored: an empty value is logged and dropped.
  void put(std::string_view ns, CacheValue value, const pkg::semverutil::Version& version);

  // Splits requested metrics into (those the cache cannot answer, what it answers), both in the
  // order they were found.
  std::pair<Metrics, Metrics> checkCache(const Metrics& requested);
  // Stores metrics a plugin returned: a metric alone under its own key, metrics with dynamic
  // elements as one list per wildcard pattern, replacing what the pattern held.
  void updateCache(const Metrics& collected);

  // Hits (misses) of one key; 0 and "cache entry does not exist" when the key has no cell.
  Result<uint64_t> cacheHits(std::string_view ns, const pkg::semverutil::Version& version) const;
  Result<uint64_t> cacheMisses(std::string_view ns, const pkg::semverutil::Version& version) const;
  // Sums over every cell.
  uint64_t allHits() const;
  uint64_t allMisses() const;

 private:
  struct cachecell {
    pkg::chrono::TimePoint time;  // kZeroTime for a cell made by a miss
    std::shared_ptr<core::metric::Metric> metric{};
    Metrics metrics{};
    uint64_t hits = 0;
    uint64_t misses = 0;
  };

  bool Live(const cachecell& cell, pkg::chrono::TimePoint now) const;
  // put under a key already made.
  void store(std::string key, CacheValue value);

  mutable std::shared_mutex mu_;
  std::map<std::string, cachecell, std::less<>> table_;
  const std::chrono::nanoseconds ttl_;
  pkg::log::Entry log_;
};

}  // namespace zelk::control::v1::strategy
