// The scheduler section of the daemon's configuration: the work manager's queue size and worker
// count (one of each for all three queues) and the bound on attempts per autoloaded task file.
//
//   Config cfg = GetDefaultConfig();                  // 25, 4, -1
//   if (auto r = cfg.UnmarshalJSON(section_text); !r) ...
//   auto s = New(cfg);
//
// The record is filled at start-up (defaults, file, flags) and then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/config.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::scheduler {

inline constexpr uint64_t kDefaultWorkManagerQueueSize = 25;
inline constexpr uint64_t kDefaultWorkManagerPoolSize = 4;
// No bound.
inline constexpr int64_t kDefaultTaskAutostartAttemptsLimit = -1;

struct Config {
  uint64_t WorkManagerQueueSize = 0;       // work_manager_queue_size
  uint64_t WorkManagerPoolSize = 0;        // work_manager_pool_size
  int64_t TaskAutostartAttemptsLimit = 0;  // task_autostart_attempts_limit; negative: no bound

  // Reads the section over the values already held (normally the defaults): a JSON object or
  // null (the reader's error otherwise); only the three keys, matched exactly ("Unrecognized key
  // '<key>' in global config file while parsing 'scheduler'"); a value that does not decode fails
  // with the reader's error followed by " (while parsing 'scheduler::<key>')". Absent keys keep
  // their values.
  Result<void> UnmarshalJSON(std::string_view text);

  // The three keys in the order above.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
};

// 25 entries and 4 workers per queue, no bound on autoload attempts.
Config GetDefaultConfig();

// The schema (JSON Schema draft 4) of the section, which the daemon's whole-file schema embeds
// as {"definitions": {"scheduler": <this>}}: an object or null, the two sizes integers of at
// least 1, the attempts limit an integer, no other key.
std::string_view SchedulerSchema();

// The section's flags, text flags read as unsigned decimal integers by the start-up:
// "work-manager-queue-size" (WORK_MANAGER_QUEUE_SIZE) and "work-manager-pool-size"
// (WORK_MANAGER_POOL_SIZE).
const std::vector<core::control::Flag>& Flags();

}  // namespace zelk::scheduler
