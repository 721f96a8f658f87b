// zelk-test-v2-collector-mock: a collector plugin of API v2 for tests, built on plugin library v2.
#include <memory>

#include "pkg/recovery/recovery.h"
#include "testing/plugins/v2/main_common.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr char kHelp[] = R"(zelk-test-v2-collector-mock: a collector plugin of API v2 for tests.

It defines the group "index" and the metrics /mock/[index]/value (unit "B", default) and
/mock/status. A collect adds "count" metrics /mock/<i>/value (default 1) of kind "kind" with the
tags of "tags" and "warnings" warnings, after "delay"; "fail_load", "fail_collect", "fail_unload"
and "throw" make the operation fail (these are keys of the task's configuration).
The plugin is named "mock-v2" unless ZELK_V2_MOCK_COLLECTOR says otherwise.

)";

}  // namespace

// The help request is dealt with before the environment is read, so printing the help doesn't
// depend on the settings. The exit status of the process is whatever StartCollector returns.
int main(int argc, char** argv) {
  namespace v2 = zelk::testing::plugins::v2;
  zelk::pkg::recovery::IgnoreSigpipe();
  v2::PrintHelpWhenAsked(argc, argv, kHelp);
  // One settings object serves twice: the collector is built from it, and its name and version are
  // what the runner is given. "mock-v2" is the name the help text promises as the default.
  v2::ProcessSettings s = v2::SettingsOrExit(v2::kMockCollectorEnv, "mock-v2");
  return zelk::plugin_lib::v2::runner::StartCollector(std::make_shared<v2::MockCollector>(s),
                                                      s.name, s.version);
}
