#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"
#include "plugins/zelk-plugin-collector-psutil/disk/internal.h"
#include "plugins/zelk-plugin-collector-psutil/lane/lane.h"
#include "plugins/zelk-plugin-collector-psutil/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {

namespace hoststat = pkg::hoststat;

namespace {

constexpr std::string_view kUsagePrefix = "|system|disk";

// The metrics of one file system, in the order they are defined and added.
enum class UsageFigure {
  kFree,
  kTotal,
  kUsed,
  kPercentFree,
  kPercentUsed,
  kInodeTotal,
  kInodeUsed,
  kInodeFree,
  kInodePercentUsed
};

struct UsageMetric {
  std::string_view suffix;
  std::string_view unit;
  std::string_view description;
  bool listed;  // in the example task
  UsageFigure figure;
};

constexpr UsageMetric kUsageMetrics[] = {
    {"|bytes|free", "B", "The number of free bytes", true, UsageFigure::kFree},
    {"|bytes|total", "B", "Total number of bytes", true, UsageFigure::kTotal},
    {"|bytes|used", "B", "The number of used bytes", true, UsageFigure::kUsed},
    {"|percent|free", "%", "The percentage of free space", true, UsageFigure::kPercentFree},
    {"|percent|used", "%", "The percentage of used space", true, UsageFigure::kPercentUsed},
    {"|inode|total", "", "The total number of file nodes in filesystem", false,
     UsageFigure::kInodeTotal},
    {"|inode|used", "", "The number of used file nodes in filesystem", false,
     UsageFigure::kInodeUsed},
    {"|inode|free", "", "The number of free file nodes in filesystem", false,
     UsageFigure::kInodeFree},
    {"|inode|percent|used", "%", "The percentage of used inodes in filesystem", false,
     UsageFigure::kInodePercentUsed},
};

plugin::MetricValue FigureValue(const hoststat::UsageStat& usage, UsageFigure figure) {
  switch (figure) {
    case UsageFigure::kFree:
      return usage.free;
    case UsageFigure::kTotal:
      return usage.total;
    case UsageFigure::kUsed:
      return usage.used;
    case UsageFigure::kPercentFree:
      return 100 - usage.used_percent;
    case UsageFigure::kPercentUsed:
      return usage.used_percent;
    case UsageFigure::kInodeTotal:
      return usage.inodes_total;
    case UsageFigure::kInodeUsed:
      return usage.inodes_used;
    case UsageFigure::kInodeFree:
      return usage.inodes_free;
    case UsageFigure::kInodePercentUsed:
      return usage.inodes_used_percent;
  }
  return {};
}

// The text a partition is logged as.
std::string PartitionText(const hoststat::PartitionStat& p) {
  pkg::json::Writer w;
  w.BeginObject()
      .Field("device", p.device)
      .Field("mountpoint", p.mountpoint)
      .Field("fstype", p.fstype)
      .Field("opts", p.opts)
      .EndObject();
  return w.text();
}

// Hands the collect context to the family's helper threads while the family runs. Once the
// family closed it, a thread that comes late adds nothing: the context may be gone by then.
class ContextGate {
 public:
  explicit ContextGate(plugin::CollectContext& ctx) : ctx_(&ctx) {}

  // Calls fn(ctx) and returns true, unless the gate is closed. Helper threads pass at once; a
  // close waits for those inside.
  template <typename F>
  bool With(F&& fn) {
    std::shared_lock lock(mu_);
    if (ctx_ == nullptr) return false;
    fn(*ctx_);
    return true;
  }

