// ConfigType: the configuration handed to a collector's metric-type query. It holds one shared
// configuration node and forwards to it; reading JSON or binary data replaces the held node only
// when the data decode.
//
//   ConfigType config;                       // holds a new empty node
//   config.UnmarshalJSON(R"({"port":8080})");  // 8080 is an integer value
//   config.Table();                          // {"port": 8080}
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/cdata/node.h"
#include "core/ctypes/ctypes.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::ctree {
class BinaryWriter;
class BinaryReader;
}  // namespace zelk::pkg::ctree

namespace zelk::control::v1::plugin {

class ConfigType {
 public:
  // Holds a new empty node.
  ConfigType();
  // Holds `node`; a null node is replaced by a new empty one.
  explicit ConfigType(std::shared_ptr<core::cdata::ConfigDataNode> node);

  // The held node (never null).
  const std::shared_ptr<core::cdata::ConfigDataNode>& Node() const { return node_; }

  void AddItem(std::string_view key, core::ctypes::ConfigValue value);
  void ApplyDefaults(const core::ctypes::ConfigTable& defaults);
  void DeleteItem(std::string_view key);
  // Merges `other` into the held node; returns this value.
  ConfigType& Merge(const core::cdata::ConfigDataNode& other);
  // A new node: `other`'s items overlaid by the held node's items.
  std::shared_ptr<core::cdata::ConfigDataNode> ReverseMerge(
      const core::cdata::ConfigDataNode& other) const;
  ConfigType& ReverseMergeInPlace(const core::cdata::ConfigDataNode& other);
  // A copy of the held node's table, taken under its lock.
  core::ctypes::ConfigTable Table() const;

  // The held node's JSON object.
  Result<std::string> MarshalJSON() const;
  // Reads `text` into a new node (whole numbers become integer values) and holds it; on failure
  // the reader's error is returned and the old node stays.
  Result<void> UnmarshalJSON(std::string_view text);

  // The held node's binary form as one bytes value of the binary object codec.
  void EncodeBinary(pkg::ctree::BinaryWriter& w) const;
  std::string EncodeBinary() const;
  // Reads what EncodeBinary wrote into a new node and holds it; on failure the old node stays.
  Result<void> DecodeBinary(pkg::ctree::BinaryReader& r);
  Result<void> DecodeBinary(std::string_view data);

 private:
  std::shared_ptr<core::cdata::ConfigDataNode> node_;
};

}  // namespace zelk::control::v1::plugin
