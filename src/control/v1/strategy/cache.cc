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
  return now - cell.time < ttl_;
}

CacheValue cache::get(std::string_view ns, const pkg::semverutil::Version& version) {
  std::string key = CacheKey(ns, version);
  const auto now = pkg::chrono::Now();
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
    it = table_.emplace(key, cachecell{.time = pkg::timefmt::kZeroTime}).first;
  }
  cachecell& cell = it->second;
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
  std::string key = CacheKey(ns, version);
  if (std::holds_alternative<std::monostate>(value) ||
      (std::holds_alternative<std::shared_ptr<core::metric::Metric>>(value) &&
       !std::get<std::shared_ptr<core::metric::Metric>>(value))) {
    log_.With("namespace", key).With("_block", "put").Error("unsupported type");
    return;
  }
  const auto now = pkg::chrono::Now();
  std::unique_lock lock(mu_);
  auto [it, made] = table_.try_emplace(std::move(key), cachecell{.time = now});
  cachecell& cell = it->second;
  cell.time = now;
  if (auto* list = std::get_if<Metrics>(&value)) {
    cell.metrics = std::move(*list);
  } else {
    cell.metric = std::move(std::get<std::shared_ptr<core::metric::Metric>>(value));
  }
}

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
  struct listMetricInfo {
    Metrics metrics;
    std::string ns;
    pkg::semverutil::Version version;
  };
  // Keyed like the cells, so metrics of one pattern and version gather in one list.
  std::map<std::string, listMetricInfo> groups;
  for (const auto& mt : collected) {
    core::metric::Namespace ns = mt->Namespace();
    auto [dynamic, positions] = ns.IsDynamic();
    if (!dynamic) {
      put(ns.String(), mt, mt->Version());
      continue;
    }
    for (int p : positions) ns[static_cast<size_t>(p)].Value.assign(1, '*');
    std::string text = ns.String();
    pkg::semverutil::Version version = mt->Version();
    auto [it, made] = groups.try_emplace(CacheKey(text, version));
    if (made) {
      it->second.ns = std::move(text);
      it->second.version = std::move(version);
    }
    it->second.metrics.push_back(mt);
  }
  for (auto& [key, group] : groups) put(group.ns, std::move(group.metrics), group.version);
}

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
