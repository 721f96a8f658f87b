// Plugins lists, the workflow of a version-2 task manifest: the strict reader, one workflow per
// entry, and the JSON and text forms. A list that reads writes a JSON form that reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/json/writer.h"
#include "scheduler/wfconfig/v2/plugins.h"
#include "scheduler/workflow/workflow.h"
#include "testing/fuzz/fuzz_support.h"

namespace v2 = zelk::scheduler::wfconfig::v2;
namespace workflow = zelk::scheduler::workflow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  if (v2::WorkflowPlugins plugins; v2::UnmarshalJSON(text, plugins)) {
    zelk::pkg::json::Writer w;
    v2::WriteJson(w, plugins);
    auto written = std::move(w).Finish();
    ZELK_FUZZ_CHECK(written.has_value(), "a list that reads can be written");
    v2::WorkflowPlugins again;
    ZELK_FUZZ_CHECK(v2::UnmarshalJSON(*written, again).has_value(), "the written list reads back");
    (void)v2::String(plugins);
    for (const auto& p : plugins) {
      if (!p) continue;
      (void)p->GetMetrics();
      (void)p->GetConfigTree();
    }
    (void)v2::ToWorkflows(plugins, workflow::TaskVersion::kPluginsV2);
  }
  if (v2::PublishWorkflowMapNode node; v2::UnmarshalJSON(text, node)) {
    (void)node.GetConfigNode();
    (void)node.String("  ");
  }
  return 0;
}
