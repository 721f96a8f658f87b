// The readers of a Mesos agent's endpoints, each one request bounded by its own time-out.
//
//   auto snapshot = agent::GetMetricsSnapshot("127.0.0.1:5051");   // name -> number
//   auto executors = agent::GetMonitoringStatistics("127.0.0.1:5051");
//
// A failure is logged at error level and returned.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/records.h"

namespace zelk::plugins::mesos::agent {

inline constexpr std::chrono::seconds kSnapshotTimeout{5};
inline constexpr std::chrono::seconds kStatisticsTimeout{30};

// /metrics/snapshot.
Result<std::map<std::string, double>> GetMetricsSnapshot(const std::string& host);
// /monitor/statistics: one record per executor, in document order.
Result<std::vector<client::Executor>> GetMonitoringStatistics(const std::string& host);

}  // namespace zelk::plugins::mesos::agent
