/*
 * Wraps the map readers so that a caller gets the filled map or the error as one result, never a
 * partly filled map.
 */
#include "scheduler/wfconfig/v1/from_file.h"

namespace zelk::scheduler::wfconfig::v1 {

Result<WorkflowMap> FromYaml(std::string_view payload) {
  WorkflowMap wmap;
  if (auto r = UnmarshalYAML(payload, wmap); !r) return Unexpected(r.error());
  return wmap;
}

Result<WorkflowMap> FromJson(std::string_view payload) {
  WorkflowMap wmap;
  if (auto r = UnmarshalJSON(payload, wmap); !r) return Unexpected(r.error());
  return wmap;
}

}  // namespace zelk::scheduler::wfconfig::v1
