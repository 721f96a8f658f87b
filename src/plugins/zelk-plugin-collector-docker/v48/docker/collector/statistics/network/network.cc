/*
 * Fills the network part of a container's statistics from two sources. The interface counters are
 * copied from the sample and summed on the way. The socket counts come from text tables: GetStats
 * picks the target and path, TcpStatsFromProc reads through the file system seam, and ScanTcpStats
 * adds each line to the counter its state code selects. Errors gain context on the way up until
 * GetStats logs them and stores zeros.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/network/network.h"

#include <array>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/parse.h"

namespace zelk::plugins::docker::collector::statistics::network {
namespace {

using collector::fs::FileSystem;

// Falls back to the shared standard file system when no seam is set. The result is a plain
// reference that shares no ownership, so the caller's pointer must stay alive while it is used.
const FileSystem& SeamOf(const std::shared_ptr<const FileSystem>& seam) {
  return seam ? *seam : *collector::fs::StdLib::Shared();
}

pkg::log::Entry Logger() {
  return pkg::log::Entry().With("module", "network").With("block", "FillStats");
}

// The kernel's connection states in the order of their codes "01" to "0B".
constexpr std::array<uint64_t TCPStat::*, 11> kStates = {
    &TCPStat::Established, &TCPStat::SynSent,  &TCPStat::SynRecv, &TCPStat::FinWait1,
    &TCPStat::FinWait2,    &TCPStat::TimeWait, &TCPStat::Close,   &TCPStat::CloseWait,
    &TCPStat::LastAck,     &TCPStat::Listen,   &TCPStat::Closing};

// The field of a two-digit upper-case hexadecimal state code, or null.
uint64_t TCPStat::*StateOf(std::string_view code) {
  if (code.size() != 2 || code[0] != '0') return nullptr;
  const char c = code[1];
  // Stays -1 for "00", lower-case letters and anything past B, which the last line turns into
  // null.
  int n = -1;
  if (c >= '1' && c <= '9') n = c - '0';
  if (c == 'A' || c == 'B') n = 10 + (c - 'A');
  // Codes start at 1 and the array at 0: "0A" gives n = 10 and so index 9, Listen.
  return n < 1 ? nullptr : kStates[static_cast<size_t>(n - 1)];
}

// The fourth white-space-separated field of a line, or an empty view when it has fewer.
std::string_view FourthField(std::string_view line) {
  size_t i = 0;
  // Has no end condition of its own: it ends when the line runs out or when field 3, counted from
  // 0, has been cut out. In "0: 0100007F:1F90 00000000:0000 0A" that is "0A".
  for (int field = 0;; ++field) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) return {};
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (field == 3) return line.substr(start, i - start);
  }
}

Result<TCPStat> ScanTcpStats(std::string_view path, const FileSystem& seam) {
  auto text = seam.ReadFile(path);
  if (!text) return Failf("cannot open {}: {}", path, text.error().Text());
  TCPStat counts;
  bool header = true;
  // Carries an error out of the callback, whose bool result can only say whether to go on.
  Result<> ok;
  ForEachLine(*text, [&](std::string_view line) {
    // The first line is dropped unread, so a table with nothing else counts 0 everywhere.
    if (header) {
      header = false;
      return true;
    }
    const std::string_view code = FourthField(line);
    if (code.empty()) {
      ok = Failf("invalid format of TCP stats file {}: {}", path, line);
      return false;
    }
    auto field = StateOf(code);
    if (field == nullptr) {
      ok = Failf("invalid TCP stats line: {}", line);
      return false;
    }
    ++(counts.*field);
    return true;
  });
  // One bad line discards the counts gathered before it; a partial table is never returned.
  if (!ok) return Fail(ok.error());
  return counts;
}

}  // namespace

Result<> NetworkInterfaces::FillStats(const Options&, const StatsJSON& sample) {
  Interfaces.clear();
  // One place more than the sample has interfaces, for the total.
  Interfaces.reserve(sample.networks.size() + 1);
  NetworkInterface total;
  total.Name = "total";
  for (const auto& [name, n] : sample.networks) {
    NetworkInterface i;
    i.Name = name;
    i.RxBytes = n.rx_bytes;
    i.RxPackets = n.rx_packets;
    i.RxErrors = n.rx_errors;
    i.RxDropped = n.rx_dropped;
    i.TxBytes = n.tx_bytes;
    i.TxPackets = n.tx_packets;
    i.TxErrors = n.tx_errors;
    i.TxDropped = n.tx_dropped;
    total.RxBytes += i.RxBytes;
    total.RxPackets += i.RxPackets;
    total.RxErrors += i.RxErrors;
    total.RxDropped += i.RxDropped;
    total.TxBytes += i.TxBytes;
    total.TxPackets += i.TxPackets;
    total.TxErrors += i.TxErrors;
    total.TxDropped += i.TxDropped;
    Interfaces.push_back(std::move(i));
  }
  // Goes in after the loop, so it is the last entry, and the only one, all zeros, for a sample
  // without networks.
  Interfaces.push_back(std::move(total));
  return {};
}

Result<TCPStat> TcpStatsFromProc(std::string_view path, const FileSystem& seam) {
  auto counts = ScanTcpStats(path, seam);
  if (!counts) return Failf("cannot obtain tcp stats: {}", counts.error().Text());
  return counts;
}

Result<> TCPInterface::GetStats(std::string_view file, const Options& in) {
  TCPStat* target = nullptr;
  if (file == "net/tcp") target = &TCP;
  if (file == "net/tcp6") target = &TCP6;
  // Refused before any read, so both stored counts keep their old values.
  if (target == nullptr) {
    Logger().Errorf("Unknown tcp stats file {}", file);
    return Failf("unknown tcp stats file {}", file);
  }
  // With ProcFS "/proc" and PID 4711, "net/tcp" becomes "/proc/4711/net/tcp".
  const std::string path = pkg::paths::Join(in.ProcFS, std::to_string(in.PID), file);
  auto counts = TcpStatsFromProc(path, SeamOf(fileSystem));
  // A table that cannot be read counts 0: the container's process may have ended, or its kernel
  // has no IPv6.
  *target = counts ? *counts : TCPStat{};
  if (!counts) {
    Logger().Errorf("Unable to get network stats, pid {}, stats file {}: {}", in.PID, file,
                    counts.error().Text());
  }
  return {};
}

Result<> TCPInterface::FillStats(const Options& in, const StatsJSON&) {
  // An unreadable table still returns success from GetStats, so a failed net/tcp does not keep
  // net/tcp6 from being read.
  if (auto ok = GetStats("net/tcp", in); !ok) return ok;
  return GetStats("net/tcp6", in);
}

}  // namespace zelk::plugins::docker::collector::statistics::network
