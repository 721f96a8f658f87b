/*
 * Folds a list of processes into groups, with the rule for grouping supplied by an Aggregator. The
 * free function Aggregate first lets the aggregator look at the whole list, then asks it for a key
 * per process and has it merge a process into the group already stored under that key. Three modes
 * exist: one entry per PID, one per user and name, and one that gathers the children of kthreadd,
 * the parent of Linux kernel threads.
 */
#include "plugins/zelk-plugin-collector-processes/aggregate/aggregate.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "pkg/log/log.h"

namespace zelk::plugins::processes::aggregate {

// Keys are PIDs here, so this runs just when a PID is listed twice, and the later entry replaces
// the earlier.
Result<Process> NoopAggregator::Aggregate(const Process& /*held*/, const Process& added) {
  return added;
}

void NoopAggregator::Init(const ProcessesList& /*processes*/) {}

std::string NoopAggregator::Key(const Process& process) const {
  return std::to_string(process.PID);
}

std::string NoopAggregator::Mode() const { return "noop"; }

Result<Process> SumAggregator::Aggregate(const Process& held, const Process& added) {
  if (held.PID == added.PID) {
    return Unexpected(Error(fmt::format("the same process ({})", added.PID)));
  }
  if (held.User != added.User) {
    return Unexpected(
        Error(fmt::format("user mismatch ({} vs. {})", held.User.str(), added.User.str())));
  }
  if (held.Name != added.Name) {
    return Unexpected(
        Error(fmt::format("name mismatch ({} vs. {})", held.Name.str(), added.Name.str())));
  }
  Process sum = held;
  // A sum stands for no single process, so it carries no real PID or parent.
  sum.PID = -1;
  sum.PPID = -1;
  sum.CPU += added.CPU;
  sum.Memory += added.Memory;
  sum.Count += added.Count;
  // Uptime is not added up: 100 and 40 give 100, the age of the oldest member.
  sum.Uptime = std::max(held.Uptime, added.Uptime);
  return sum;
}

void SumAggregator::Init(const ProcessesList& /*processes*/) {}

// Different pairs can share a key: user "a.b" with name "c" and user "a" with name "b.c" both give
// "a.b.c". The user and name checks in Aggregate keep them from being summed.
std::string SumAggregator::Key(const Process& process) const {
  std::string key;
  key.reserve(process.User.size() + 1 + process.Name.size());
  key.append(process.User).append(".").append(process.Name);
  return key;
}

std::string SumAggregator::Mode() const { return "sum"; }

Result<Process> SystemAggregator::Aggregate(const Process& held, const Process& added) {
  // Without a kthreadd in the list Init leaves the name empty, and nothing can be merged.
  if (systemProc.Name.empty()) return Unexpected(Error("aggregator not initialized"));
  if (added.PID != systemProc.PID && added.PPID != systemProc.PID) {
    return Unexpected(Error(fmt::format("child of another process ({})", added.PPID)));
  }
  Process group = held;
  // The group takes its identity from kthreadd, so the result does not depend on whether the
  // parent or a child came first.
  group.PID = systemProc.PID;
  group.PPID = systemProc.PPID;
  group.Name = systemProc.Name;
  group.NameLower = systemProc.NameLower;
  group.User = systemProc.User;
  group.Command = systemProc.Command;
  group.CPU += added.CPU;
  group.Memory += added.Memory;
  group.Count += added.Count;
  group.Uptime = std::max(held.Uptime, added.Uptime);
  return group;
}

void SystemAggregator::Init(const ProcessesList& processes) {
  const auto found = std::find_if(processes.begin(), processes.end(),
                                  [](const Process& p) { return p.NameLower.str() == "kthreadd"; });
  if (found != processes.end()) systemProc = *found;
}

std::string SystemAggregator::Key(const Process& process) const {
  // With kthreadd at PID 2, a child with PID 17 gets key "2", the same as kthreadd itself, while
  // PID 900 with parent 1 keeps "900".
  return std::to_string(process.PPID == systemProc.PID ? process.PPID : process.PID);
}

std::string SystemAggregator::Mode() const { return "system"; }

Result<std::unique_ptr<Aggregator>> NewAggregator(std::string_view mode) {
  if (mode == "noop") return std::make_unique<NoopAggregator>();
  if (mode == "sum") return std::make_unique<SumAggregator>();
  if (mode == "system") return std::make_unique<SystemAggregator>();
  return Unexpected(Error(fmt::format("invalid aggregation: {}", mode)));
}

ProcessesMap Aggregate(const ProcessesList& processes, Aggregator& aggregator) {
  const auto logger = pkg::log::Entry()
                          .With("submodule", "ps")
                          .With("function", "Aggregate")
                          .With("aggregation_mode", aggregator.Mode());
  // Has to come before the first Key call, since the system mode compares against the process
  // found here.
  aggregator.Init(processes);
  ProcessesMap groups;
  for (const Process& process : processes) {
    std::string key = aggregator.Key(process);
    auto held = groups.find(key);
    if (held == groups.end()) {
      // The first process of a group is stored unchanged; merging starts with the second.
      groups.emplace(std::move(key), process);
      continue;
    }
    auto merged = aggregator.Aggregate(held->second, process);
    if (!merged) {
      logger.With("process_pid", process.PID)
          .With("process_name", process.Name.str())
          .WithError(merged.error())
          .Warn("cannot aggregate process");
      // The group stays as it was, and the refused process is missing from the result.
      continue;
    }
    held->second = std::move(*merged);
  }
  return groups;
}

}  // namespace zelk::plugins::processes::aggregate
