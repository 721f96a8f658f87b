/*
 * Builds a batch processor that gathers lines into plain-text requests and carries the token in
 * the URL path instead of a header. NewBatchProcessor reads the endpoint, token and bulk limits
 * from cfg_, so Parse has to fill it first.
 */
#include "plugins/zelk-plugin-logs/http/travik-http-bulk/config.h"

#include <string>

#include "plugins/zelk-plugin-logs/http/builders.h"

namespace zelk::plugins::logs::http::travikhttpbulk {

namespace {
constexpr Keys kKeys{.bulk = true};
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
  // With endpoint "E" and token "T" the URL is "E/T". It is put together here, so a later Parse
  // does not change it.
  return BuildProcessor(cfg_, logger, cfg_.Endpoint + "/" + cfg_.Token,
                        {{"content-type", "text/plain"}}, false,
                        std::make_shared<MessageBuilderTextFactory>(false, true), cfg_.BulkSize,
                        cfg_.BulkMaxTime.chrono());
}

std::shared_ptr<batchprocessor::publisher> NewPublisher() {
  return std::make_shared<batchprocessor::publisher>(
      std::string(kName), std::string(kVersion), [] { return std::make_unique<configManager>(); });
}

}  // namespace zelk::plugins::logs::http::travikhttpbulk
