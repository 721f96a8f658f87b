/*
 * Hands out the paths of the test programs from macros, and starts a program by spawning a
 * process::Process and moving it into a PluginProcess; a failed spawn is passed on as the error.
 */
#include "testing/plugins/plugin_process.h"

#include <utility>

namespace zelk::testing::plugins {

std::string MockCollectorPath() { return ZELK_MOCK_COLLECTOR_PATH; }
std::string MockStreamCollectorPath() { return ZELK_MOCK_STREAM_COLLECTOR_PATH; }
std::string PassthroughProcessorPath() { return ZELK_PASSTHROUGH_PROCESSOR_PATH; }
std::string FilePublisherPath() { return ZELK_FILE_PUBLISHER_PATH; }

PluginProcess::PluginProcess(process::Process child) : process::Process(std::move(child)) {}

Result<PluginProcess> PluginProcess::Start(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  // path also becomes argv[0], so args start at argv[1].
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = process::Process::Spawn(argv, {.env = env, .search_path = false});
  if (!child) return Unexpected(child.error());
  return PluginProcess(std::move(*child));
}

}  // namespace zelk::testing::plugins
