// Merging a list of configuration nodes into one JSON configuration, the earlier node winning:
// a later node only contributes keys, at any depth of nested objects, that the earlier ones
// lack. Plugin control hands the task's node first and the plugin's configuration template
// second.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cdata/node.h"
#include "pkg/errors/errors.h"

namespace zelk::core::cdata {

// Nested objects shared by two nodes are merged down to this many levels below the nodes' own
// tables; sharing deeper nesting fails the merge.
inline constexpr int kMaxMergeDepth = 32;

struct SafeMerged {
  // The merged configuration's JSON text; empty on error.
  std::string text;
  // The same configuration as a JSON object of plain numbers (integers that fit int64 or uint64
  // stay integers, so 2^53+1 keeps its digits; other numbers are doubles). On an error from a
  // later node it holds what was merged before it.
  nlohmann::json tree = nlohmann::json::object();
  std::optional<Error> error;
};

// Merges `nodes` (null entries count as empty nodes). An empty list gives "{}".
SafeMerged SafeMergeAndMarshal(const std::vector<std::shared_ptr<const ConfigDataNode>>& nodes);

}  // namespace zelk::core::cdata