  void Close() {
    std::unique_lock lock(mu_);
    ctx_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  plugin::CollectContext* ctx_;
};

Result<hoststat::UsageStat> getPSUtilDiskUsage(const hoststat::Reader& reader,
                                               const std::string& mountpoint,
                                               hoststat::Deadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  auto usage = reader.Usage(mountpoint, deadline);
  pkg::log::Entry().Debugf("{} took {}", "getPSUtilDiskUsage",
                           pkg::duration::Format(std::chrono::steady_clock::now() - start));
  if (!usage) {
    pkg::log::Entry()
        .With("path", mountpoint)
        .WithError(usage.error())
        .Error("Error getting disk usage");
  }
  return usage;
}

void addUsageMetrics(plugin::CollectContext& ctx, const hoststat::PartitionStat& partition,
                     const hoststat::UsageStat& usage) {
  // A device text without a partition name (a network share's "host:/export") gets no tag.
  plugin::Modifier tags;
  if (std::string disk = extractOnlyPartitionIdentifier(partition.device); !disk.empty()) {
    tags = plugin::MetricTag("disk", std::move(disk));
  }
  metricName name(fmt::format("{}|[mount_point={}]", kUsagePrefix, partition.mountpoint));
  bool first = true;
  for (const auto& m : kUsageMetrics) {
    plugin::Modifiers modifiers;
    modifiers.reserve(3);
    if (tags) modifiers.push_back(tags);
    modifiers.push_back(gaugeType());
    if (!m.unit.empty()) modifiers.push_back(unitOf(m.unit));
    auto added =
        ctx.AddMetric(name.With(m.suffix), FigureValue(usage, m.figure), std::move(modifiers));
    if (first && !added) {
      pkg::log::Entry().WithError(added.error()).Error("could not add disk metric");
    }
    first = false;
  }
}

}  // namespace

Result<void> collectDiskUsage(std::shared_ptr<const hoststat::Reader> reader,
                              plugin::CollectContext& ctx,
                              const std::vector<std::string>& mount_points,
                              const std::vector<std::string>& exclude_disks,
                              std::chrono::nanoseconds timeout,
                              const std::shared_ptr<mountTable>& mounts) {
  const auto start = std::chrono::steady_clock::now();
  struct Timed {
    std::chrono::steady_clock::time_point start;
    ~Timed() {
      pkg::log::Entry().Debugf("{} took {}", "getDiskUsageMetrics",
                               pkg::duration::Format(std::chrono::steady_clock::now() - start));
    }
  } timed{start};

  if (!ctx.ShouldProcess(kUsagePrefix)) return {};
  if (mount_points.empty()) return {};

  mountTable own(reader);
  auto selected = selectPartitions(mounts ? *mounts : own, mount_points.front(), mount_points,
                                   hoststat::DeadlineAfter(timeout));
  if (!selected) return Unexpected(selected.error());
  const DiskPatterns excluded(exclude_disks);
  std::vector<hoststat::PartitionStat> partitions;
  for (auto& partition : *selected) {
    if (!excluded.Matches(partition.device)) partitions.push_back(std::move(partition));
  }
  if (partitions.empty()) return {};

  auto gate = std::make_shared<ContextGate>(ctx);
  struct CloseOnExit {
    ContextGate& gate;
    ~CloseOnExit() { gate.Close(); }
  } close_on_exit{*gate};

  // The family stops waiting at its own deadline, which comes just before that of the reads: a
  // read the reader abandons reports after the family's deadline, and so as late, however late
  // the family's thread comes to look. The reads run one after the other on the family's lane;
  // one that hangs holds only its own thread, and the others go on on the next one the lane
  // starts.
  const hoststat::Deadline deadline = hoststat::DeadlineAfter(timeout);
  const hoststat::Deadline read_deadline = hoststat::DeadlineAfter(timeout);
  // The reads' reports: false from a read that came too late, true from the last read once all
  // came in time; the family's thread wakes once, not once a read.
  pkg::sync::Channel<bool> done(partitions.size());
  auto finished = std::make_shared<std::atomic<size_t>>(0);
  const size_t count = partitions.size();
  std::vector<workLane::job> reads;
  reads.reserve(partitions.size());
  for (auto& partition : partitions) {
    reads.emplace_back([reader, gate, done, finished, count, deadline, read_deadline,
                        partition = std::move(partition)] {
      auto usage = getPSUtilDiskUsage(*reader, partition.mountpoint, read_deadline);
      if (!usage) {
        pkg::log::Entry()
            .With("path", PartitionText(partition))
            .WithError(usage.error())
            .Warn("unable to get disk usage");
      } else if (!gate->With(
                     [&](plugin::CollectContext& c) { addUsageMetrics(c, partition, *usage); })) {
        pkg::log::Entry()
            .With("path", partition.mountpoint)
            .Debug("Disk usage read after its collection ended");
      }
      if (hoststat::Clock::now() >= deadline) {
        done.TrySend(false);
      } else if (finished->fetch_add(1) + 1 == count) {
        done.TrySend(true);
      }
    });
  }
  auto lane = workLane::Start("disk-usage", std::move(reads), workLane::kStall);

  for (;;) {
    std::optional<bool> all_in_time;
    if (pkg::sync::Select()
            .Recv(done, &all_in_time)
            .Until(std::min(deadline, lane->Watch()))
            .Run() == 0) {
      if (all_in_time == false) return Fail("timeout collecting disk counters");
      return {};
    }
    if (hoststat::Clock::now() >= deadline) return Fail("timeout collecting disk counters");
  }
}

void defineDiskUsageMetrics(plugin::CollectorDefinition& def) {
  def.DefineGroup(fmt::format("{}|[mount_point]", kUsagePrefix), "Mount point name");
  for (const auto& m : kUsageMetrics) {
    def.DefineMetric(fmt::format("{}|[mount_point]{}", kUsagePrefix, m.suffix), m.unit, false,
                     m.description);
  }
}

std::vector<std::string> diskUsageExampleMetrics() {
  std::vector<std::string> lines;
  for (const auto& m : kUsageMetrics) {
    if (!m.listed) continue;
    std::string ns = fmt::format("{}|[mount_point]{}", kUsagePrefix, m.suffix);
    std::replace(ns.begin(), ns.end(), '|', '/');
    lines.push_back(std::move(ns));
  }
  return lines;
}

}  // namespace zelk::plugins::psutil
