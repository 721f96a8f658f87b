#include "testing/v2plugin/plugins.h"

namespace zelk::testing::v2plugin {

Result<void> TestCollectorOperations::PluginDefinition(plugin::CollectorDefinition& def) {
  return on_definition ? on_definition(def) : Result<void>();
}

Result<void> TestCollectorOperations::Load(plugin::Context& ctx) {
  return on_load ? on_load(ctx) : Result<void>();
}

Result<void> TestCollectorOperations::Unload(plugin::Context& ctx) {
  return on_unload ? on_unload(ctx) : Result<void>();
}

nlohmann::json TestCollectorOperations::CustomInfo(plugin::Context& ctx) {
  return on_info ? on_info(ctx) : nlohmann::json();
}

Result<void> TestCollector::Collect(plugin::CollectContext& ctx) {
  return on_collect ? on_collect(ctx) : Result<void>();
}

Result<void> TestStreamingCollector::StreamingCollect(plugin::CollectContext& ctx) {
  if (on_stream) return on_stream(ctx);
  ctx.Done().Wait();
  return {};
}

Result<void> TestPublisher::PluginDefinition(plugin::PublisherDefinition& def) {
  return on_definition ? on_definition(def) : Result<void>();
}

Result<void> TestPublisher::Publish(plugin::PublishContext& ctx) {
  return on_publish ? on_publish(ctx) : Result<void>();
}

Result<void> TestPublisher::Load(plugin::Context& ctx) {
  return on_load ? on_load(ctx) : Result<void>();
}

Result<void> TestPublisher::Unload(plugin::Context& ctx) {
  return on_unload ? on_unload(ctx) : Result<void>();
}

nlohmann::json TestPublisher::CustomInfo(plugin::Context& ctx) {
  return on_info ? on_info(ctx) : nlohmann::json();
}

}  // namespace zelk::testing::v2plugin
