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
#include "plugins/zelk-plugin-collector-psutil/disk_seam.h"
#include "plugins/zelk-plugin-collector-psutil/family.h"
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

// How long the other families wait for the run-queue read to report before they start anyway (at
// most a quarter of the time-out): the read takes microseconds, but a reader that hangs must not
// hold the whole collection.
constexpr std::chrono::milliseconds kRunQueueHeadStart{250};

struct family {
  const char* name;
  std::function<Result<void>()> run;
};

std::vector<family> familiesOf(const sources& src,
                               const std::shared_ptr<plugin::CollectContext>& ctx,
                               const psutilConfig& cfg,
                               const std::shared_ptr<runQueueRead>& run_queue) {
  const Duration timeout = cfg.Timeout;
  auto counter = [&](const char* name, counterCollectFunc f) {
    return family{name, [src, ctx, timeout, f] { return f(src, ctx, timeout); }};
  };
  std::vector<family> out = {
      family{"nvsystem-load", [src, ctx, run_queue] { return loadAvg(src, ctx, run_queue); }},
      counter("nvsystem-cpu", cpuTimes),
      counter("nvsystem-mem", virtualMemory),
      counter("nvsystem-swap", swapMemory),
      counter("nvsystem-net", netIOCounters),
  };
  for (diskFamily& d : diskFamilies()) {
    out.push_back(family{d.name, [src, ctx, cfg, run = std::move(d.run)] {
                           return run(src, ctx, cfg.MountPoints, cfg.ExcludeDisks, cfg.Timeout);
                         }});
  }
  return out;
}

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
  const sources src{reader_, cpu};
  const Clock::time_point start = Clock::now();
  const hoststat::Deadline deadline = collectionDeadline(start, cfg.Timeout);
  const pkg::sync::Signal done = ctx.Done();
  auto guard = std::make_shared<plugin::GuardedCollectContext>(ctx);
  // The run queue is read while this collection runs no other thread: those it starts next would
  // be counted in it.
  const std::shared_ptr<runQueueRead> run_queue = readRunQueue(src, *guard, cfg.Timeout);
  if (run_queue) {
    const auto head_start = std::min<std::chrono::nanoseconds>(
        kRunQueueHeadStart, std::max(cfg.Timeout.chrono(), std::chrono::nanoseconds(0)) / 4);
    if (pkg::sync::Select().Closed(done).Closed(run_queue->reported).After(head_start).Run() == 0) {
      guard->Close();
      logger().Warn("Collect cancelled");
      return {};
    }
  }
  std::vector<family> families = familiesOf(src, guard, cfg, run_queue);
  pkg::sync::Channel<Result<void>> results(families.size());
  for (family& f : families) {
    pkg::recovery::GoDetached(f.name, logger(), [run = std::move(f.run), results] {
      try {
        results.Send(run());
      } catch (...) {
        // The guard logs the crash; the collection hears of it as this family's error.
        results.Send(Fail(pkg::recovery::CrashText(std::current_exception())));
        throw;
      }
    });
  }
  for (size_t i = 0; i < families.size(); ++i) {
    std::optional<Result<void>> result;
    switch (pkg::sync::Select().Closed(done).Until(deadline).Recv(results, &result).Run()) {
      case 0:
        guard->Close();
        logger().Warn("Collect cancelled");
        return {};
      case 1:
        guard->Close();
        logger().Error("Timeout collecting metrics");
        return {};
      default:
        if (!*result) logger().WithError(result->error()).Error("Could not collect metrics");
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
