/*
 * Builds a batch processor that sends lines one at a time, as plain text or as JSON. Parse fills
 * the cfg_ that already holds the default endpoint, and NewBatchProcessor then picks the content
 * type and the message builder from ContentType and PrefixWithTags together.
 */
#include "plugins/zelk-plugin-logs/http/tol-logs-http/config.h"

#include <string>

#include "plugins/zelk-plugin-logs/http/builders.h"

namespace zelk::plugins::logs::http::tollogshttp {

namespace {
constexpr Keys kKeys{.content_type = true, .prefix = true};
const pkg::json::Record<Config>& TheRecord() {
  static const auto* r = new pkg::json::Record<Config>(MakeRecord(kKeys));
  return *r;
}
}  // namespace

configManager::configManager() { cfg_.Endpoint = std::string(kDefaultEndpoint); }

Result<> configManager::Parse(std::string_view raw) {
  return ParseConfig(raw, cfg_, TheRecord(), kKeys, "invalid content type {}");
}

Result<std::shared_ptr<batchprocessor::BatchProcessor>> configManager::NewBatchProcessor(
    const pkg::log::Entry& logger) {
  const bool json = cfg_.ContentType == "json";
  std::shared_ptr<const messagebuilder::MessageBuilderFactory> factory;
  // Tags put in front of a JSON line would break the JSON, so json with prefixing takes the
  // wrapper factory; json without it uses the text factory with prefixing off.
  if (json && cfg_.PrefixWithTags) {
    factory = std::make_shared<MessageBuilderJSONWrapperFactory>(false);
  } else {
    factory = std::make_shared<MessageBuilderTextFactory>(!json && cfg_.PrefixWithTags, false);
  }
  return BuildProcessor(
      cfg_, logger, cfg_.Endpoint,
      {{"content-type", json ? "application/json" : "text/plain"}, {"QuorvelToken", cfg_.Token}},
      true, std::move(factory), 1, std::chrono::nanoseconds(0));
}

std::shared_ptr<batchprocessor::publisher> NewPublisher() {
  return std::make_shared<batchprocessor::publisher>(
      std::string(kName), std::string(kVersion), [] { return std::make_unique<configManager>(); });
}

}  // namespace zelk::plugins::logs::http::tollogshttp
