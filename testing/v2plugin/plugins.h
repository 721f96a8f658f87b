// Plugin objects for tests of plugin library v2: a collector, a streaming collector and a
// publisher whose every operation is a function the test sets. They offer every optional
// operation (definition, load, unload, custom information); an operation left unset succeeds and
// does nothing (custom information: null).
//
//   auto plugin = std::make_shared<TestCollector>();
//   plugin->on_definition = [](plugin::CollectorDefinition& def) {
//     def.DefineMetric("/plugin/[interface]/bytes", "B", true, "Bytes sent");
//     return Result<void>();
//   };
//   plugin->on_collect = [](plugin::CollectContext& ctx) {
//     return ctx.AddMetric("/plugin/eth0/bytes", int64_t{10});
//   };
//   auto manager = collector::proxy::NewContextManager(ctx, internal::NewCollector("t", "1",
//   plugin),
//                                                      nullptr);
//
// The functions are read while the library calls them: set them before the plugin is handed to
// the library, or from a function the library called.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::testing::v2plugin {

namespace plugin = plugin_lib::v2::plugin;

// The optional operations both collector kinds offer.
class TestCollectorOperations : public plugin::DefinableCollector,
                                public plugin::LoadableCollector,
                                public plugin::UnloadableCollector,
                                public plugin::CustomizableInfoCollector {
 public:
  std::function<Result<void>(plugin::CollectorDefinition&)> on_definition;
  std::function<Result<void>(plugin::Context&)> on_load;
  std::function<Result<void>(plugin::Context&)> on_unload;
  std::function<nlohmann::json(plugin::Context&)> on_info;

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  nlohmann::json CustomInfo(plugin::Context& ctx) override;
};

class TestCollector final : public plugin::Collector, public TestCollectorOperations {
 public:
  std::function<Result<void>(plugin::CollectContext&)> on_collect;
  Result<void> Collect(plugin::CollectContext& ctx) override;
};

class TestStreamingCollector final : public plugin::StreamingCollector,
                                     public TestCollectorOperations {
 public:
  // Unset: waits until the context is done.
  std::function<Result<void>(plugin::CollectContext&)> on_stream;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
};

class TestPublisher final : public plugin::Publisher,
                            public plugin::DefinablePublisher,
                            public plugin::LoadablePublisher,
                            public plugin::UnloadablePublisher,
                            public plugin::CustomizableInfoPublisher {
 public:
  std::function<Result<void>(plugin::PublisherDefinition&)> on_definition;
  std::function<Result<void>(plugin::PublishContext&)> on_publish;
  std::function<Result<void>(plugin::Context&)> on_load;
  std::function<Result<void>(plugin::Context&)> on_unload;
  std::function<nlohmann::json(plugin::Context&)> on_info;

  Result<void> PluginDefinition(plugin::PublisherDefinition& def) override;
  Result<void> Publish(plugin::PublishContext& ctx) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  nlohmann::json CustomInfo(plugin::Context& ctx) override;
};

}  // namespace zelk::testing::v2plugin
