// A tree that stores one value per namespace path and answers a lookup with the merge of every
// value from the root down to the path, so that settings made higher up reach everything below
// and deeper settings override them.
//
//   ConfigTree t;
//   t.Add({"intel", "cpu"}, cpu_settings);
//   t.Add({"intel", "cpu", "load"}, load_settings);
//   t.Get({"intel", "cpu", "load", "avg"});  // cpu_settings merged with load_settings
//
// A tree takes no lock: it is filled by one thread before it is shared, and lookups change
// nothing in it, so any number of threads may read it at once.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ctree/binary.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::pkg::ctree {

// A value stored in the tree.
class Node {
 public:
  virtual ~Node() = default;
  // The merge of this value with `other`, `other`'s settings winning. Whether this value changes
  // is the implementation's business (configuration nodes merge in place, policy nodes into a
  // new node).
  virtual std::shared_ptr<Node> Merge(const std::shared_ptr<Node>& other) = 0;
  // The value's own JSON form, for the tree's JSON form.
  virtual void WriteJson(json::Writer& w) const = 0;
  // The value's binary object form, for the tree's binary form.
  virtual void EncodeBinary(BinaryWriter& w) const = 0;
};

// Reads one value written by Node::EncodeBinary.
using ValueDecoder = std::function<Result<std::shared_ptr<Node>>(BinaryReader& r)>;

// A stored value with its full path.
struct KeyNode {
  std::vector<std::string> Key;
  std::shared_ptr<Node> node;
};

class ConfigTree {
 public:
  using Path = std::vector<std::string>;

  // Stores `value` at `path`, replacing a value stored there before. An empty path changes
  // nothing. The first addition fixes the root: a path whose first element differs from it is
  // refused with "Can't add a new root namespace" and the tree stays as it was.
  Result<void> Add(const Path& path, std::shared_ptr<Node> value);

  // The values on the way from the root to the deepest node `path` reaches, root first. Elements
  // of `path` beyond the deepest stored node are ignored.
  std::vector<std::shared_ptr<Node>> Gather(const Path& path) const;

  // The merged value for `path`: null when no value lies on the way, the stored value itself
  // when exactly one does, else the values folded from the root down with Merge (the deeper
  // value wins).
  std::shared_ptr<Node> Get(const Path& path) const;

  // Every node holding a value with its full path, depth first, parents before children.
  std::vector<KeyNode> GetAll() const;

  // {"root": {"nodes": [...], "keys": [...], "keysbytes": "<base64>", "node": <value>}}; a node
  // without children writes "nodes": null, one without a value "node": null, a tree without a
  // root "root": null.
  void WriteJson(json::Writer& w) const;
  Result<std::string> MarshalJSON() const;

  // The binary object form: the root node as its children, its keys, its key bytes and its value
  // in a row (an empty root node for a tree without one).
  void EncodeBinary(BinaryWriter& w) const;
  std::string EncodeBinary() const;
  // Replaces the tree by the one `r` holds; values are read with `decode`. On failure the tree
  // is left as it was.
  Result<void> DecodeBinary(BinaryReader& r, const ValueDecoder& decode);
  Result<void> DecodeBinary(std::string_view data, const ValueDecoder& decode);

  // A debugging aid: one line per node, parents before children, "<parent line>/[keys](true)"
  // where the last word tells whether the node holds a value.
  void Print(std::FILE* out = stdout) const;

  bool empty() const { return !root_.has_value(); }

 private:
  struct TreeNode {
    std::vector<TreeNode> nodes;
    std::vector<std::string> keys;
    std::string keys_bytes;
    std::shared_ptr<Node> node;
  };

  static void GatherFrom(const TreeNode& n, std::span<const std::string> rest,
                         std::vector<std::shared_ptr<Node>>& out);
  static bool Matches(const TreeNode& n, std::span<const std::string> rest);
  static void WriteNode(const TreeNode& n, json::Writer& w);
  static void EncodeNode(const TreeNode& n, BinaryWriter& w);
  static Result<void> DecodeNode(BinaryReader& r, const ValueDecoder& decode, TreeNode& n,
                                 int depth);

  std::optional<TreeNode> root_;
};

}  // namespace zelk::pkg::ctree
