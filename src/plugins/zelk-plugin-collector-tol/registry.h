// The sub-collector registry of tol: a process-wide table of sub-collector names, as a task's
// configuration writes them, to the creators that make their instances. This header is the
// contract every sub-collector is written against:
//
//   class dockerPluginCreator final : public tol::CollectorCreator {
//    public:
//     std::shared_ptr<plugin::Collector> Create() override {
//       return std::make_shared<collectorPlugin>();
//     }
//     std::shared_ptr<plugin::DefinableCollector> Definitor() override {
//       return std::make_shared<collectorPlugin>();
//     }
//   };
//   // in tol's main, before the plugin starts:
//   tol::registerCollector("docker", std::make_shared<dockerPluginCreator>());
//
// An instance is a plugin::Collector that may also offer plugin::LoadableCollector,
// plugin::UnloadableCollector and plugin::DefinableCollector; the multi-collector finds them with
// a dynamic cast. An instance keeps nothing itself: what it needs for a task it stores in the
// task's context, which the multi-collector hands it as a view of its own (views.h).
//
// One lock guards the tables and is held while a creator runs, so at most one instance is made at
// a time; a creator must not call back into the registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::tol {

namespace plugin = plugin_lib::v2::plugin;

// Makes the instances of one sub-collector.
class CollectorCreator {
 public:
  virtual ~CollectorCreator() = default;
  // A new, empty instance; nullptr when none can be made.
  virtual std::shared_ptr<plugin::Collector> Create() = 0;
  // An instance seen as the definer of the sub-collector's metrics; nullptr when it defines
  // none.
  virtual std::shared_ptr<plugin::DefinableCollector> Definitor() = 0;
};

// Makes the instances of one streaming sub-collector.
class StreamerCreator {
 public:
  virtual ~StreamerCreator() = default;
  // A new, empty instance; nullptr when none can be made.
  virtual std::shared_ptr<plugin::StreamingCollector> Create() = 0;
};

// Adds `creator` under `name` (exact text, letter case counts). A second registration of a name
// is logged as "Sub-plugin already registered" and ignored; the first one stays.
void registerCollector(std::string name, std::shared_ptr<CollectorCreator> creator);

// A new instance of the named sub-collector. Errors: "subplugin not available: <name>",
// "failed to instantiate sub-plugin: <name>" (the creator made none).
Result<std::shared_ptr<plugin::Collector>> CreateCollector(std::string_view name);
// The same for streaming sub-collectors, of which this program registers none.
Result<std::shared_ptr<plugin::StreamingCollector>> CreateStreamer(std::string_view name);

// A registered sub-collector's definer, with the name it is registered under.
struct Definable {
  std::string name;
  std::shared_ptr<plugin::DefinableCollector> collector;
};
// One definer from each registered creator whose Definitor gave one, in no fixed order.
std::vector<Definable> Definables();

}  // namespace zelk::plugins::tol
