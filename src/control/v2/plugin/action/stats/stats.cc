/*
 * Accumulates run results into per-key statistics and decides which ones an instance or a task
 * keeps. A factory fills a manager with one accumulator per key, picked by plugin type; after
 * that, update tables are spread over the accumulators by key and read back as a table of the same
 * shape. Accumulators have no lock of their own and rely on the manager's: exclusive for setup and
 * updates, shared for reads. Values travel as std::any, so the exact type put in decides whether
 * an accumulator takes it.
 */
#include "control/v2/plugin/action/stats/stats.h"

#include <numeric>
#include <vector>

namespace zelk::control::v2::plugin::action::stats {

using core::plugin::PluginType;
using std::chrono::nanoseconds;

void sumIntStat::Update(const std::any& v) {
  // any_cast matches the exact type, so a plain int 1 adds nothing; callers must pass int64_t{1}.
  if (const auto* i = std::any_cast<int64_t>(&v)) sum_ += *i;
}

namespace {

// a + b, held at the largest or smallest duration where it does not fit.
nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    // A sum can only overflow when both signs agree, so the sign of b alone tells the direction:
    // max + 1 ns gives max, min + (-1 ns) gives min.
    return b.count() > 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(sum);
}

}  // namespace

void sumDurStat::Update(const std::any& v) {
  if (const auto* d = std::any_cast<nanoseconds>(&v)) sum_ = SaturatingAdd(sum_, *d);
}

// Each type needs its own test because any_cast does not convert. int64_t and long long may be
// distinct types of the same width, so both are listed. Integers beyond 2^53 may be rounded.
double ToFloat(const std::any& v) {
  if (const auto* x = std::any_cast<int64_t>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<int32_t>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<long long>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<uint64_t>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<uint32_t>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<unsigned long long>(&v)) return static_cast<double>(*x);
  if (const auto* x = std::any_cast<double>(&v)) return *x;
  if (const auto* x = std::any_cast<float>(&v)) return static_cast<double>(*x);
  return 0.0;
}

std::any avgFloatStat::Get() const {
  return count_ == 0 ? 0.0 : sum_ / static_cast<double>(count_);
}

void avgFloatStat::Update(const std::any& v) {
  sum_ += ToFloat(v);
  // Counted even when the value is no number, which pulls the mean down: 4 followed by a string
  // gives 4 / 2 = 2.0.
  ++count_;
}

std::any movingAvgFloatStat::Get() const {
  if (history_.empty()) return 0.0;
  // The 0.0 start makes the sum a double; an integer 0 would cut off the fraction at every step.
  return std::accumulate(history_.begin(), history_.end(), 0.0) /
         static_cast<double>(history_.size());
}

void movingAvgFloatStat::Update(const std::any& v) {
  // Added first and trimmed after, so with a depth of 10 the eleventh value pushes out the first.
  // A depth of 0 leaves the history empty and Get at 0.0.
  history_.push_back(ToFloat(v));
  while (history_.size() > depth_) history_.pop_front();
}

std::any avgDurStat::Get() const {
  // Integer division: 10 ns over 3 values reads 3 ns. The zero test also guards the division.
  return count_ == 0 ? nanoseconds(0) : nanoseconds(sum_.count() / count_);
}

void avgDurStat::Update(const std::any& v) {
  const auto* d = std::any_cast<nanoseconds>(&v);
  // Returns before the count moves, so a value of another type does not lower the mean.
  if (d == nullptr) return;
  sum_ = SaturatingAdd(sum_, *d);
  ++count_;
}

void maxDurStat::Update(const std::any& v) {
  // max_ starts at zero, so a negative duration is not kept.
  if (const auto* d = std::any_cast<nanoseconds>(&v); d != nullptr && *d >= max_) max_ = *d;
}

Table statisticsManager::GetAll() const {
  std::shared_lock lock(mu_);
  Table out;
  // Reads under a shared hold, so several readers can run at once while an update waits.
  for (const auto& [key, stat] : stats_) out.emplace(key, stat->Get());
  return out;
}

void statisticsManager::Setup(StatKey key, std::unique_ptr<Stat> stat) {
  std::unique_lock lock(mu_);
  // A second setup for the same key replaces the accumulator and drops what it had gathered.
  stats_[key] = std::move(stat);
}

void statisticsManager::UpdateAll(const Table& update) {
  std::unique_lock lock(mu_);
  for (const auto& [key, value] : update) {
    if (auto it = stats_.find(key); it != stats_.end()) it->second->Update(value);
  }
}

namespace {

template <typename S, typename... A>
void SetupAll(StatisticsManager& m, std::initializer_list<StatKey> keys, A... args) {
  // The arguments are passed on as copies for each key; moving them would leave the later keys
  // with emptied values.
  for (StatKey k : keys) m.Setup(k, std::make_unique<S>(args...));
}

}  // namespace

std::shared_ptr<StatisticsManager> NewPluginManager(PluginType type) {
  auto m = std::make_shared<statisticsManager>();
  switch (type) {
    case PluginType::kCollector:
    case PluginType::kPublisher:
      SetupAll<lastAnyStat>(*m, {StatLoadedAt});
      SetupAll<sumIntStat>(*m, {StatLoadedTasks, StatLoadsTotal, StatRequests});
      SetupAll<sumDurStat>(*m, {StatProcessingTimeTotal});
      SetupAll<avgDurStat>(*m, {StatProcessingTimeAverage});
      SetupAll<maxDurStat>(*m, {StatProcessingTimeMaximum});
      break;
    case PluginType::kStreamingCollector:
      SetupAll<lastAnyStat>(*m, {StatLoadedAt});
      SetupAll<sumIntStat>(*m, {StatLoadedTasks, StatLoadsTotal});
      break;
    default:
      // Other types get an empty manager, not a null one, so callers can update and read it
      // without a special case.
      break;
  }
  return m;
}

std::shared_ptr<StatisticsManager> NewTaskManager(PluginType type) {
  auto m = std::make_shared<statisticsManager>();
  switch (type) {
    case PluginType::kCollector:
    case PluginType::kPublisher:
      SetupAll<lastAnyStat>(*m, {StatLoadedAt, StatConfiguration, StatFilters,
                                 StatLastMeasurementTime, StatLastMeasurementDuration,
                                 StatLastMeasurementMetrics, StatLastMeasurementWarnings});
      SetupAll<sumIntStat>(*m, {StatRequests, StatRequestsSucceeded, StatRequestsFailed,
                                StatTotalMetrics, StatTotalWarnings, StatReloads});
      // The rate covers the last ten values, so old failures fade: nine ones and a zero read 0.9,
      // and ten further ones bring it back to 1.0.
      SetupAll<movingAvgFloatStat>(*m, {StatSuccessRate}, size_t{10});
      SetupAll<avgFloatStat>(*m, {StatAvgMetrics, StatAvgWarnings});
      SetupAll<sumDurStat>(*m, {StatProcessingTimeTotal});
      SetupAll<avgDurStat>(*m, {StatProcessingTimeAverage});
      SetupAll<maxDurStat>(*m, {StatProcessingTimeMaximum});
      break;
    case PluginType::kStreamingCollector:
      SetupAll<sumIntStat>(*m, {StatTotalMetrics, StatTotalWarnings, StatLastMeasurementMetrics});
      SetupAll<lastAnyStat>(*m, {StatLastMeasurementDuration});
      break;
    default:
      break;
  }
  return m;
}

}  // namespace zelk::control::v2::plugin::action::stats
