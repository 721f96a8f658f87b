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
};

}  // namespace zelk::plugins::processes::ps
