// A plugin's configuration policy: policy nodes stored per namespace path, so that the policy
// for a metric is the merge of every node from the root to the metric's namespace. Built when
// the plugin is loaded and only read afterwards; it takes no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpolicy/node.h"
#include "pkg/ctree/tree.h"
#include "pkg/errors/errors.h"

namespace zelk::core::cpolicy {

// A stored policy node with its full path.
struct KeyNode {
  std::vector<std::string> Key;
  std::shared_ptr<ConfigPolicyNode> node;
};

class ConfigPolicy {
 public:
  using Path = pkg::ctree::ConfigTree::Path;

  // Stores `node` at `path`; a path outside the root is refused with
  // "Can't add a new root namespace".
  Result<void> Add(const Path& path, std::shared_ptr<ConfigPolicyNode> node);

  // The merged node for `path`: a new empty node when none lies on the way, the stored node
  // itself (for reading only) when exactly one does, else a new node merged from the root down.
  std::shared_ptr<ConfigPolicyNode> Get(const Path& path) const;

  // Every stored node with its full path, depth first, parents before children.
  std::vector<KeyNode> GetAll() const;

  // {"config":{"root":{...}}} with each node's "node" member in the policy node's form.
  Result<std::string> MarshalJSON() const;
  // Rebuilds the policy from that form: a decoding error is returned; otherwise the policy gets
  // a new tree, filled from "config"."root" when present. A rule or tree error ends the reading
  // and is returned (nodes read before it stay).
  Result<void> UnmarshalJSON(std::string_view text);

  std::string EncodeBinary() const;
  Result<void> DecodeBinary(std::string_view data);

 private:
  pkg::ctree::ConfigTree config_;
};

}  // namespace zelk::core::cpolicy
