// The process reader of Linux, over the host statistics reader (pkg/hoststat) and its roots.
//
//   auto p = NewLinuxFetcher(hoststat::NewLinuxReader(roots), 42, ctx);
//   Result<double> cpu = (*p)->PercentWithContext(ctx, {});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/hoststat/hoststat.h"
#include "plugins/zelk-plugin-collector-processes/ps/process_getter.h"

namespace zelk::plugins::processes::ps {

// 100 x resident set size / total memory, in single precision; 0 without a total.
float MemoryPercent(uint64_t rss, uint64_t total_memory);

// The CPU percent of one process from one reading to the next.
class CpuPercent {
 public:
  // Percent of one CPU from the previous reading to `st`, taken at `now`; 0 at the first.
  double Next(const pkg::hoststat::ProcessStat& st, std::chrono::steady_clock::time_point now);

 private:
  double total_ = 0;  // CPU seconds at the previous reading
  std::chrono::steady_clock::time_point at_{};
  bool started_ = false;
};

class LinuxFetcher : public ProcessGetter {
 public:
  LinuxFetcher(std::shared_ptr<const pkg::hoststat::Reader> reader, int32_t pid,
               uint64_t total_memory);

  Result<std::string> CmdlineWithContext(const pkg::sync::Context& ctx) override;
  Result<int64_t> CreateTimeWithContext(const pkg::sync::Context& ctx) override;
  Result<float> MemoryPercentWithContext(const pkg::sync::Context& ctx) override;
  Result<std::string> NameWithContext(const pkg::sync::Context& ctx) override;
  Result<double> PercentWithContext(const pkg::sync::Context& ctx,
                                    std::chrono::nanoseconds interval) override;
  Result<int32_t> PpidWithContext(const pkg::sync::Context& ctx) override;
  Result<std::string> UsernameWithContext(const pkg::sync::Context& ctx) override;
  // All three figures from one read of the process's stat file.
  Result<Usage> UsageWithContext(const pkg::sync::Context& ctx) override;

  int32_t pid() const { return pid_; }
  uint64_t totalMemory() const { return totalMemory_; }

 private:
  Result<pkg::hoststat::ProcessStat> Stat(const pkg::sync::Context& ctx) const;
  double PercentOf(const pkg::hoststat::ProcessStat& st);

  std::shared_ptr<const pkg::hoststat::Reader> reader_;
  int32_t pid_;
  uint64_t totalMemory_;

  std::mutex mu_;
  std::optional<std::string> name_;
  CpuPercent cpu_;
};

// The deadline a host read gets from the context: its deadline, or none.
pkg::hoststat::Deadline DeadlineOf(const pkg::sync::Context& ctx);

// A reader of `pid`; fails when the process does not exist or the total memory cannot be read.
Result<std::shared_ptr<ProcessGetter>> NewLinuxFetcher(
    std::shared_ptr<const pkg::hoststat::Reader> reader, int32_t pid,
    const pkg::sync::Context& ctx = {});

// The host's reader under HOST_PROC, HOST_ETC, ...: one for the whole process.
std::shared_ptr<const pkg::hoststat::Reader> HostReader();

// NewLinuxFetcher over HostReader().
Result<std::shared_ptr<ProcessGetter>> NewProcessFetcher(int32_t pid);

}  // namespace zelk::plugins::processes::ps
