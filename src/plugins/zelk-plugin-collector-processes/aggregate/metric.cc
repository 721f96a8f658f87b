#include <memory>
#include <string>
#include <string_view>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-processes/aggregate/aggregate.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::processes::aggregate {

namespace plugin = plugin_lib::v2::plugin;

namespace {

// The characters a namespace may be written with, "|" first; "/" comes last because process
// names hold it most often (kernel threads such as kworker/0:1-events).
constexpr std::string_view kSeparators = "|#^%&@?'\\_.-/";

}  // namespace

char NamespaceSeparator(std::string_view name) {
  for (const char c : kSeparators) {
    if (name.find(c) == std::string_view::npos) return c;
  }
  return kSeparators.front();
}

void FillMetric(const Process& process, plugin::CollectContext& ctx) {
  // Added in the table's own order, each behind the one before, so no key is looked up.
  auto tags = std::make_shared<plugin::TagMap>();
  tags->emplace_hint(tags->end(), "process_command", process.Command.str());
  if (process.PID != -1) tags->emplace_hint(tags->end(), "process_id", std::to_string(process.PID));
  if (process.PPID != -1) {
    tags->emplace_hint(tags->end(), "process_parent_id", std::to_string(process.PPID));
  }
  tags->emplace_hint(tags->end(), "process_user", process.User.str());
  const plugin::Modifier tagged = plugin::MetricTags(std::shared_ptr<const plugin::TagMap>(tags));

  // One name text per thread, reused for every metric of every process: the library copies what
  // it keeps of a name, so the four names of a process cost no allocation once it has grown.
  thread_local std::string name;
  const char sep = NamespaceSeparator(process.Name.view());
  name.clear();
  name.append(1, sep).append("processes").append(1, sep);
  name.append("[process_name=").append(process.Name).append("]").append(1, sep);
  const size_t prefix = name.size();
  auto metric = [&](std::string_view leaf) -> std::string_view {
    name.resize(prefix);
    return name.append(leaf);
  };

  static const plugin::Modifier percent = plugin::MetricUnit("%");
  static const plugin::Modifier ms = plugin::MetricUnit("ms");
  static const plugin::Modifier gauge = plugin::MetricTypeGauge();
  static const plugin::Modifier sum = plugin::MetricTypeSum();

  // A metric the task did not ask for is the library's to drop, without an error. The library
  // refuses a name it cannot hold in an element (empty, beginning with "{" or ending with "}",
  // bytes outside ASCII): all four metrics go the same way, so one line tells why the process is
  // missing.
  Result<void> added = ctx.AddMetric(metric("cpu"), process.CPU, {tagged, percent, gauge});
  if (!added) {
    pkg::log::Entry()
        .With("submodule", "ps")
        .With("function", "FillMetric")
        .With("process_pid", process.PID)
        .With("process_name", process.Name.str())
        .WithError(added.error())
        .Debug("cannot add process metrics");
    return;
  }
  (void)ctx.AddMetric(metric("memory"), process.Memory, {tagged, percent, gauge});
  (void)ctx.AddMetric(metric("count"), process.Count, {tagged, gauge});
  (void)ctx.AddMetric(metric("uptime"), process.Uptime, {tagged, ms, sum});
}

}  // namespace zelk::plugins::processes::aggregate
