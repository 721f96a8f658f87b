// The publisher side of the public package: the plugin object a publisher plugin hands to the
// runner, the context a publish runs with, and the optional operations a publisher may offer.
//
//   class ToFile : public plugin::Publisher, public plugin::LoadablePublisher {
//    public:
//     Result<void> Load(plugin::Context& ctx) override {
//       ctx.Store("path", ctx.ConfigValue("path").value_or("/tmp/out"));
//       return {};
//     }
//     Result<void> Publish(plugin::PublishContext& ctx) override {
//       for (const auto& m : ctx.ListAllMetrics()) Write(m->Namespace()->String(), m->Value());
//       return {};
//     }
//   };
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/context.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// Context is a virtual base, as for CollectContext.
class PublishContext : public virtual Context {
 public:
  // A new list of every metric of the publish in progress, in the order received (between two
  // publishes, those of the last one). The lists share the metrics: a change made through one
  // (to a metric's tags) shows in every list.
  virtual std::vector<std::shared_ptr<Metric>> ListAllMetrics() const = 0;
  // The number of metrics ListAllMetrics gives.
  virtual size_t Count() const = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes one batch. Warnings added to the context come back with the result, also with an
  // error.
  virtual Result<void> Publish(PublishContext& ctx) = 0;
};

// What a publisher tells the library of itself when the plugin starts.
class PublisherDefinition {
 public:
  virtual ~PublisherDefinition() = default;
  // The example task's configuration, in YAML. Error: "invalid YAML provided by user: <reason>".
  virtual Result<void> DefineExampleConfig(std::string_view yaml) = 0;
  // -1 and up; "invalid instances limit" below.
  virtual Result<void> DefineInstancesLimit(int limit) = 0;
  // -1 and up; "invalid tasks limit" below.
  virtual Result<void> DefineTasksPerInstanceLimit(int limit) = 0;
};

// Optional operations of a publisher; the library finds them on the plugin's object with a
// dynamic cast.

class DefinablePublisher {
 public:
  virtual ~DefinablePublisher() = default;
  virtual Result<void> PluginDefinition(PublisherDefinition& def) = 0;
};

// Called when a task is loaded; an error refuses the task.
class LoadablePublisher {
 public:
  virtual ~LoadablePublisher() = default;
  virtual Result<void> Load(Context& ctx) = 0;
};

// Called when a task is unloaded; an error keeps the task loaded.
class UnloadablePublisher {
 public:
  virtual ~UnloadablePublisher() = default;
  virtual Result<void> Unload(Context& ctx) = 0;
};

// The plugin's own information on a loaded task, sent to the daemon as JSON.
class CustomizableInfoPublisher {
 public:
  virtual ~CustomizableInfoPublisher() = default;
  virtual nlohmann::json CustomInfo(Context& ctx) = 0;
};

}  // namespace zelk::plugin_lib::v2::plugin
