// The `travik-http` publisher: each line posted on its own to the travik service under the token
// and the line's tag route; `content_type` "json" only changes the content type.
#pragma once

#include <memory>
#include <string_view>

#include "plugins/zelk-plugin-logs/batchprocessor/publisher.h"
#include "plugins/zelk-plugin-logs/http/config.h"

namespace zelk::plugins::logs::http::travikhttp {

inline constexpr std::string_view kName = "travik-http";
// A placeholder host: each user's own endpoint goes in the task's configuration.
inline constexpr std::string_view kDefaultEndpoint = "https://listener.travik.example/inputs/";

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

}  // namespace zelk::plugins::logs::http::travikhttp
