/*
 * Turns a publisher's raw JSON settings into a checked Config and builds the processor that runs
 * on it. The same Keys value should go to MakeRecord and ParseConfig, since it decides both which
 * keys are read and which checks apply. BuildProcessor relies on a Config that has passed
 * ParseConfig.
 */
#include "plugins/zelk-plugin-logs/http/config.h"

#include <fmt/format.h>

#include <utility>

#include "plugins/zelk-plugin-logs/config/token.h"
#include "plugins/zelk-plugin-logs/http/brodclient.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::logs::http {

pkg::json::Record<Config> MakeRecord(Keys keys) {
  using nvutils::time::DurationCodec;
  pkg::json::Record<Config> r("Config");
  r.Field("endpoint", &Config::Endpoint)
      .Field("token", &Config::Token)
      .Field("timeout", &Config::Timeout, DurationCodec());
  // A key that is not bound here leaves its field at the default, so a single-line publisher given
  // "bulk_size":0 keeps 1000.
  if (keys.bulk) {
    r.Field("bulk_size", &Config::BulkSize)
        .Field("bulk_max_time", &Config::BulkMaxTime, DurationCodec());
  }
  if (keys.content_type) r.Field("content_type", &Config::ContentType);
  if (keys.prefix) r.Field("prefix_with_tags", &Config::PrefixWithTags);
  r.Field("cache", &Config::Cache, pkg::json::OptionalOf(diskcache::ConfigRecord()))
      .Field("max_buffered_lines", &Config::MaxBufferedLines)
      .Field("max_buffered_bytes", &Config::MaxBufferedBytes);
  return r;
}

Result<> ParseConfig(std::string_view raw, Config& cfg, const pkg::json::Record<Config>& record,
                     Keys keys, std::string_view content_type_error) {
  if (auto r = pkg::json::Decode(raw, cfg, record); !r) return r;
  // Defaults go in before the check, so it judges the values that will be used.
  diskcache::ApplyDefaults(cfg.Cache);
  if (auto r = diskcache::Validate(cfg.Cache); !r) {
    return Unexpected(Error::Wrap("validation error: " + r.error().Text(), r.error()));
  }
  if (keys.bulk && cfg.BulkSize <= 0) return Failf("invalid bulk size {}", cfg.BulkSize);
  // Case matters: "JSON" is refused.
  if (keys.content_type && cfg.ContentType != "text" && cfg.ContentType != "json") {
    // The format is known only at run time. A publisher with a content type must pass one holding
    // "{}", as the default argument gives an empty message.
    return Fail(fmt::format(fmt::runtime(content_type_error), cfg.ContentType));
  }
  // Limits of zero or below must stop here: BuildProcessor casts them to size_t, where -1 would
  // become a huge bound.
  if (auto r = batchprocessor::CheckLimits(cfg.MaxBufferedLines, cfg.MaxBufferedBytes); !r)
    return r;
  return config::VerifyToken(cfg.Token);
}

Result<std::shared_ptr<batchprocessor::BatchProcessor>> BuildProcessor(
    const Config& cfg, const pkg::log::Entry& logger, std::string url,
    std::map<std::string, std::string> headers, bool gzip,
    std::shared_ptr<const messagebuilder::MessageBuilderFactory> factory, int64_t batch_size,
    std::chrono::nanoseconds batch_timeout) {
  auto client =
      NewBrodClient(std::move(url), std::move(headers), cfg.Timeout.chrono(), gzip, logger);
  auto cache = diskcache::NewManager(logger, cfg.Cache);
  // Returns before a processor exists, so a cache that cannot be made leaves no processor behind.
  if (!cache) return Unexpected(cache.error());
  // The processor is handed over without being started here; the caller does that.
  return batchprocessor::NewBatchProcessor(std::move(client), batch_size, batch_timeout,
                                           std::move(*cache), std::move(factory), logger, nullptr,
                                           {.lines = static_cast<size_t>(cfg.MaxBufferedLines),
                                            .bytes = static_cast<size_t>(cfg.MaxBufferedBytes)});
}

}  // namespace zelk::plugins::logs::http
