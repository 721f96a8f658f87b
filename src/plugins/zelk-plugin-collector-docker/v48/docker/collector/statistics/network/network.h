// The network readers of a container's statistics: the traffic counters of each interface, from
// the Engine API sample, and the count of the container's TCP sockets in each state, from the
// socket tables its main process sees (<ProcFS>/<PID>/net/tcp and net/tcp6).
//
//   if (auto ok = record.Connection.FillStats(in, sample); !ok) ...
//
// A missing or malformed socket table is logged and counts 0; it is no error for the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::collector::statistics::network {

struct NetworkInterface {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t RxErrors = 0;
  uint64_t RxDropped = 0;
  uint64_t TxBytes = 0;
  uint64_t TxPackets = 0;
  uint64_t TxErrors = 0;
  uint64_t TxDropped = 0;
};

// The interfaces of the sample in no fixed order, then "total", their sums.
struct NetworkInterfaces {
  std::vector<NetworkInterface> Interfaces;

  // Rebuilds the list; never fails.
  Result<> FillStats(const Options& in, const StatsJSON& sample);
};

struct TCPStat {
  uint64_t Established = 0;
  uint64_t SynSent = 0;
  uint64_t SynRecv = 0;
  uint64_t FinWait1 = 0;
  uint64_t FinWait2 = 0;
  uint64_t TimeWait = 0;
  uint64_t Close = 0;
  uint64_t CloseWait = 0;
  uint64_t LastAck = 0;
  uint64_t Listen = 0;
  uint64_t Closing = 0;

  friend bool operator==(const TCPStat&, const TCPStat&) = default;
};

struct TCPInterface {
  TCPStat TCP;
  TCPStat TCP6;
  std::shared_ptr<const collector::fs::FileSystem> fileSystem;

  // net/tcp into TCP, then net/tcp6 into TCP6.
  Result<> FillStats(const Options& in, const StatsJSON& sample);
  // One table: "net/tcp" or "net/tcp6"; any other name is an error.
  Result<> GetStats(std::string_view file, const Options& in);
};

// The counts of one socket table; all 0 with "cannot obtain tcp stats: ..." on a failure.
Result<TCPStat> TcpStatsFromProc(std::string_view path, const collector::fs::FileSystem& seam);

}  // namespace zelk::plugins::docker::collector::statistics::network
