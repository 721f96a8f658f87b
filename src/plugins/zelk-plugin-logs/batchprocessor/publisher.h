// The publisher object of the batched log publishers: each task gets its own configuration,
// client, disk cache and BatchProcessor, kept in the task's context under "batch_message".
//
//   auto p = std::make_shared<publisher>("tol-logs-http-bulk", "17.4.8",
//                                        [] { return std::make_unique<BulkConfig>(); });
//
// Publish hands the call's metrics to the task's processor and returns once they are queued:
// sending and caching never fail a publish, but a full intake (a service that hangs, or lines
// coming faster than it takes them) makes the call wait for room, so that the task's collector
// slows instead of the daemon's memory growing. Unload, and the end of the object when the
// daemon stops, make the processor's ordered stop (batchprocessor.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::logs::batchprocessor {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr std::string_view kBatchMessageKey = "batch_message";

// A publisher's reading of its configuration and the processor it builds from it.
class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  virtual Result<std::shared_ptr<BatchProcessor>> NewBatchProcessor(
      const pkg::log::Entry& logger) = 0;
  // Reads the task's raw configuration (JSON).
  virtual Result<> Parse(std::string_view raw) = 0;
};

using NewConfigManager = std::function<std::unique_ptr<ConfigManager>()>;

class publisher final : public plugin::Publisher,
                        public plugin::LoadablePublisher,
                        public plugin::UnloadablePublisher {
 public:
  publisher(std::string name, std::string version, NewConfigManager new_config_manager);
  ~publisher() override;

  std::string Name() const { return pluginName; }
  std::string Version() const { return pluginVersion; }

  // Parse's and NewBatchProcessor's errors are returned unchanged.
  Result<void> Load(plugin::Context& ctx) override;
  // Errors when the task has no processor (LoadTo's error), and "<n> of <m> lines not taken:
  // <reason>" when the call ended (or the processor closed) while it waited for room.
  Result<void> Publish(plugin::PublishContext& ctx) override;
  // "can't load configuration data from context: <error>" without a processor.
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  std::string pluginName;
  std::string pluginVersion;
  NewConfigManager newConfigManager;
  // The processors of loaded tasks, stopped in order when the object ends.
  std::mutex mu_;
  std::vector<std::weak_ptr<BatchProcessor>> processors_;
};

}  // namespace zelk::plugins::logs::batchprocessor
