// The configuration node: a lock-guarded table of typed configuration values, shared by
// std::shared_ptr among its holders (a workflow's tree, the metric it configures, the control
// configuration).
//
//   auto node = ConfigDataNode::New();
//   node->AddItem("host", ctypes::ConfigValueStr{"localhost"});
//   node->UnmarshalJSON(R"({"port":8080,"ratio":0.5})");
//   node->MarshalJSON();  // {"port":8080,"ratio":0.5}   (host was replaced by the read)
//
// No operation holds two node locks at once: the merges take a copy of the other node's items
// under its lock before they change their own table under their own lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ctypes/ctypes.h"
#include "pkg/ctree/tree.h"
#include "pkg/errors/errors.h"

namespace zelk::core::cdata {

class ConfigDataNode : public pkg::ctree::Node,
                       public std::enable_shared_from_this<ConfigDataNode> {
 public:
  ConfigDataNode() = default;
  // A node around `table`, which becomes its table.
  explicit ConfigDataNode(ctypes::ConfigTable table) : table_(std::move(table)) {}
  ConfigDataNode(const ConfigDataNode&) = delete;
  ConfigDataNode& operator=(const ConfigDataNode&) = delete;

  static std::shared_ptr<ConfigDataNode> New() { return std::make_shared<ConfigDataNode>(); }
  static std::shared_ptr<ConfigDataNode> New(ctypes::ConfigTable table) {
    return std::make_shared<ConfigDataNode>(std::move(table));
  }

  // Sets `key` to `value`, replacing an earlier value; an empty key is ignored.
  void AddItem(std::string_view key, ctypes::ConfigValue value);

  // The node's own table, not a copy: changes made through it reach the node. NOT thread-safe:
  // use it only while the node is not shared with other threads (as when a metric's or a
  // plugin's configuration is being prepared); everyone else uses TableCopy.
  ctypes::ConfigTable& Table();
  // A copy of the table, taken under the lock.
  ctypes::ConfigTable TableCopy() const;

  // Removes `key`; a missing key is no error.
  void DeleteItem(std::string_view key);

  // Copies every item of `other` in with AddItem (other's values win, empty keys are skipped);
  // returns this node.
  ConfigDataNode& Merge(const ConfigDataNode& other);
  // Replaces the table by `other`'s items overlaid by this node's items (this node's values win);
  // returns this node.
  ConfigDataNode& ReverseMergeInPlace(const ConfigDataNode& other);
  // A new node holding `other`'s items overlaid by this node's items; neither node changes.
  std::shared_ptr<ConfigDataNode> ReverseMerge(const ConfigDataNode& other) const;
  // Adds each item of `defaults` whose key the node lacks.
  void ApplyDefaults(const ctypes::ConfigTable& defaults);

  // The JSON object of the table, members in ascending byte order of their keys. Fails when a
  // value has no JSON form (a NaN or infinite float).
  Result<std::string> MarshalJSON() const;
  // Replaces the table by the items of the first JSON value of `text` (an object, or null for an
  // empty table): strings, integers (literals that read as base-10 int64), floats (other
  // literals that read as float64; ones out of range, such as 1e400, are dropped), booleans, and
  // interface values for null, lists and objects (their numbers keep their digits). A reader
  // error is returned and leaves the table empty.
  Result<void> UnmarshalJSON(std::string_view text);

  // The binary object form (see pkg/ctree/binary.h): the table as one map.
  std::string EncodeBinary() const;
  // Replaces the table by the one `data` holds; on failure the node is left as it was.
  Result<void> DecodeBinary(std::string_view data);
  // Reads one node written by EncodeBinary from `r`.
  static Result<std::shared_ptr<ConfigDataNode>> Decode(pkg::ctree::BinaryReader& r);

  // Tree value operations: `other` must be a ConfigDataNode (anything else is a programming
  // error and throws std::logic_error). Merge merges in place and returns this node, which must
  // be owned by a std::shared_ptr (as New makes it).
  std::shared_ptr<pkg::ctree::Node> Merge(const std::shared_ptr<pkg::ctree::Node>& other) override;
  void WriteJson(pkg::json::Writer& w) const override;
  void EncodeBinary(pkg::ctree::BinaryWriter& w) const override;

 private:
  mutable std::mutex mutex_;
  ctypes::ConfigTable table_;
};

// The JSON form of a node that may be absent: "null" for none.
Result<std::string> MarshalJSON(const std::shared_ptr<const ConfigDataNode>& node);

}  // namespace zelk::core::cdata
