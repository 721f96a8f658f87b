// The entry of every bridge program: it picks plugin library v1 or v2 (an argument holding
// "-plugin-api-v2" picks v2), turns the requested input names into the registry's (aliases such as
// influxdb_listener for socket_listener with the influx format), decides whether the program is a
// regular or a streaming collector and runs the matching bridge.
//
//   int main(int argc, char** argv) {
//     inputs::nginx::Register();
//     return bridge::RunProgram(argc, argv, "nginx");
//   }
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "zelk-plugin-lib/v1/plugin/meta.h"

namespace zelk::plugins::bridge {

// Returns when the plugin library returns; an error at once when the inputs cannot be served.
Result<void> StartBridgePlugin(const std::vector<std::string>& inputs,
                               const std::string& plugin_name, int64_t plugin_version, bool v2,
                               const pkg::semverutil::Version& full,
                               std::vector<plugin_lib::v1::plugin::MetaOpt> opts = {});

// The version text a program carries, set by the build ("v26.4.8").
std::string_view ProgramVersion();
// `text` as a version, or 0.0.0.
pkg::semverutil::Version safeParseVersion(std::string_view text);
// The major part, or 1 when it is 0.
int64_t pluginVersion(const pkg::semverutil::Version& v);
// Whether an argument (the program path included) holds "-plugin-api-v2".
bool WantsPluginAPIv2(const std::vector<std::string>& args);

// main of a bridge program serving `input`: 0 after a clean end, 1 when it could not start.
int RunProgram(int argc, char** argv, const std::string& input);

}  // namespace zelk::plugins::bridge
