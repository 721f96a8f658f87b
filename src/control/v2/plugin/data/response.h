// The handshake of a plugin of API v2, as the daemon reads it: the JSON document a plugin program
// prints as its first JSON line, that a remote plugin serves at its URI, or that a compiled-in
// plugin hands over in process.
//
//   Response r;
//   if (auto ok = UnmarshalJSON(line, r); !ok) return Fail(ok.error());
//   r.GRPC.IP, r.GRPC.Port   // where to connect
//
// Keys are matched without regard to case ("grpc", "GRPC"); unknown keys are ignored. The plugin
// version must be a complete semantic version ("1.2.3"): "1.2" fails the decoding.
#pragma once

#include <string>
#include <string_view>

#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v2::plugin::data {

struct Response {
  struct MetaSection {
    std::string RPCVersion;  // protocol version of the plugin, "2.0.0"
  };
  struct PluginSection {
    std::string Name;
    pkg::semverutil::Version Version;
    core::plugin::PluginType Type = core::plugin::PluginType::kCollector;
  };
  struct ConstraintsSection {
    int InstancesLimit = 0;  // how many instances of the plugin may run
    int TasksLimit = 0;      // how many tasks one instance may serve
  };
  struct GRPCSection {
    std::string IP;
    int Port = 0;
  };
  struct ProfilingSection {
    bool Enabled = false;
    std::string Location;
  };
  struct StatsSection {
    bool Enabled = false;
    std::string IP;
    int Port = 0;
  };

  MetaSection Meta;
  PluginSection Plugin;
  ConstraintsSection Constraints;
  GRPCSection GRPC;
  ProfilingSection Profiling;
  StatsSection Stats;
};

// Reads a handshake document into `out`, over its current values (callers hand a fresh record).
// Fails with the JSON reader's error, "json: cannot unmarshal ..." for a value of the wrong kind,
// or the strict semantic-version reader's error for a plugin version that is not complete.
Result<> UnmarshalJSON(std::string_view json, Response& out);

}  // namespace zelk::control::v2::plugin::data
