// Statistics of plugin instances and of the tasks attached to them. After every action run the
// registry asks the action for an update table (statistic key to value) and applies it to the
// instance's manager and, for a task's action, to that task's manager; each manager keeps only the
// statistics of its table, so one update counts differently on each.
//
//   auto task = NewTaskManager(PluginType::kCollector);
//   task->UpdateAll({{StatRequests, int64_t{1}}, {StatSuccessRate, int64_t{1}}});
//   std::any rate = task->GetAll()[StatSuccessRate];   // double 1.0
//
// A manager is shared by the action threads of its queue and by readers: a whole update table is
// applied under one exclusive hold, so a reader sees all of one run's update or none of it.
// Values are int64_t, std::chrono::nanoseconds, pkg::timefmt::TimePoint, nlohmann::json (the
// configuration) or std::vector<std::string> (the filters): the types core::ToTaskInfo reads.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/plugin/types.h"

namespace zelk::control::v2::plugin::action::stats {

using StatKey = int64_t;

inline constexpr StatKey StatLoadedAt = 1;
inline constexpr StatKey StatLoadedTasks = 2;
inline constexpr StatKey StatLoadsTotal = 3;
inline constexpr StatKey StatRequests = 4;
inline constexpr StatKey StatRequestsSucceeded = 5;
inline constexpr StatKey StatRequestsFailed = 6;
inline constexpr StatKey StatSuccessRate = 7;
inline constexpr StatKey StatProcessingTimeTotal = 8;
inline constexpr StatKey StatProcessingTimeAverage = 9;
inline constexpr StatKey StatProcessingTimeMaximum = 10;
inline constexpr StatKey StatConfiguration = 11;
inline constexpr StatKey StatFilters = 12;
inline constexpr StatKey StatTotalMetrics = 13;
inline constexpr StatKey StatTotalWarnings = 14;
inline constexpr StatKey StatAvgMetrics = 15;
inline constexpr StatKey StatAvgWarnings = 16;
inline constexpr StatKey StatReloads = 17;
inline constexpr StatKey StatLastMeasurementTime = 18;
inline constexpr StatKey StatLastMeasurementDuration = 19;
inline constexpr StatKey StatLastMeasurementMetrics = 20;
inline constexpr StatKey StatLastMeasurementWarnings = 21;

// An update table, or what GetAll reads.
using Table = std::map<StatKey, std::any>;

class Stat {
 public:
  virtual ~Stat() = default;
  virtual std::any Get() const = 0;
  virtual void Update(const std::any& v) = 0;
};

// A sum of integers; values of another type add nothing.
class sumIntStat final : public Stat {
 public:
  std::any Get() const override { return sum_; }
  void Update(const std::any& v) override;

 private:
  int64_t sum_ = 0;
};

// A sum of durations; values of another type add nothing.
class sumDurStat final : public Stat {
 public:
  std::any Get() const override { return sum_; }
  void Update(const std::any& v) override;

 private:
  std::chrono::nanoseconds sum_{0};
};

// The mean of every value as a double (0.0 before any); a value that is not a number counts 0.0.
class avgFloatStat final : public Stat {
 public:
  std::any Get() const override;
  void Update(const std::any& v) override;

 private:
  double sum_ = 0;
  int64_t count_ = 0;
};

// The mean of the last `depth` values as a double; 0.0 while empty.
class movingAvgFloatStat final : public Stat {
 public:
  explicit movingAvgFloatStat(size_t depth) : depth_(depth) {}
  std::any Get() const override;
  void Update(const std::any& v) override;

 private:
  size_t depth_;
  std::deque<double> history_;
};

// The mean duration in whole nanoseconds, truncated; 0 before any. Values of another type are
// ignored.
class avgDurStat final : public Stat {
 public:
  std::any Get() const override;
  void Update(const std::any& v) override;

 private:
  std::chrono::nanoseconds sum_{0};
  int64_t count_ = 0;
};

// The longest duration (0 before any).
class maxDurStat final : public Stat {
 public:
  std::any Get() const override { return max_; }
  void Update(const std::any& v) override;

 private:
  std::chrono::nanoseconds max_{0};
};

// The last value; empty before the first update.
class lastAnyStat final : public Stat {
 public:
  std::any Get() const override { return last_; }
  void Update(const std::any& v) override { last_ = v; }

 private:
  std::any last_;
};

// The numeric value of `v` as a double (signed and unsigned integers of 32 and 64 bits, floats of
// 32 and 64 bits); anything else reads 0.0.
double ToFloat(const std::any& v);

class StatisticsManager {
 public:
  virtual ~StatisticsManager() = default;
  virtual Table GetAll() const = 0;
  virtual void Setup(StatKey key, std::unique_ptr<Stat> stat) = 0;
  virtual void UpdateAll(const Table& update) = 0;
};

class statisticsManager final : public StatisticsManager {
 public:
  Table GetAll() const override;
  void Setup(StatKey key, std::unique_ptr<Stat> stat) override;
  // Entries for keys the manager does not keep are ignored.
  void UpdateAll(const Table& update) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<StatKey, std::unique_ptr<Stat>> stats_;
};

// The manager of an instance: load and request counters and processing times for collectors and
// publishers, load counters for streaming collectors, nothing for other types.
std::shared_ptr<StatisticsManager> NewPluginManager(core::plugin::PluginType type);
// The manager of a task on an instance: the full request table for collectors and publishers,
// the stream counters for streaming collectors, nothing for other types.
std::shared_ptr<StatisticsManager> NewTaskManager(core::plugin::PluginType type);

}  // namespace zelk::control::v2::plugin::action::stats
