// Helpers shared by the tests of this folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/cdata/node.h"
#include "testing/support/temp_dir.h"

namespace zelk::core::control::testing {

using TempDir = ::zelk::testing::support::TempDir;

// The JSON text of `key` in `node`, or "<absent>" / "<no node>".
inline std::string Item(const std::shared_ptr<cdata::ConfigDataNode>& node, std::string_view key) {
  if (!node) return "<no node>";
  auto table = node->TableCopy();
  auto it = table.find(key);
  return it == table.end() ? "<absent>" : it->second.MarshalJSON().value();
}

}  // namespace zelk::core::control::testing
