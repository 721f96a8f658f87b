// The statistics records of one tracked container: `Statistics`, filled group by group by the
// cgroup, network and file-system readers; `AllStatistics`, the record of the polled sample beside
// one per stream aggregation mode; `AllAPIStatsData`, the Engine API samples they are filled from.
//
//   types::AllStatistics all = types::NewAllStatistics(fs::StdLib::Shared(),
//                                                      mount::MountLib::Shared());
//   all.ApiStats.Memory.FillStats(in, sample);
//
// A record is a value: a copy copies numbers, texts and lists but shares its tables and its
// one-time guard with the original, so one thread at a time fills the copies of one record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/cgroupfs/cgroupfs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/filesystem.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/network/network.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::collector::statistics::types {

// A stream aggregation mode: "avg", "min" or "max".
using CalculationMode = std::string;
inline constexpr std::string_view kAvg = "avg";
inline constexpr std::string_view kMin = "min";
inline constexpr std::string_view kMax = "max";

struct Statistics {
  cgroupfs::CPU CPU;
  cgroupfs::CPUSet CPUSet;
  cgroupfs::BlkIO BlkIO;
  cgroupfs::HugeTLBMap HugeTLB;
  cgroupfs::Memory Memory;
  cgroupfs::PIDs PIDs;
  network::NetworkInterfaces Network;
  network::TCPInterface Connection;
  fs::FilesystemInterfacesMap Filesystem;
};

struct AllStatistics {
  // Filled from the aggregated stream samples, one per mode.
  Table<CalculationMode, Statistics> StreamStats;
  // Filled from the polled sample.
  Statistics ApiStats;
};

struct AllAPIStatsData {
  // The running average, minimum and maximum samples.
  Table<CalculationMode, StatsJSON> StreamStats;
  // The latest polled sample.
  StatsJSON ApiStats;
  // Streamed samples folded in since the last collection.
  uint64_t CountStreamStats = 0;
  // The CPU percent per mode.
  Table<CalculationMode, double> CPUPercentageUsage;
};

// Numbers 0, texts and lists empty, the hugetlb and file-system tables empty, the memory
// statistics table holding each known name at 0; the seams in every reader's part and a
// one-time guard of its own in `Filesystem`.
Statistics NewStatistics(std::shared_ptr<const collector::fs::FileSystem> file_system,
                         std::shared_ptr<const collector::mount::Mount> mount);

// "avg", "min" and "max" records and the polled one: four records sharing no table and no guard.
AllStatistics NewAllStatistics(const std::shared_ptr<const collector::fs::FileSystem>& file_system,
                               const std::shared_ptr<const collector::mount::Mount>& mount);

}  // namespace zelk::plugins::docker::collector::statistics::types
