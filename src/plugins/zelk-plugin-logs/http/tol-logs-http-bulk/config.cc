/*
 * Builds a batch processor that gathers lines into plain-text requests, sized and timed by the
 * bulk settings, with the token in a request header. The constructor sets the default endpoint,
 * Parse reads the raw configuration into the same cfg_, and NewBatchProcessor works from what it
 * finds there, so Parse has to come first.
 */
#include "plugins/zelk-plugin-logs/http/tol-logs-http-bulk/config.h"

#include <string>

#include "plugins/zelk-plugin-logs/http/builders.h"

namespace zelk::plugins::logs::http::tollogshttpbulk {

namespace {
constexpr Keys kKeys{.bulk = true, .prefix = true};
// Built once, at the first call, and never freed, so no destructor at exit can take it from a late
// caller.
const pkg::json::Record<Config>& TheRecord() {
  static const auto* r = new pkg::json::Record<Config>(MakeRecord(kKeys));
  return *r;
}
}  // namespace

configManager::configManager() { cfg_.Endpoint = std::string(kDefaultEndpoint); }

Result<> configManager::Parse(std::string_view raw) {
  return ParseConfig(raw, cfg_, TheRecord(), kKeys, "");
}

Result<std::shared_ptr<batchprocessor::BatchProcessor>> configManager::NewBatchProcessor(
    const pkg::log::Entry& logger) {
  return BuildProcessor(cfg_, logger, cfg_.Endpoint,
                        {{"content-type", "text/plain"}, {"QuorvelToken", cfg_.Token}}, true,
                        std::make_shared<MessageBuilderTextFactory>(cfg_.PrefixWithTags, false),
                        cfg_.BulkSize, cfg_.BulkMaxTime.chrono());
}

std::shared_ptr<batchprocessor::publisher> NewPublisher() {
  return std::make_shared<batchprocessor::publisher>(
      std::string(kName), std::string(kVersion), [] { return std::make_unique<configManager>(); });
}

}  // namespace zelk::plugins::logs::http::tollogshttpbulk
