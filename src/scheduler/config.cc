/*
 * Ties the section's three keys to the fields of Config and describes them as schema text, strict
 * reader and JSON writer, with flags for the two sizes. Reading goes from UnmarshalJSON through
 * one shared record into the fields; writing goes from MarshalJSON through WriteJson into a fresh
 * writer. The key names are spelled out separately in each place, so a new or renamed key has to
 * be changed in the schema, the record and the writer alike.
 */
#include "scheduler/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/writer.h"

namespace zelk::scheduler {
namespace {

namespace json = pkg::json;

// The lower bound of 1 for the sizes is stated only here: the record below lists keys and fields
// without ranges.
constexpr std::string_view kSchedulerSchema = R"({
  "type": ["object", "null"],
  "properties": {
    "work_manager_queue_size": {"type": "integer", "minimum": 1},
    "work_manager_pool_size": {"type": "integer", "minimum": 1},
    "task_autostart_attempts_limit": {"type": "integer"}
  },
  "additionalProperties": false
})";

// Each WrapError belongs to the Field just before it, so the order of this chain decides which key
// an error names.
const json::Record<Config>& ConfigRecord() {
  static const auto* r = new json::Record<Config>(
      json::Record<Config>("Config")
          .Field("work_manager_queue_size", &Config::WorkManagerQueueSize)
          .WrapError("%v (while parsing 'scheduler::work_manager_queue_size')")
          .Field("work_manager_pool_size", &Config::WorkManagerPoolSize)
          .WrapError("%v (while parsing 'scheduler::work_manager_pool_size')")
          .Field("task_autostart_attempts_limit", &Config::TaskAutostartAttemptsLimit)
          .WrapError("%v (while parsing 'scheduler::task_autostart_attempts_limit')"));
  return *r;
}

}  // namespace

Config GetDefaultConfig() {
  return Config{.WorkManagerQueueSize = kDefaultWorkManagerQueueSize,
                .WorkManagerPoolSize = kDefaultWorkManagerPoolSize,
                .TaskAutostartAttemptsLimit = kDefaultTaskAutostartAttemptsLimit};
}

Result<void> Config::UnmarshalJSON(std::string_view text) {
  return json::DecodeStrict(
      text, *this, ConfigRecord(),
      "Unrecognized key '%v' in global config file while parsing 'scheduler'");
}

void Config::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Field("work_manager_queue_size", WorkManagerQueueSize)
      .Field("work_manager_pool_size", WorkManagerPoolSize)
      .Field("task_autostart_attempts_limit", TaskAutostartAttemptsLimit)
      .EndObject();
}

Result<std::string> Config::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

std::string_view SchedulerSchema() { return kSchedulerSchema; }

// The attempts limit has no flag. The usage texts take their numbers from the constants, so a
// changed default shows in the help by itself.
const std::vector<core::control::Flag>& Flags() {
  static const auto* flags = new std::vector<core::control::Flag>{
      {"work-manager-queue-size", "", "WORK_MANAGER_QUEUE_SIZE",
       fmt::format("Size of the work manager queue (default: {})", kDefaultWorkManagerQueueSize),
       core::control::FlagKind::kText, "work_manager_queue_size"},
      {"work-manager-pool-size", "", "WORK_MANAGER_POOL_SIZE",
       fmt::format("Size of the work manager pool (default: {})", kDefaultWorkManagerPoolSize),
       core::control::FlagKind::kText, "work_manager_pool_size"},
  };
  return *flags;
}

}  // namespace zelk::scheduler
