// The tree of configuration nodes a task's workflow carries: nodes stored per namespace path, and
// a lookup that merges every node from the root down to a path into a new node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "pkg/ctree/tree.h"
#include "pkg/errors/errors.h"

namespace zelk::core::cdata {

class ConfigDataTree {
 public:
  using Path = pkg::ctree::ConfigTree::Path;

  // When set, the empty path stands for the path "/" in Add and Get. Returns the tree for
  // chaining after creation.
  ConfigDataTree& SetAllowNoNamespace(bool allow) {
    allow_no_namespace_ = allow;
    return *this;
  }

  // Stores `node` at `path` (see pkg::ctree::ConfigTree::Add, "Can't add a new root namespace").
  Result<void> Add(const Path& path, std::shared_ptr<ConfigDataNode> node);

  // A new node holding the items of the nodes on the way from the root to `path`, a deeper
  // node's item replacing a higher node's item of the same key; null when no node lies on the
  // way. The stored nodes are not changed, and later changes to the result do not reach them.
  std::shared_ptr<ConfigDataNode> Get(const Path& path) const;

  // The binary object form of the tree (the flag is not part of it).
  std::string EncodeBinary() const;
  Result<void> DecodeBinary(std::string_view data);

 private:
  const Path& Effective(const Path& path) const;

  pkg::ctree::ConfigTree c_tree_;
  bool allow_no_namespace_ = false;
};

}  // namespace zelk::core::cdata
