// The handshake of a plugin of API v2, as the daemon reads it. The input is read two ways: whole,
// as the body a remote plugin serves at its address (and as the handshake line plugin control v2
// reads again from a REST load), and as everything a local plugin program writes on its standard
// output, which the process runner splits into lines, logs, and whose handshake line it hands to
// the same reader. No process is started (scripted_output.h).
//
// A handshake that reads then goes where the daemon takes it: the plugin's record of name, type,
// version and limits, the name and type checks of a start, the details record the REST API
// writes as JSON (which must parse), and the gRPC connection to the address it names, made and
// closed without a call. The process is offline (offline.cc), so nothing is ever reached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "control/v2/details_response.h"
#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/data/response.h"
#include "core/details.h"
#include "core/plugin/types.h"
#include "pkg/json/json.h"
#include "pkg/semverutil/semverutil.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/scripted_output.h"

namespace data = zelk::control::v2::plugin::data;
namespace cv2 = zelk::control::v2;
namespace cp = zelk::core::plugin;

namespace {

void Use(const data::Response& resp) {
  auto shared = std::make_shared<const data::Response>(resp);
  auto details = std::make_shared<zelk::core::Details>();
  details->Path = "/plugins/fuzz-plugin";
  data::PluginBase base("fuzz-plugin", cp::PluginType::kCollector, zelk::pkg::semverutil::Version{},
                        details, shared);

  // The version read is complete, and its text reads back strictly as the same version.
  if (resp.Plugin.Version != zelk::pkg::semverutil::Version{}) {
    auto back = zelk::pkg::semverutil::Parse(resp.Plugin.Version.String());
    ZELK_FUZZ_CHECK(back.has_value() && *back == resp.Plugin.Version,
                    "a handshake's version writes a text that reads back as itself");
  }

  // What a start checks and logs.
  const std::string check =
      base.Name() != "fuzz-plugin"
          ? fmt::format("invalid name returned from plugin: {} (expected: {})", base.Name(),
                        "fuzz-plugin")
          : fmt::format("invalid type returned from plugin: {} (expected: {})",
                        cp::String(base.Type()), cp::String(cp::PluginType::kCollector));
  (void)check;
  (void)base.InstancesLimit();
  (void)base.TasksLimit();
  (void)base.Version().String();

  // The details record of an upload, as the REST API writes it.
  cv2::pluginDetailsResponseType record;
  record.Name_ = base.Name();
  record.Version_ = base.Version();
  record.Type = base.Type();
  record.Constraints = {base.InstancesLimit(), base.TasksLimit()};
  record.Binary = cv2::pluginDetailsBinaryType{false, details->Path, std::string(64, '0'), false,
                                               cv2::Hex(resp.Meta.RPCVersion)};
  cv2::pluginDetailsInstanceType inst;
  inst.GRPC = cv2::pluginDetailsGRPCType{
      resp.Meta.RPCVersion, resp.GRPC.IP, resp.GRPC.Port, "", "", "", false};
  inst.Profiling = cv2::pluginDetailsProfilingType{resp.Profiling.Enabled, resp.Profiling.Location};
  inst.Stats = cv2::pluginDetailsStatsType{resp.Stats.Enabled, resp.Stats.IP, resp.Stats.Port};
  record.Instances.push_back(std::move(inst));
  (void)record.TypeName();
  auto written = record.MarshalJSON();
  if (written) {
    ZELK_FUZZ_CHECK(zelk::pkg::json::Parse(*written).has_value(),
                    "the details record of a handshake is JSON");
  }

  // The connection to the address named, made and closed without a call.
  auto conn = zelk::control::v2::plugin::communication::grpc::NewClientConn(nullptr, base);
  if (conn) (void)(*conn)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view output = zelk::testing::fuzz::Text(data, size);

  // A remote plugin's body, read whole.
  {
    data::Response resp;
    if (data::UnmarshalJSON(output, resp)) Use(resp);
  }

  // A local plugin's standard output.
  zelk::testing::fuzz::WithScriptedPlugin(
      output, {"/plugins/fuzz-plugin", "--plugin-api-v2"}, [](cp::ExecutablePlugin& plugin) {
        data::Response resp;
        if (plugin.Run(std::chrono::seconds(5), resp, /*log_output=*/true)) Use(resp);
      });
  return 0;
}
