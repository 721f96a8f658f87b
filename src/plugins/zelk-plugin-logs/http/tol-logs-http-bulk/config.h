// The `tol-logs-http-bulk` publisher: batches of lines posted gzipped to the tol-logs service with
// the token in the "QuorvelToken" header, each line optionally prefixed with its tags.
#pragma once

#include <memory>
#include <string_view>

#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"
#include "plugins/zelk-plugin-logs/http/config.h"

namespace zelk::plugins::logs::http::tollogshttpbulk {

inline constexpr std::string_view kName = "tol-logs-http-bulk";
// A placeholder host: each user's own endpoint goes in the task's configuration.
inline constexpr std::string_view kDefaultEndpoint = "https://api.tol-logs.example:443/v1/logs";

class configManager final : public batchprocessor::ConfigManager {
 public:
  configManager();
  Result<std::shared_ptr<batchprocessor::BatchProcessor>> NewBatchProcessor(
      const pkg::log::Entry& logger) override;
  Result<> Parse(std::string_view raw) override;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

// The plugin object the daemon files under kName and kVersion.
std::shared_ptr<batchprocessor::publisher> NewPublisher();

}  // namespace zelk::plugins::logs::http::tollogshttpbulk
