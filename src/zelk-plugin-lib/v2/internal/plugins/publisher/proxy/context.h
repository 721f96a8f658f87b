// The publish context: the per-task object a publisher plugin's code works with, as its
// PublishContext in Publish and as its Context in Load, Unload and CustomInfo. It holds the
// metrics of the publish in progress (between publishes, those of the last one).
//
//   for (const auto& m : ctx.ListAllMetrics()) ...   // in the plugin's Publish
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy {

class ContextManager;

class PluginContext final : public plugin::PublishContext, public common::Context {
 public:
  // Use NewPluginContext.
  PluginContext(std::string task_id, std::string raw_config, common::FlatMap flat_config);

  std::vector<std::shared_ptr<plugin::Metric>> ListAllMetrics() const override;
  size_t Count() const override;

  // The library's side: the metrics of the next publish, in the order received.
  void SetMetrics(std::vector<std::shared_ptr<Metric>> metrics);
  const std::string& TaskID() const { return taskID; }

 private:
  const std::string taskID;
  mutable std::shared_mutex sessionMtsMutex;
  std::vector<std::shared_ptr<Metric>> sessionMts;
};

// Error without a manager: "can't create context without valid context manager"; otherwise the
// error of reading the configuration ("can't create context due to invalid json: ...").
Result<std::shared_ptr<PluginContext>> NewPluginContext(const ContextManager* manager,
                                                        std::string task_id,
                                                        std::string raw_config);

}  // namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy
