/*
 * Keeps one record per container id in a map behind a single mutex and serves each public
 * operation as a short request run under that lock. Reads go through Read, which takes out a
 * reference to one part, and most writes go through Write, which finds or makes the record and
 * swaps one part. SetAllAPIStatsByType and the tag operations have requests of their own, because
 * they change part of a value or hand out a shared table. Destroy empties the map for good: later
 * writes are dropped and reads fall back to freshly built empty values.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/cache/cache.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::plugins::docker::collector::cache {
namespace {

namespace types = statistics::types;
using pkg::log::Entry;

// One container's record. Each part is an immutable value behind its own reference, so a read
// takes the reference under the lock and copies the value outside it, and a write swaps one
// reference: the lock is held for a lookup, never for a copy.
struct cacheData {
  // Not null in a stored record: newCacheData fills it and SetInspection replaces it with a new
  // object. IDs dereferences it without a check and relies on this.
  std::shared_ptr<const pkg::docker::ContainerJSON> Inspection;
  std::shared_ptr<const types::AllStatistics> Stats;
  std::shared_ptr<const types::AllAPIStatsData> AllAPIStats;
  TagData Tags;
};

class containerCache final : public ContainerCache {
 public:
  containerCache(std::shared_ptr<const fs::FileSystem> file_system,
                 std::shared_ptr<const mount::Mount> mount)
      : fileSystem_(std::move(file_system)), mount_(std::move(mount)) {
    Entry().With("function", "run").Debugf("running cache {}", fmt::ptr(this));
  }

  types::AllAPIStatsData AllAPIStats(const std::string& id) override {
    // A null part means the id is unknown or the request failed. The empty value is built for this
    // caller alone and does not make a record.
    auto part = Read(id, &cacheData::AllAPIStats);
    return part ? *part : EmptyAPIStats();
  }

  types::AllStatistics AllStatistics(const std::string& id) override {
    auto part = Read(id, &cacheData::Stats);
    return part ? *part : types::NewAllStatistics(fileSystem_, mount_);
  }

  void Delete(const std::string& id) override {
    Serve([&] {
      // Readers that took a reference to a part before the erase keep it alive until they have
      // copied it.
      if (!destroyed_) cache_.erase(id);
    });
  }

  void Destroy() override {
    Serve([&] {
      if (destroyed_) return;
      // Set once and not reset, so a second Destroy returns above without logging again.
      destroyed_ = true;
      cache_.clear();
      Entry()
          .With("block", "select")
          .With("function", "run")
          .Debugf("destroying cache {}", fmt::ptr(this));
    });
  }

  bool Exists(const std::string& id) override {
    bool found = false;
    Serve([&] { found = cache_.contains(id); });
    return found;
  }

  std::vector<std::string> IDs(bool all) override {
    std::vector<std::string> ids;
    Serve([&] {
      ids.reserve(cache_.size());
      for (const auto& [id, data] : cache_) {
        if (all || data.Inspection->State.Running) ids.push_back(id);
      }
    });
    return ids;
  }

  pkg::docker::ContainerJSON Inspection(const std::string& id) override {
    auto part = Read(id, &cacheData::Inspection);
    return part ? *part : EmptyInspection();
  }

  void SetAllAPIStats(const std::string& id, const types::AllAPIStatsData& data) override {
    // The copy of `data` is made while the argument is evaluated, before Write takes the lock.
    Write(id, &cacheData::AllAPIStats, std::make_shared<const types::AllAPIStatsData>(data));
  }

  void SetAllAPIStatsByType(const std::string& id, const types::CalculationMode& mode,
                            const statistics::StatsJSON& sample) override {
    auto value = std::make_shared<const statistics::StatsJSON>(sample);
    Serve([&] {
      if (destroyed_) return;
      cacheData& data = Record(id);
      // Copies the struct but still shares its tables with the stored value and with earlier
      // readers, so the sample table has to be replaced and not edited.
      auto next = std::make_shared<types::AllAPIStatsData>(*data.AllAPIStats);
      auto table = statistics::MakeTable<types::CalculationMode, statistics::StatsJSON>();
      // A caller may have stored statistics without a sample table; the new table then holds just
      // this mode.
      if (next->StreamStats) *table = *next->StreamStats;
      (*table)[mode] = *value;
      next->StreamStats = std::move(table);
      // Published last, when the new value is complete. If a step above throws, the record keeps
      // the statistics it had.
      data.AllAPIStats = std::move(next);
    });
  }

  void SetAllStatistics(const std::string& id, const types::AllStatistics& stats) override {
    Write(id, &cacheData::Stats, std::make_shared<const types::AllStatistics>(stats));
  }

  void SetInspection(const std::string& id, const pkg::docker::ContainerJSON& inspection) override {
    Write(id, &cacheData::Inspection,
          std::make_shared<const pkg::docker::ContainerJSON>(inspection));
  }

  void SetTags(const std::string& id, const TagData& tags) override {
    Serve([&] {
      if (destroyed_) return;
      // Comes before the null check on purpose: a write without tags still makes the record of a
      // new id.
      cacheData& data = Record(id);
      if (tags) data.Tags = tags;
    });
  }

  TagData Tags(const std::string& id) override {
    TagData tags;
    Serve([&] {
      auto it = cache_.find(id);
      // Hands out the stored table itself, so entries a producer adds to it stay in the cache. For
      // an unknown id the caller gets a new table that belongs to no record, and additions to it
      // are not kept.
      if (it != cache_.end()) tags = it->second.Tags;
    });
    return tags ? tags : statistics::MakeTable<std::string, std::string>();
  }

 private:
  // Runs one request under the lock. A failure is logged and leaves the caller with the empty
  // result; the table keeps what it held.
  template <typename F>
  void Serve(F&& request) {
    // The mutex is not recursive, so a request must not call a public method of this cache: that
    // would lock it again. Private helpers such as Record take no lock and may be used.
    std::lock_guard lock(mu_);
    try {
      request();
    } catch (...) {
      Entry()
          .With("block", "recover")
          .With("function", "Init")
          .Errorf("Recovered from {} in cache {}",
                  pkg::recovery::CrashText(std::current_exception()), fmt::ptr(this));
      Entry().Warn(pkg::recovery::StackTrace());
    }
  }

  template <typename T>
  std::shared_ptr<const T> Read(const std::string& id, std::shared_ptr<const T> cacheData::*part) {
    std::shared_ptr<const T> out;
    Serve([&] {
      auto it = cache_.find(id);
      // Copies the reference and not the value, so a later write or Delete cannot pull the value
      // from under the reader.
      if (it != cache_.end()) out = it->second.*part;
    });
    return out;
  }

  template <typename T>
  void Write(const std::string& id, std::shared_ptr<const T> cacheData::*part,
             std::shared_ptr<const T> value) {
    Serve([&] {
      if (destroyed_) return;
      Record(id).*part = std::move(value);
    });
  }

  // The id's record, made empty when it has none; under the lock.
  cacheData& Record(const std::string& id) {
    // Looked up first so that no empty record is built for an id that has one. The returned
    // reference holds until the id is erased, so use it only within the same request.
    auto it = cache_.find(id);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(id, newCacheData()).first->second;
  }

  // Fills all four parts with new objects: stored parts start out non-null, and two ids do not
  // share a table.
  cacheData newCacheData() const {
    return cacheData{
        .Inspection = std::make_shared<const pkg::docker::ContainerJSON>(EmptyInspection()),
        .Stats = std::make_shared<const types::AllStatistics>(
            types::NewAllStatistics(fileSystem_, mount_)),
        .AllAPIStats = std::make_shared<const types::AllAPIStatsData>(EmptyAPIStats()),
        .Tags = statistics::MakeTable<std::string, std::string>()};
  }

  std::shared_ptr<const fs::FileSystem> fileSystem_;
  std::shared_ptr<const mount::Mount> mount_;
  // Guards `cache_` and `destroyed_`. The two seams above are set in the constructor and not
  // reassigned, so AllStatistics may read them without it.
  std::mutex mu_;
  std::map<std::string, cacheData> cache_;
  bool destroyed_ = false;
};

}  // namespace

pkg::docker::ContainerJSON EmptyInspection() {
  pkg::docker::ContainerJSON c;
  c.Config = pkg::docker::ContainerConfig{};
  c.HostConfig = pkg::docker::ContainerHostConfig{};
  return c;
}

// Makes new tables on each call, so one caller's changes do not reach another. The percent table
// starts without modes: look a mode up before relying on it.
types::AllAPIStatsData EmptyAPIStats() {
  types::AllAPIStatsData d;
  d.StreamStats = statistics::MakeTable<types::CalculationMode, statistics::StatsJSON>();
  for (std::string_view mode : {types::kAvg, types::kMin, types::kMax}) {
    d.StreamStats->emplace(std::string(mode), statistics::StatsJSON{});
  }
  d.CPUPercentageUsage = statistics::MakeTable<types::CalculationMode, double>();
  return d;
}

std::shared_ptr<ContainerCache> New(std::shared_ptr<const fs::FileSystem> file_system,
                                    std::shared_ptr<const mount::Mount> mount) {
  return std::make_shared<containerCache>(std::move(file_system), std::move(mount));
}

}  // namespace zelk::plugins::docker::collector::cache
