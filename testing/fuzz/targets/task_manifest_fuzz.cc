// Task manifests in YAML or JSON, as the REST API, holtc and task autoload hand them to the one
// manifest reader: the body read and converted, the strict reader, and the creation of the task
// or tasks (schedule, workflow map v1 or plugins list v2, settings) through a task creator that
// records them. Every third input has the creator refuse its second task, so a version-2 manifest
// takes back the tasks it made.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/task_manifest/manifest.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/scheduler/recording_task_creator.h"

namespace manifest = zelk::core::task_manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  manifest::TaskCreationRequest request;
  std::istringstream body{std::string(text)};
  manifest::BodyStatus status = manifest::UnmarshalBody(
      [&request](std::string_view json) { return manifest::UnmarshalJSON(json, request); }, body);
  if (status.status == 200) {
    ZELK_FUZZ_CHECK(!status.error.has_value(), "a body that reads has no error");
    (void)request.MarshalJSON();
    if (request.WorkflowMap) {
      (void)request.WorkflowMap->ToJson();
      (void)request.WorkflowMap->String();
    }
  } else {
    ZELK_FUZZ_CHECK(status.error.has_value(), "a body that does not read says why");
  }

  zelk::testing::scheduler::RecordingTaskCreator creator;
  if (size % 3 == 0) creator.fail_at = 1;
  std::istringstream again{std::string(text)};
  auto tasks = manifest::CreateTasksFromContent(again, std::nullopt, &creator);
  if (tasks) {
    for (const auto& t : *tasks) ZELK_FUZZ_CHECK(t != nullptr, "every task made is there");
  }
  return 0;
}
