/*
 * Builds a batch processor that sends lines one at a time, with the token in the URL path. Parse
 * has to run before NewBatchProcessor, which takes the token and content type from cfg_.
 */
#include "plugins/zelk-plugin-logs/http/travik-http/config.h"

#include <string>

#include "plugins/zelk-plugin-logs/http/builders.h"

namespace zelk::plugins::logs::http::travikhttp {

namespace {
constexpr Keys kKeys{.content_type = true};
const pkg::json::Record<Config>& TheRecord() {
  static const auto* r = new pkg::json::Record<Config>(MakeRecord(kKeys));
  return *r;
}
}  // namespace

configManager::configManager() { cfg_.Endpoint = std::string(kDefaultEndpoint); }

Result<> configManager::Parse(std::string_view raw) {
  return ParseConfig(raw, cfg_, TheRecord(), kKeys, "invalid content type: {}");
}

Result<std::shared_ptr<batchprocessor::BatchProcessor>> configManager::NewBatchProcessor(
    const pkg::log::Entry& logger) {
  // A ContentType other than "json" falls to text/plain; the message builder is the same for both.
  const char* type = cfg_.ContentType == "json" ? "application/json" : "text/plain";
  // The 1 and the zero time stand where the bulk publisher passes BulkSize and BulkMaxTime.
  return BuildProcessor(cfg_, logger, cfg_.Endpoint + "/" + cfg_.Token, {{"content-type", type}},
                        false, std::make_shared<MessageBuilderTextFactory>(false, true), 1,
                        std::chrono::nanoseconds(0));
}

std::shared_ptr<batchprocessor::publisher> NewPublisher() {
  return std::make_shared<batchprocessor::publisher>(
      std::string(kName), std::string(kVersion), [] { return std::make_unique<configManager>(); });
}

}  // namespace zelk::plugins::logs::http::travikhttp
