/*
 * Keeps policy nodes in a tree by namespace path and answers a lookup with the merge the tree
 * makes along that path. Storing, listing and encoding are handed to the tree; the code here casts
 * its generic nodes back to policy nodes and rebuilds the tree from JSON. That reading goes from
 * the root down, so a parent's node is added before those of its children.
 */
#include "core/cpolicy/policy.h"

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::cpolicy {

namespace json = pkg::json;

Result<void> ConfigPolicy::Add(const Path& path, std::shared_ptr<ConfigPolicyNode> node) {
  return config_.Add(path, std::move(node));
}

std::shared_ptr<ConfigPolicyNode> ConfigPolicy::Get(const Path& path) const {
  // The cast of a null pointer is null, so a path without nodes ends in the new empty node below
  // and callers need no null check.
  auto merged = std::dynamic_pointer_cast<ConfigPolicyNode>(config_.Get(path));
  if (!merged) return ConfigPolicyNode::New();
  return merged;
}

std::vector<KeyNode> ConfigPolicy::GetAll() const {
  std::vector<KeyNode> out;
  for (auto& kn : config_.GetAll()) {
    out.push_back(KeyNode{std::move(kn.Key), std::dynamic_pointer_cast<ConfigPolicyNode>(kn.node)});
  }
  return out;
}

Result<std::string> ConfigPolicy::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("config");
  config_.WriteJson(w);
  w.EndObject();
  return std::move(w).Finish();
}

namespace {

// Trees are read recursively; this bounds the stack that takes.
constexpr int kMaxDepth = 1000;

// Reads one node object of the tree's JSON form; its path is `path` (its parent's) followed by
// its "keys".
Result<void> ReadNode(const nlohmann::json& obj, std::vector<std::string>& path,
                      pkg::ctree::ConfigTree& tree, int depth) {
  if (depth > kMaxDepth) return Fail("configuration policy nested too deeply");
  // An object may add several keys, or none, to the path shared with its siblings. The old length
  // is kept so that the path can be cut back before the next sibling is read.
  size_t parent_size = path.size();
  if (auto keys = obj.find("keys"); keys != obj.end() && keys->is_array()) {
    for (const auto& k : *keys) {
      if (k.is_string()) path.push_back(k.get<std::string>());
    }
  }
  if (auto node = obj.find("node"); node != obj.end() && node->is_object()) {
    if (auto rules = node->find("rules"); rules != node->end()) {
      auto pn = ConfigPolicyNode::New();
      // Rules are read before the node enters the tree, so a node with a failing rule is not
      // stored.
      if (auto r = pn->AddRulesFromJson(*rules); !r) return r;
      if (auto r = tree.Add(path, std::move(pn)); !r) return r;
    }
  }
  if (auto nodes = obj.find("nodes"); nodes != obj.end() && nodes->is_array()) {
    for (const auto& c : *nodes) {
      if (!c.is_object()) continue;
      if (auto r = ReadNode(c, path, tree, depth + 1); !r) return r;
    }
  }
  path.resize(parent_size);
  return {};
}

}  // namespace

Result<void> ConfigPolicy::UnmarshalJSON(std::string_view text) {
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (!doc) return Unexpected(doc.error());
  // The old tree is dropped only once the text has parsed: malformed text leaves the policy as it
  // was, while a valid document without a root empties it.
  config_ = pkg::ctree::ConfigTree();
  auto config = doc->find("config");
  if (config == doc->end() || !config->is_object()) return {};
  auto root = config->find("root");
  if (root == config->end() || !root->is_object()) return {};
  std::vector<std::string> path;
  return ReadNode(*root, path, config_, 0);
}

std::string ConfigPolicy::EncodeBinary() const { return config_.EncodeBinary(); }

Result<void> ConfigPolicy::DecodeBinary(std::string_view data) {
  return config_.DecodeBinary(
      data, [](pkg::ctree::BinaryReader& r) -> Result<std::shared_ptr<pkg::ctree::Node>> {
        auto node = ConfigPolicyNode::Decode(r);
        if (!node) return Unexpected(node.error());
        return std::shared_ptr<pkg::ctree::Node>(std::move(*node));
      });
}

}  // namespace zelk::core::cpolicy
