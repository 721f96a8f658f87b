/*
 * Reads a task's JSON configuration and builds its batch processor from it. Parse has to succeed
 * before NewBatchProcessor is called, since the latter uses the stored cfg_ without checking it
 * again. NewPublisher hands the publisher a function that makes a fresh configManager at each
 * call, so the configurations do not share state.
 */
#include "plugins/zelk-plugin-logs/pellax/config.h"

#include <utility>

#include "pkg/json/bind.h"
#include "plugins/zelk-plugin-logs/config/token.h"
#include "plugins/zelk-plugin-logs/pellax/builder.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::logs::pellax {

namespace {
const pkg::json::Record<Config>& TheRecord() {
  // Built once on first use, which the language makes thread safe, and never deleted, so it stays
  // usable during program exit.
  static const auto* r = [] {
    using nvutils::time::DurationCodec;
    auto* rec = new pkg::json::Record<Config>("Config");
    rec->Field("endpoint", &Config::Endpoint)
        .Field("token", &Config::Token)
        .Field("timeout", &Config::Timeout, DurationCodec())
        .Field("prefix_with_tags", &Config::PrefixWithTags)
        .Field("bulk_size", &Config::BulkSize)
        .Field("bulk_max_time", &Config::BulkMaxTime, DurationCodec())
        .Field("cache", &Config::Cache, pkg::json::OptionalOf(diskcache::ConfigRecord()))
        .Field("max_buffered_lines", &Config::MaxBufferedLines)
        .Field("max_buffered_bytes", &Config::MaxBufferedBytes);
    return rec;
  }();
  return *r;
}
}  // namespace

Result<> configManager::Parse(std::string_view raw) {
  // Starts from the defaults, so keys missing from `raw` do not keep values of an earlier Parse.
  cfg_ = Config{};
  if (auto r = pkg::json::Decode(raw, cfg_, TheRecord()); !r) return r;
  // Defaults go in before the check, so Validate judges the settings that will be used.
  diskcache::ApplyDefaults(cfg_.Cache);
  if (auto r = diskcache::Validate(cfg_.Cache); !r) {
    return Unexpected(Error::Wrap("validation error: " + r.error().Text(), r.error()));
  }
  if (cfg_.BulkSize <= 0) return Failf("invalid bulk size {}", cfg_.BulkSize);
  // Checked while still signed: NewBatchProcessor casts both to size_t, where a negative number
  // would become a huge one.
  if (auto r = batchprocessor::CheckLimits(cfg_.MaxBufferedLines, cfg_.MaxBufferedBytes); !r) {
    return r;
  }
  return config::VerifyToken(cfg_.Token);
}

Result<std::shared_ptr<batchprocessor::BatchProcessor>> configManager::NewBatchProcessor(
    const pkg::log::Entry& logger) {
  // The client comes first, so missing roots fail the task before the disk cache is opened.
  auto client = NewClient(cfg_.Endpoint, cfg_.Token, cfg_.Timeout.chrono(), logger);
  if (!client) return Unexpected(client.error());
  auto cache = diskcache::NewManager(logger, cfg_.Cache);
  if (!cache) return Unexpected(cache.error());
  return batchprocessor::NewBatchProcessor(
      std::move(*client), cfg_.BulkSize, cfg_.BulkMaxTime.chrono(), std::move(*cache),
      std::make_shared<MessageBuilderPellaxEventsFactory>(), logger, nullptr,
      {.lines = static_cast<size_t>(cfg_.MaxBufferedLines),
       .bytes = static_cast<size_t>(cfg_.MaxBufferedBytes)});
}

std::shared_ptr<batchprocessor::publisher> NewPublisher() {
  return std::make_shared<batchprocessor::publisher>(
      std::string(kName), std::string(kVersion), [] { return std::make_unique<configManager>(); });
}

}  // namespace zelk::plugins::logs::pellax
