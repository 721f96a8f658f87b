// What the four HTTP log publishers' configurations share: the record of their keys, the checks
// of Parse and the building of a task's processor. Each publisher's own room (travik-http-bulk/,
// travik-http/, tol-logs-http-bulk/, tol-logs-http/) picks its keys, defaults, headers and
// builder from these.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "disk-cache/cache.h"
#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"
#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::logs::http {

using nvutils::time::Duration;

// The version every HTTP log publisher is filed under.
inline constexpr std::string_view kVersion = "17.4.8";

struct Config {
  std::string Endpoint;
  std::string Token;
  Duration Timeout{std::chrono::seconds(10)};
  int64_t BulkSize = 1000;
  Duration BulkMaxTime{std::chrono::seconds(10)};
  std::string ContentType = "text";
  bool PrefixWithTags = false;
  std::optional<diskcache::Config> Cache;
  // What the task's processor holds in memory (batchprocessor::Limits): past either, a publish
  // call waits for room; the batch being gathered is sent at the bytes.
  int64_t MaxBufferedLines = static_cast<int64_t>(batchprocessor::Limits{}.lines);
  int64_t MaxBufferedBytes = static_cast<int64_t>(batchprocessor::Limits{}.bytes);
};

// The keys a publisher reads: "endpoint", "token", "timeout", "cache", "max_buffered_lines" and
// "max_buffered_bytes" always, then those asked for.
struct Keys {
  bool bulk = false;          // "bulk_size", "bulk_max_time"
  bool content_type = false;  // "content_type"
  bool prefix = false;        // "prefix_with_tags"
};
pkg::json::Record<Config> MakeRecord(Keys keys);

// Parse's steps over `cfg`, which holds the publisher's defaults: decode (its error unchanged),
// the cache's defaults and checks ("validation error: <reason>"), "invalid bulk size <n>" for
// bulk publishers, the content type ("text" or "json"; `content_type_error` is the format of the
// refusal, "invalid content type: {}" or "invalid content type {}"), the memory bounds ("invalid
// max buffered lines <n>", "invalid max buffered bytes <n>" unless above 0), then the token
// check.
Result<> ParseConfig(std::string_view raw, Config& cfg, const pkg::json::Record<Config>& record,
                     Keys keys, std::string_view content_type_error = "");

// The client, the cache manager and the processor of one task.
Result<std::shared_ptr<batchprocessor::BatchProcessor>> BuildProcessor(
    const Config& cfg, const pkg::log::Entry& logger, std::string url,
    std::map<std::string, std::string> headers, bool gzip,
    std::shared_ptr<const messagebuilder::MessageBuilderFactory> factory, int64_t batch_size,
    std::chrono::nanoseconds batch_timeout);

}  // namespace zelk::plugins::logs::http
