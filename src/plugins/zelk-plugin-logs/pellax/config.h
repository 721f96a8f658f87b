// The tol-logs-pellax-events publisher: its configuration, the processor it builds for a task
// and its plugin object (the batched log publishers' `publisher`, batchprocessor/publisher.h).
//
//   auto p = NewPublisher();   // filed by the daemon under kName and kVersion
//
// Keys, matched without regard to case, unknown ones ignored: "endpoint" (host:port), "token",
// "timeout" (each call's limit, 10s), "prefix_with_tags" (read, not used), "bulk_size" (1000),
// "bulk_max_time" (10s; 0 for no timer), "cache" (the disk cache; none when absent),
// "max_buffered_lines" (2048) and "max_buffered_bytes" (1 MiB): what the task's processor holds
// in memory before a publish call waits (batchprocessor::Limits).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "disk-cache/cache.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::logs::pellax {

using nvutils::time::Duration;

inline constexpr std::string_view kName = "tol-logs-pellax-events";
inline constexpr std::string_view kVersion = "17.4.8";
// A placeholder host: each user's own endpoint goes in the task's configuration.
inline constexpr std::string_view kDefaultEndpoint = "events.pellax.example:443";

struct Config {
  std::string Endpoint = std::string(kDefaultEndpoint);
  std::string Token;
  Duration Timeout{std::chrono::seconds(10)};
  bool PrefixWithTags = false;
  int64_t BulkSize = 1000;
  Duration BulkMaxTime{std::chrono::seconds(10)};
  std::optional<diskcache::Config> Cache;
  int64_t MaxBufferedLines = static_cast<int64_t>(batchprocessor::Limits{}.lines);
  int64_t MaxBufferedBytes = static_cast<int64_t>(batchprocessor::Limits{}.bytes);
};

class configManager final : public batchprocessor::ConfigManager {
 public:
  // The dial's error and the cache's are returned unchanged.
  Result<std::shared_ptr<batchprocessor::BatchProcessor>> NewBatchProcessor(
      const pkg::log::Entry& logger) override;
  // In order: the decoder's error, "validation error: <cache's reason>", "invalid bulk size
  // <n>", "invalid max buffered lines <n>", "invalid max buffered bytes <n>", the token check's
  // error; each unchanged.
  Result<> Parse(std::string_view raw) override;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

std::shared_ptr<batchprocessor::publisher> NewPublisher();

}  // namespace zelk::plugins::logs::pellax
