// The handshake of a plugin of API v1, as the daemon reads it: the input is everything the plugin
// writes on its standard output. The process runner splits it into lines, logs them, picks the
// handshake line and hands it to the reader of the handshake response. No process is started: a
// double of the process handle writes the input into the pipe the runner reads, then reports
// exit status 0.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "control/v1/plugin/response.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/scripted_output.h"

namespace v1 = zelk::control::v1::plugin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view output = zelk::testing::fuzz::Text(data, size);

  // The reader on its own, over the whole input as one line.
  {
    v1::Response response;
    (void)v1::UnmarshalJSON(output, response);
    v1::PluginMeta meta;
    (void)v1::UnmarshalJSON(output, meta);
  }

  zelk::testing::fuzz::WithScriptedPlugin(
      output, {"/plugins/fuzz-plugin", "{}"}, [](zelk::core::plugin::ExecutablePlugin& plugin) {
        v1::Response response;
        (void)plugin.Run(std::chrono::seconds(5), response, /*log_output=*/true);
      });
  return 0;
}
