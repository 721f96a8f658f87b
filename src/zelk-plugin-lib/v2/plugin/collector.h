// The collector side of the public package: the plugin objects a collector plugin hands to the
// runner and the context a collect runs with.
//
//   class Cpu : public plugin::Collector {
//    public:
//     Result<void> Collect(plugin::CollectContext& ctx) override {
//       return ctx.AddMetric("/cpu/[core=0]/usage", 0.5, {plugin::MetricUnit("%")});
//     }
//   };
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/context.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::plugin {

// Ends one AlwaysApply registration.
class Dismisser {
 public:
  virtual ~Dismisser() = default;
  // Metrics added after this returns no longer get the registration's modifiers.
  virtual void Dismiss() = 0;
};

// Context is a virtual base so that the library's collect context can take its common part from
// the task context it shares with publishers.
class CollectContext : public virtual Context {
 public:
  // Adds one metric to the request's results. The metric gets, in this order: the modifiers of
  // this call, then those of every active AlwaysApply registration whose selector matches its
  // namespace, in the order the registrations were made.
  virtual Result<void> AddMetric(std::string_view ns, MetricValue value,
                                 Modifiers modifiers = {}) = 0;
  // Applies `modifiers` to every metric added later whose namespace matches `selector`, until
  // dismissed. Error: "can't apply modifiers: <reason>".
  virtual Result<std::shared_ptr<Dismisser>> AlwaysApply(std::string_view selector,
                                                         Modifiers modifiers) = 0;
  virtual void DismissAllModifiers() = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<void> Collect(CollectContext& ctx) = 0;
};

class StreamingCollector {
 public:
  virtual ~StreamingCollector() = default;
  // Runs for the whole stream, adding metrics as they come, until the context is done.
  virtual Result<void> StreamingCollect(CollectContext& ctx) = 0;
};

}  // namespace zelk::plugin_lib::v2::plugin
