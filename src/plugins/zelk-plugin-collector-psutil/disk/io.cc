/*
 * Turns the host's I/O counters for each device into metrics named by mount point. The table
 * kIOMetrics drives the metric definitions, both example lists and the values read during a
 * collection, while kAddOrder decides which of its rows a collection adds and in what order. A
 * collection reads the counters, lists partitions for the configured entries, drops the excluded
 * devices and looks up a mount point for each counter's device among those left. Nothing is added
 * to the context until the listings have succeeded in time.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"
#include "plugins/zelk-plugin-collector-psutil/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {

namespace hoststat = pkg::hoststat;

namespace {

constexpr std::string_view kIOPrefix = "|system|io";

struct IOMetric {
  std::string_view suffix;
  std::string_view unit;
  std::string_view description;
  bool listed;  // in the example task; the others are among its optional metrics
  // A pointer to member lets one loop read whichever counter a row stands for, as stat.*m->figure,
  // with no case for each metric.
  uint64_t hoststat::IOCountersStat::*figure;
};

// In the order they are defined.
constexpr IOMetric kIOMetrics[] = {
    {"|bytes|read", "B", "The total number of bytes read", true,
     &hoststat::IOCountersStat::read_bytes},
    {"|bytes|write", "B", "The total number of bytes written", true,
     &hoststat::IOCountersStat::write_bytes},
    {"|ops|read", "", "The total number of read operations", true,
     &hoststat::IOCountersStat::read_count},
    {"|ops|write", "", "The total number of write operations", true,
     &hoststat::IOCountersStat::write_count},
    {"|time|read", "ms", "The total number of milliseconds spent on reading", true,
     &hoststat::IOCountersStat::read_time},
    {"|time|write", "ms", "The total number of milliseconds spent on writing", true,
     &hoststat::IOCountersStat::write_time},
    {"|io_merged|read", "", "The total number of merged reads", false,
     &hoststat::IOCountersStat::merged_read_count},
    {"|io_merged|write", "", "The total number of merged writes", false,
     &hoststat::IOCountersStat::merged_write_count},
    {"|io_time", "ms", "The total number of milliseconds spent on I/O operations", true,
     &hoststat::IOCountersStat::io_time},
    {"|io_weighted_time", "ms", "The weighted time spent on I/O operations", true,
     &hoststat::IOCountersStat::weighted_io},
};

// The order in which one device's metrics are added.
constexpr std::string_view kAddOrder[] = {
    "|bytes|read",      "|bytes|write", "|io_time",   "|io_weighted_time", "|io_merged|read",
    "|io_merged|write", "|ops|read",    "|ops|write", "|time|read",        "|time|write",
};

// Compares whole suffixes. One that is not in the table yields the first row, bytes read, and no
// error, so the strings in kAddOrder must match those in kIOMetrics exactly.
const IOMetric& MetricOf(std::string_view suffix) {
  for (const auto& m : kIOMetrics) {
    if (m.suffix == suffix) return m;
  }
  return kIOMetrics[0];
}

// The metrics in the order one device's are added, looked up once.
const std::array<const IOMetric*, std::size(kAddOrder)>& AddOrder() {
  // The lambda runs on the first call, and just once even if threads race to it. The stored
  // pointers stay valid because kIOMetrics has static storage.
  static const auto kOrder = [] {
    std::array<const IOMetric*, std::size(kAddOrder)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = &MetricOf(kAddOrder[i]);
    return out;
  }();
  return kOrder;
}

// Changes its own copy of the text: "|system|io|[mount_point]|io_time" becomes
// "/system/io/[mount_point]/io_time".
std::string SlashForm(std::string ns) {
  std::replace(ns.begin(), ns.end(), '|', '/');
  return ns;
}

}  // namespace

Result<void> collectDiskIO(std::shared_ptr<const hoststat::Reader> reader,
                           plugin::CollectContext& ctx,
                           const std::vector<std::string>& mount_points,
                           const std::vector<std::string>& exclude_disks,
                           std::chrono::nanoseconds timeout, const std::function<bool()>& in_time,
                           const std::shared_ptr<mountTable>& mounts) {
  // The destructor logs, so every way out of the function is timed, the early returns included.
  struct Timed {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      pkg::log::Entry().Debugf("{} took {}", "diskIOCounters",
                               pkg::duration::Format(std::chrono::steady_clock::now() - start));
    }
  } timed;

  if (!ctx.ShouldProcess(kIOPrefix)) return {};

  // This read has a deadline of its own. The one for the listings starts counting after it
  // returns, so a slow counter read takes nothing from their time.
  auto counters = reader->IOCounters(hoststat::DeadlineAfter(timeout));
  if (!counters) return Unexpected(counters.error());

  // The listings read the kernel's mount table, one per entry, in place.
  const hoststat::Deadline deadline = hoststat::DeadlineAfter(timeout);
  std::vector<std::vector<hoststat::PartitionStat>> found;
  found.reserve(mount_points.size());
  std::optional<Error> failed;
  // Without a table from the caller, this local one still lets all entries of this collection
  // share their listings.
  mountTable own(reader);
  mountTable& table = mounts ? *mounts : own;
  for (const std::string& entry : mount_points) {
    auto listing = selectPartitions(table, entry, mount_points, deadline);
    if (!listing) {
      // The error is kept, not returned at once, because the time check below goes first: a
      // listing that failed after the deadline is reported as a timeout.
      failed = std::move(listing.error());
      break;
    }
    found.push_back(std::move(*listing));
  }
  // A caller's in_time replaces the check against the local deadline; it is not an extra
  // condition.
  if (!(in_time ? in_time() : hoststat::Clock::now() < deadline)) {
    return Fail("Timeout collecting disk paths");
  }
  if (failed) return Unexpected(std::move(*failed));

  // Candidates in the order of the entries, so that a device mounted twice is always reported
  // under the same mount point.
  const DiskPatterns excluded(exclude_disks);
  std::vector<hoststat::PartitionStat> candidates;
  for (auto& list : found) {
    for (auto& partition : list) {
      if (!excluded.Matches(partition.device)) candidates.push_back(std::move(partition));
    }
  }

  initializeDiskIdentifiers();
  DiskIdentityInfoWithCache identity(std::make_unique<DiskIdentityInfo>(reader));
  mountPointCache mount_points_found;
  for (const auto& [name, stat] : *counters) {
    const std::string mountpoint =
        getMountPointForPartition(mount_points_found, candidates, name, identity);
    // A counter whose device has no mount point among the candidates is left out, for instance
    // when its partition was excluded above.
    if (mountpoint.empty()) continue;
    const plugin::Modifier tags = plugin::MetricTag("disk", name);
    // With the mount point "/data" the prefix is "|system|io|[mount_point=/data]".
    metricName metric(fmt::format("{}|[mount_point={}]", kIOPrefix, mountpoint));
    for (const IOMetric* m : AddOrder()) {
      plugin::Modifiers modifiers;
      modifiers.reserve(3);
      modifiers.push_back(tags);
      modifiers.push_back(sumType());
      // The operation and merge counts have no unit and so carry two modifiers; the others carry
      // three.
      if (!m->unit.empty()) modifiers.push_back(unitOf(m->unit));
      // A metric the task's filters leave out is no failure, and a refused one leaves the others.
      (void)ctx.AddMetric(metric.With(m->suffix), stat.*m->figure, std::move(modifiers));
    }
  }
  return {};
}

void ioMetricDefinition(plugin::CollectorDefinition& def) {
  def.DefineGroup(fmt::format("{}|[mount_point]", kIOPrefix), "Mount point name");
  for (const auto& m : kIOMetrics) {
    // The name holds a bare "[mount_point]" where a collected metric has "[mount_point=...]".
    def.DefineMetric(fmt::format("{}|[mount_point]{}", kIOPrefix, m.suffix), m.unit, false,
                     m.description);
  }
}

std::vector<std::string> diskIOExampleMetrics() {
  std::vector<std::string> lines;
  for (const auto& m : kIOMetrics) {
    if (m.listed)
      lines.push_back(SlashForm(fmt::format("{}|[mount_point]{}", kIOPrefix, m.suffix)));
  }
  return lines;
}

// The complement of diskIOExampleMetrics: a row of the table lands in exactly one of the two
// lists, here the two merge counts.
std::vector<std::string> diskIOOptionalExampleMetrics() {
  std::vector<std::string> lines;
  for (const auto& m : kIOMetrics) {
    if (!m.listed) {
      lines.push_back(SlashForm(fmt::format("{}|[mount_point]{}", kIOPrefix, m.suffix)));
    }
  }
  return lines;
}

}  // namespace zelk::plugins::psutil
