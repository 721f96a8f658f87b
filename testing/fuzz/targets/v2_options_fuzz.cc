// The options of a plugin of API v2, as the plugin library reads them: the command line the daemon
// writes, then the environment, then the checks, for each kind of plugin. The input holds one
// argument per line; a line that begins with "env:" is an environment entry instead. An
// environment entry that fails leaves the options as they were, and options that pass the checks
// have a JSON form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fuzz/fuzz_support.h"
#include "zelk-plugin-lib/v2/runner/flags.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace runner = zelk::plugin_lib::v2::runner;
using zelk::plugin_lib::v2::internal::PluginType;

namespace {

void Chain(PluginType type, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
  auto options = runner::ParseCmdLineOptions("fuzz-plugin", type, args, [](std::string_view) {});
  if (!options) {
    (void)options.error().Text();
    return;
  }
  const auto before = runner::MarshalOptions(*options);
  if (auto r = runner::ParseEnvOptions(env, &*options); !r) {
    ZELK_FUZZ_CHECK(runner::MarshalOptions(*options) == before,
                    "a failed environment leaves the options as they were");
    return;
  }
  if (!runner::ValidateOptions(*options)) return;
  ZELK_FUZZ_CHECK(runner::MarshalOptions(*options).has_value(), "checked options have a JSON form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  std::vector<std::string> args;
  std::vector<std::string> env;
  for (size_t start = 0; start < text.size() && args.size() + env.size() < 64;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (line.starts_with("env:")) {
      env.emplace_back(line.substr(4));
    } else {
      args.emplace_back(line);
    }
    start = lf + 1;
  }
  for (PluginType type :
       {PluginType::kCollector, PluginType::kPublisher, PluginType::kStreamingCollector}) {
    Chain(type, args, env);
  }
  (void)runner::logLevelHandler(text);
  return 0;
}
