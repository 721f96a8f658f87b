#include "plugins/zelk-plugin-collector-psutil/psutil.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/hoststat/linux.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-psutil/config.h"
#include "plugins/zelk-plugin-collector-psutil/cpu.h"
#include "plugins/zelk-plugin-collector-psutil/disk/disk.h"
#include "plugins/zelk-plugin-collector-psutil/disk_seam.h"
#include "plugins/zelk-plugin-collector-psutil/family.h"
#include "plugins/zelk-plugin-collector-psutil/lane/lane.h"
#include "plugins/zelk-plugin-collector-psutil/memory.h"
#include "plugins/zelk-plugin-collector-psutil/network.h"
#include "zelk-plugin-lib/v2/plugin/guarded_context.h"

namespace zelk::plugins::psutil {
namespace {

// The task context's entry of the parsed configuration (it holds the whole record).
constexpr char kConfigKey[] = "mount_points";
// The task context's entry of the task's own CPU readings.
constexpr char kCPUKey[] = "cpu_samples";

// Every family is given the same time-out as the collection. The collection waits a little
// longer, so that a family that runs out of time reports its own time-out (and the others their
// metrics) before the collection gives up on the stragglers as a whole.
constexpr std::chrono::milliseconds kFamilyReportGrace{500};

struct family {
  const char* name;
  // The family's own time-out error, which the collection gives it when the family is still
  // reading at its deadline; null for one without a timer of its own (swap, disk usage).
  const char* timeout_error;
  std::function<Result<void>(familyTimer&)> run;
};

std::vector<family> familiesOf(const sources& src,
                               const std::shared_ptr<plugin::CollectContext>& ctx,
                               const psutilConfig& cfg) {
  auto counter = [&](const char* name, const char* timeout_error, counterCollectFunc f) {
    return family{name, timeout_error, [src, ctx, f](familyTimer& t) { return f(src, ctx, t); }};
  };
  std::vector<family> out = {
      counter("nvsystem-load", "Timeout collecting load data", loadAvg),
      counter("nvsystem-cpu", "timeout getting cpu times", cpuTimes),
      counter("nvsystem-mem", "Timeout collecting virtual memory stats", virtualMemory),
      counter("nvsystem-swap", nullptr, swapMemory),
      counter("nvsystem-net", "Timeout gathering Network IO stats", netIOCounters),
  };
  // Disk usage, whose statvfs calls may wait on a slow mount, comes last, so that no family has
  // to wait behind it.
  std::vector<diskFamily> disks = diskFamilies();
  std::reverse(disks.begin(), disks.end());
  for (diskFamily& d : disks) {
    out.push_back(
        family{d.name, d.timeout_error, [src, ctx, cfg, run = std::move(d.run)](familyTimer& t) {
                 return run(src, ctx, cfg.MountPoints, cfg.ExcludeDisks, cfg.Timeout, t);
               }});
  }
  return out;
}

// What a family reports to the collection.
struct familyReport {
  size_t index = 0;
  Result<void> result;
};

// The families' time-out plus the grace, from `start`; saturating at the largest deadline.
hoststat::Deadline collectionDeadline(Clock::time_point start, Duration timeout) {
  const std::chrono::nanoseconds t = std::max(timeout.chrono(), std::chrono::nanoseconds(0));
  const std::chrono::nanoseconds grace = kFamilyReportGrace;
  if (t > Clock::time_point::max() - start - grace) return Clock::time_point::max();
  return start + t + grace;
}

void appendList(std::string& out, const std::vector<std::string>& metrics, std::string_view lead) {
  for (const std::string& m : metrics) fmt::format_to(std::back_inserter(out), "{}{}\n", lead, m);
}

}  // namespace

Psutil::Psutil() : Psutil(hostReader()) {}

Psutil::Psutil(std::shared_ptr<const pkg::hoststat::Reader> reader) : reader_(std::move(reader)) {}

Result<void> Psutil::PluginDefinition(plugin::CollectorDefinition& def) {
  loadMetricDefinition(def);
  cpuMetricDefinition(def);
  memMetricDefinition(def);
  swapMetricDefinition(def);
  netIOMetricDefinition(def);
  diskMetricDefinition(def);
  (void)def.DefineExampleConfig(exampleConfig());
  return {};
}

Result<void> Psutil::Load(plugin::Context& ctx) {
  auto cfg = parseConfig(ctx.RawConfig());
  if (!cfg) return Unexpected(cfg.error());
  auto cpu = std::make_shared<CPUSampleStore>();
  cpu->Prime(*reader_, hoststat::DeadlineAfter(cfg->Timeout.chrono()));
  ctx.Store(kConfigKey, std::move(*cfg));
  ctx.Store(kCPUKey, std::move(cpu));
  return {};
}

Result<void> Psutil::Unload(plugin::Context&) { return {}; }

Result<void> Psutil::Collect(plugin::CollectContext& ctx) {
  tookLog took("CollectMetrics");
  psutilConfig cfg;
  if (auto r = ctx.LoadTo(kConfigKey, &cfg); !r) {
    return Unexpected(Wrapf(r.error(), "task not configured, {}"));
  }
  std::shared_ptr<CPUSampleStore> cpu;
  if (auto r = ctx.LoadTo(kCPUKey, &cpu); !r) {
    return Unexpected(Wrapf(r.error(), "task not configured, {}"));
  }
  // One instant of the host for the whole collection: the families that read the same kernel
  // file share one read of it.
  const std::shared_ptr<const hoststat::Reader> instant = hoststat::InstantOf(reader_);
  const sources src{instant, cpu, std::make_shared<mountTable>(instant)};
  const Clock::time_point start = Clock::now();
  const hoststat::Deadline family_deadline = hoststat::DeadlineAfter(cfg.Timeout.chrono());
  const hoststat::Deadline deadline = collectionDeadline(start, cfg.Timeout);
  const pkg::sync::Signal done = ctx.Done();
  auto guard = std::make_shared<plugin::GuardedCollectContext>(ctx);
  std::vector<family> families = familiesOf(src, guard, cfg);
  std::vector<std::shared_ptr<familyTimer>> timers;
  pkg::sync::Channel<familyReport> reports(families.size());
  std::vector<workLane::job> jobs;
  for (size_t i = 0; i < families.size(); ++i) {
    auto timer = std::make_shared<familyTimer>(family_deadline);
    timers.push_back(timer);
    jobs.emplace_back([i, timer, run = std::move(families[i].run), reports] {
      try {
        reports.Send(familyReport{.index = i, .result = run(*timer)});
      } catch (...) {
        // The guard logs the crash; the collection hears of it as this family's error.
        reports.Send(familyReport{
            .index = i, .result = Fail(pkg::recovery::CrashText(std::current_exception()))});
        throw;
      }
    });
  }
  // The families run one after the other on one thread: the run queue, read first, counts only
  // that one of the collection's. A family stuck in a read lets the others go on on a thread
  // of their own (the lane's), and is ended here at its deadline.
  auto lane = workLane::Start("nvsystem", std::move(jobs), workLane::kStall);
  auto failed = [](const Result<void>& r) {
    if (!r) logger().WithError(r.error()).Error("Could not collect metrics");
  };
  std::vector<bool> reported(families.size(), false);
  size_t pending = families.size();
  bool expired = false;
  while (pending > 0) {
    Clock::time_point wake = std::min(deadline, lane->Watch());
    if (!expired) wake = std::min(wake, family_deadline);
    std::optional<familyReport> report;
    switch (pkg::sync::Select().Closed(done).Until(wake).Recv(reports, &report).Run()) {
      case 0:
        guard->Close();
        logger().Warn("Collect cancelled");
        return {};
      case 1: {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
          guard->Close();
          logger().Error("Timeout collecting metrics");
          return {};
        }
        if (expired || now < family_deadline) break;
        expired = true;
        for (size_t i = 0; i < families.size(); ++i) {
          if (reported[i] || families[i].timeout_error == nullptr || !timers[i]->Expire()) continue;
          reported[i] = true;
          --pending;
          failed(Fail(families[i].timeout_error));
        }
        break;
      }
      default:
        if (reported[report->index]) break;
        reported[report->index] = true;
        --pending;
        failed(report->result);
    }
  }
  guard->Close();
  return {};
}

