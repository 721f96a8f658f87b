// Grouping of one collection's processes and the metrics of each group. An aggregation mode
// decides which processes share a record: "noop" keeps one per process, "sum" one per user and
// name, "system" folds kthreadd and the kernel threads it started into one.
//
//   auto aggregator = NewAggregator("sum");
//   if (!aggregator) return Unexpected(aggregator.error());   // "invalid aggregation: foo"
//   ProcessesMap groups = Aggregate(processes, **aggregator);
//   for (const auto& [key, group] : groups) FillMetric(group, ctx);
//
// Folding never fails: a process that cannot join the record held under its key is logged
// ("cannot aggregate process") and dropped, and the held record stays as it was. Folding and
// emission run on the collection's own thread; an aggregator is used by one collection at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-processes/ps/process.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::processes::aggregate {

using ps::Process;
using ps::ProcessesList;

// A grouping mode.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  // Merges `added` into `held`, the record already kept under the same key.
  virtual Result<Process> Aggregate(const Process& held, const Process& added) = 0;
  // Prepares the mode for one collection's list.
  virtual void Init(const ProcessesList& processes) = 0;
  // The group a process belongs to.
  virtual std::string Key(const Process& process) const = 0;
  virtual std::string Mode() const = 0;
};

// One record per process, keyed by its PID.
class NoopAggregator final : public Aggregator {
 public:
  Result<Process> Aggregate(const Process& held, const Process& added) override;
  void Init(const ProcessesList& processes) override;
  std::string Key(const Process& process) const override;
  std::string Mode() const override;
};

// One record per user and process name, keyed "<user>.<name>". A group of two or more has PID
// and PPID -1, summed CPU, memory and count, and the longest uptime. Errors: "the same process
// (<pid>)", "user mismatch (<held> vs. <added>)", "name mismatch (<held> vs. <added>)".
class SumAggregator final : public Aggregator {
 public:
  Result<Process> Aggregate(const Process& held, const Process& added) override;
  void Init(const ProcessesList& processes) override;
  std::string Key(const Process& process) const override;
  std::string Mode() const override;
};

// kthreadd and its direct children form one record with kthreadd's identity; every other process
// is keyed by its own PID. Without a kthreadd in sight nothing is remembered, and the processes
// whose PPID is 0 share the key "0". Errors: "aggregator not initialized", "child of another
// process (<ppid>)".
class SystemAggregator final : public Aggregator {
 public:
  Result<Process> Aggregate(const Process& held, const Process& added) override;
  // Remembers the first process named kthreadd; a list without one keeps the previous one.
  void Init(const ProcessesList& processes) override;
  std::string Key(const Process& process) const override;
  std::string Mode() const override;

 private:
  Process systemProc;
};

// "noop", "sum" or "system" (a fresh SystemAggregator); any other mode fails with
// "invalid aggregation: <mode>".
Result<std::unique_ptr<Aggregator>> NewAggregator(std::string_view mode);

// Key to the record of its group.
using ProcessesMap = std::map<std::string, Process, std::less<>>;

// Folds `processes`, in list order, into one record per key of `aggregator` (after its Init with
// the whole list).
ProcessesMap Aggregate(const ProcessesList& processes, Aggregator& aggregator);

// Adds the four metrics of one record to `ctx`: cpu and memory ("%", gauge), count (gauge) and
// uptime ("ms", sum) below /processes/[process_name=<name>]/, tagged with the record's user,
// command, PID and PPID (the last two left out when -1). The namespace is written with "|" between
// its elements, or with another separator when the name holds a "|", so a name holding "/"
// (kworker/0:1-events) stays one element.
void FillMetric(const Process& process, plugin_lib::v2::plugin::CollectContext& ctx);

// The separator FillMetric writes the namespace of a process called `name` with.
char NamespaceSeparator(std::string_view name);

}  // namespace zelk::plugins::processes::aggregate
