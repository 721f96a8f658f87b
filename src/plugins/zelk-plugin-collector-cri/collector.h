// The plugin object of zelk-plugin-collector-cri. A task connects to its container runtime once,
// when it loads; every collect then reports, for each container the runtime knows, its lifecycle
// values (uptime, created_at, started_at, finished_at, exit_code) and every number of its
// statistics document, all under |cri|container| and told apart by the container's tags: the
// runtime's version, the container's labels and annotations, its state, id and image.
//
//   auto plugin = std::make_shared<collectorPlugin>("1.1.3");
//   return runner::StartCollector(plugin, "cri", "1.1.3");
//
// Each container is read by a worker of its own on a parked thread (pkg/recovery's GoDetached),
// all at once, and the collect returns when every worker has ended; what a worker meets is
// logged and never fails the collect. The first metric the library refuses ends that
// container's values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-cri/api/api.h"
#include "zelk-nvutils/maps/flatten_json.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::cri {

namespace plugin = plugin_lib::v2::plugin;

// Makes a task's runtime client from its raw configuration: the settings read and the endpoint
// found, then the connection and the detection of the runtime's API.
using ClientMaker = std::function<Result<std::unique_ptr<api::Client>>(std::string_view raw)>;

// The program's client maker: cri/config's Parse, then client::New over client::NewConn.
Result<std::unique_ptr<api::Client>> NewRuntimeClient(std::string_view raw);

// The state of one task, kept in its context under "collector".
struct collector {
  std::shared_ptr<api::Client> cli;
};

inline constexpr std::string_view kStoreKey = "collector";

class collectorPlugin : public plugin::Collector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  explicit collectorPlugin(std::string version, ClientMaker make_client = NewRuntimeClient);

  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;

  std::string Name() const { return "cri"; }
  std::string Version() const { return version_; }

 private:
  std::string version_;
  ClientMaker make_client_;
};

// The flattener's array handler of this program: block-I/O entries ({"device": "/dev/sda",
// "op": "Read", "value": 10}) of one list grouped by device, each device one member with an
// entry per operation in lower case ({"read": 10}); any other element stays under its position.
Result<nvutils::maps::RawMembers> GroupBlockIO(std::string_view raw);

}  // namespace zelk::plugins::cri
