// zelk-test-v2-streaming-collector-mock: a streaming collector plugin of API v2 for tests, built
// on plugin library v2.
#include <memory>

#include "pkg/recovery/recovery.h"
#include "testing/plugins/v2/main_common.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr char kHelp[] =
    R"(zelk-test-v2-streaming-collector-mock: a streaming collector plugin of API v2 for tests.

It defines what zelk-test-v2-collector-mock defines. A stream adds, after "delay" and then every
"interval" (default 1s), "count" metrics /mock/<i>/value of kind "kind" with the tags of "tags"
and "warnings" warnings, "batches" times (default: until the stream ends); "fail_load",
"fail_collect", "fail_unload" and "throw" make the operation fail (keys of the task's
configuration). The plugin is named "mock-streaming-v2" unless
ZELK_V2_MOCK_STREAMING_COLLECTOR says otherwise.

)";

}  // namespace

int main(int argc, char** argv) {
  namespace v2 = zelk::testing::plugins::v2;
  zelk::pkg::recovery::IgnoreSigpipe();
  v2::PrintHelpWhenAsked(argc, argv, kHelp);
  v2::ProcessSettings s = v2::SettingsOrExit(v2::kMockStreamingCollectorEnv, "mock-streaming-v2");
  return zelk::plugin_lib::v2::runner::StartStreamingCollector(
      std::make_shared<v2::MockStreamingCollector>(s), s.name, s.version);
}
