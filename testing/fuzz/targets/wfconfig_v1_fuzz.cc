// Workflow maps, the workflow of a version-1 task manifest: the strict JSON reader and the YAML
// reader, the in-memory workflow made from a map, and its JSON, YAML and text forms. A map that
// reads writes a JSON form that reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scheduler/wfconfig/v1/wmap.h"
#include "scheduler/workflow/workflow.h"
#include "testing/fuzz/fuzz_support.h"

namespace v1 = zelk::scheduler::wfconfig::v1;
namespace workflow = zelk::scheduler::workflow;

namespace {

void Use(const v1::WorkflowMap& wmap) {
  (void)wmap.ToWorkflow(workflow::TaskVersion::kPluginsV1);
  (void)wmap.String();
  (void)wmap.ToYaml();
  if (wmap.Collect) {
    (void)wmap.Collect->GetMetrics();
    (void)wmap.Collect->GetConfigTree();
  }
  auto written = wmap.ToJson();
  ZELK_FUZZ_CHECK(written.has_value(), "a map that reads can be written");
  v1::WorkflowMap again;
  ZELK_FUZZ_CHECK(v1::UnmarshalJSON(*written, again).has_value(), "the written map reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  if (v1::WorkflowMap wmap; v1::UnmarshalJSON(text, wmap)) Use(wmap);
  if (v1::WorkflowMap wmap; v1::UnmarshalYAML(text, wmap)) Use(wmap);
  if (v1::PublishWorkflowMapNode node; v1::UnmarshalJSON(text, node)) {
    (void)node.GetConfigNode();
    (void)node.String("  ");
  }
  return 0;
}
