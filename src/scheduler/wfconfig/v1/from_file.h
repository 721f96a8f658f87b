// The readers of workflow-map files that the command-line client uses for a workflow manifest:
// YAML by keys (unknown keys ignored, a metric entry holds "version" only) and strict JSON.
//
//   auto wmap = FromYaml(file_bytes);   // Result<WorkflowMap>
//   auto wmap = FromJson(file_bytes);   // "Unrecognized key 'x' in workflow of task."
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "scheduler/wfconfig/v1/wmap.h"

namespace zelk::scheduler::wfconfig::v1 {

// Each returns a new map filled from the payload, or the reader's error unchanged.
Result<WorkflowMap> FromYaml(std::string_view payload);
Result<WorkflowMap> FromJson(std::string_view payload);

}  // namespace zelk::scheduler::wfconfig::v1