std::string exampleConfig() {
  std::string out =
      "---\n"
      "version: 2\n"
      "schedule:\n"
      "  type: cron\n"
      "  interval: \"0 * * * * *\"\n"
      "plugins:\n"
      "  - plugin_name: nvsystem\n"
      "    binary_name: zelk-plugin-collector-nvsystem\n"
      "    config:\n"
      "      ## mount_points allows filtering mount points that will be monitored\n"
      "      ## by default only physical devices are monitored, \"*\" enables all devices\n"
      "      ## example:\n"
      "      # mount_points:\n"
      "      #   - /dev\n"
      "      #   - /run\n"
      "      ## exclude_disks allows to define which mount points should not be monitored\n"
      "      ## basic globbing patterns are supported\n"
      "      ## example:\n"
      "      # exclude_disks:\n"
      "      #   - /dev/loop*\n"
      "      #   - /dev/sdb1\n"
      "    metrics:\n";
  const std::string_view item = "      - ";
  appendList(out, loadExampleMetrics(), item);
  appendList(out, cpuExampleMetrics(), item);
  appendList(out, memExampleMetrics(), item);
  appendList(out, swapExampleMetrics(), item);
  appendList(out, netExampleMetrics(), item);
  appendList(out, diskExampleMetrics(), item);
  out += "      ## For backwards compatibility\n";
  appendList(out, netCompatibilityExampleMetrics(), item);
  out += "      ## optional metrics\n";
  const std::string_view commented = "      # - ";
  appendList(out, netOptionalExampleMetrics(), commented);
  appendList(out, diskOptionalExampleMetrics(), commented);
  out +=
      "    publish:\n"
      "      - plugin_name: publisher-nuvalto\n"
      "        binary_name: zelk-plugin-publisher-nuvalto\n";
  return out;
}

std::shared_ptr<const pkg::hoststat::Reader> hostReader() {
  static const auto* reader = new std::shared_ptr<const pkg::hoststat::Reader>(
      pkg::hoststat::NewLinuxReader(pkg::hoststat::Roots::FromEnvironment()));
  return *reader;
}

}  // namespace zelk::plugins::psutil
