// zelk-test-v2-publisher-file: a publisher plugin of API v2 for tests, built on plugin library v2.
// It appends what it publishes to the file its task names, one JSON line per publish.
#include <memory>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/context.h"
#include "testing/plugins/v2/main_common.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr char kHelp[] = R"(zelk-test-v2-publisher-file: a publisher plugin of API v2 for tests.

A publish appends one JSON line to the task's "file" (required):
  {"task_id": "<id>", "config": {<the task's configuration>},
   "metrics": [{"namespace": "/mock/[index=0]/value", "elements": [{"name", "value",
                "description"}], "kind": "int64", "value": 0, "tags": {..},
                "timestamp": <RFC 3339 with nanoseconds, UTC>, "unit": "B", "description": ".."}]}
A summary is written as {"count", "sum"}, a histogram as {"count", "sum", "bounds", "values"}.
"warnings", "delay", "fail_load", "fail_unload", "fail" (after writing) and "throw" are further
keys of the task's configuration. The plugin is named "mock-file-v2" unless
ZELK_V2_FILE_PUBLISHER says otherwise.

)";

}  // namespace

int main(int argc, char** argv) {
  namespace v2 = zelk::testing::plugins::v2;
  zelk::pkg::recovery::IgnoreSigpipe();
  v2::PrintHelpWhenAsked(argc, argv, kHelp);
  v2::ProcessSettings s = v2::SettingsOrExit(v2::kFilePublisherEnv, "mock-file-v2");
  return zelk::plugin_lib::v2::runner::StartPublisherWithContext(
      zelk::pkg::sync::Context(), std::make_shared<v2::FilePublisher>(s), s.name, s.version);
}
