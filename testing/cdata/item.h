// Reading one item of a configuration node in tests, as its JSON text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/cdata/node.h"

namespace zelk::testing::cdata {

// The JSON text of `key`'s value in `node` ("10", "\"text\""), or "<absent>" / "<no node>".
inline std::string Item(const std::shared_ptr<core::cdata::ConfigDataNode>& node,
                        std::string_view key) {
  if (!node) return "<no node>";
  auto table = node->TableCopy();
  auto it = table.find(key);
  return it == table.end() ? "<absent>" : it->second.MarshalJSON().value();
}

}  // namespace zelk::testing::cdata
