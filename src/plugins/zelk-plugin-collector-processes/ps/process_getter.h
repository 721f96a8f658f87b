// The reader of one process: what the process cache asks of a process, each read bounded by the
// collection's context (its deadline, and its end).
//
//   Result<std::shared_ptr<ProcessGetter>> p = NewProcessFetcher(pid);
//   Result<std::string> name = (*p)->NameWithContext(ctx);
//
// A reader is used by one reading thread at a time per collection, yet a reader that outlived
// its collection's deadline may still be inside a call when the next collection uses it; every
// implementation guards its own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::plugins::processes::ps {

class ProcessGetter {
 public:
  virtual ~ProcessGetter() = default;

  // The arguments joined by single blanks, empty arguments dropped; empty for a kernel thread.
  virtual Result<std::string> CmdlineWithContext(const pkg::sync::Context& ctx) = 0;
  // Milliseconds since the Unix epoch.
  virtual Result<int64_t> CreateTimeWithContext(const pkg::sync::Context& ctx) = 0;
  // 100 x resident set size / total memory, in single precision.
  virtual Result<float> MemoryPercentWithContext(const pkg::sync::Context& ctx) = 0;
  // Read on first use and kept.
  virtual Result<std::string> NameWithContext(const pkg::sync::Context& ctx) = 0;
  // With interval 0: percent of one CPU since the previous call; the first call gives 0.
  virtual Result<double> PercentWithContext(const pkg::sync::Context& ctx,
                                            std::chrono::nanoseconds interval) = 0;
  virtual Result<int32_t> PpidWithContext(const pkg::sync::Context& ctx) = 0;
  // The real user's name; empty for a process without user identifiers; an error for a uid
  // without an entry in the user database.
  virtual Result<std::string> UsernameWithContext(const pkg::sync::Context& ctx) = 0;

  // What a collection reads of a process it has read before: its creation time (to tell a reused
  // pid), memory percent and CPU percent (interval 0). A reader that can take all three from one
  // reading of the process does; this one asks the three calls above in turn. The error says
  // which figure could not be read ("cannot read create time of process: ...", "cannot read
  // memory of process: ...", "cannot read cpu of process: ...").
  struct Usage {
    int64_t created_ms = 0;
    float memory_percent = 0;
    double cpu_percent = 0;
  };
  virtual Result<Usage> UsageWithContext(const pkg::sync::Context& ctx) {
    Usage u;
    auto created = CreateTimeWithContext(ctx);
    if (!created) return Failf("cannot read create time of process: {}", created.error().Text());
    u.created_ms = *created;
    auto mem = MemoryPercentWithContext(ctx);
    if (!mem) return Failf("cannot read memory of process: {}", mem.error().Text());
    u.memory_percent = *mem;
    auto cpu = PercentWithContext(ctx, std::chrono::nanoseconds(0));
    if (!cpu) return Failf("cannot read cpu of process: {}", cpu.error().Text());
    u.cpu_percent = *cpu;
    return u;
  }
};

}  // namespace zelk::plugins::processes::ps
