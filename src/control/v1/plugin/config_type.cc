/*
 * Every operation works on the one node held in node_, which other owners may share: changes made
 * through AddItem, Merge and the like are visible to them. Reading JSON or binary data works
 * differently. It fills a fresh node and swaps it in as the last step, so earlier holders of the
 * old node keep it unchanged and no longer follow this object.
 */
#include "control/v1/plugin/config_type.h"

#include <utility>

#include "pkg/ctree/binary.h"

namespace zelk::control::v1::plugin {

using core::cdata::ConfigDataNode;

ConfigType::ConfigType() : node_(ConfigDataNode::New()) {}

ConfigType::ConfigType(std::shared_ptr<ConfigDataNode> node)
    : node_(node ? std::move(node) : ConfigDataNode::New()) {}

void ConfigType::AddItem(std::string_view key, core::ctypes::ConfigValue value) {
  node_->AddItem(key, std::move(value));
}

void ConfigType::ApplyDefaults(const core::ctypes::ConfigTable& defaults) {
  node_->ApplyDefaults(defaults);
}

void ConfigType::DeleteItem(std::string_view key) { node_->DeleteItem(key); }

ConfigType& ConfigType::Merge(const ConfigDataNode& other) {
  node_->Merge(other);
  return *this;
}

std::shared_ptr<ConfigDataNode> ConfigType::ReverseMerge(const ConfigDataNode& other) const {
  return node_->ReverseMerge(other);
}

ConfigType& ConfigType::ReverseMergeInPlace(const ConfigDataNode& other) {
  node_->ReverseMergeInPlace(other);
  return *this;
}

core::ctypes::ConfigTable ConfigType::Table() const { return node_->TableCopy(); }

Result<std::string> ConfigType::MarshalJSON() const { return node_->MarshalJSON(); }

Result<void> ConfigType::UnmarshalJSON(std::string_view text) {
  auto fresh = ConfigDataNode::New();
  // Returning before the assignment is what keeps the old node, even if part of `text` was already
  // read into `fresh`.
  if (auto r = fresh->UnmarshalJSON(text); !r) return r;
  node_ = std::move(fresh);
  return {};
}

void ConfigType::EncodeBinary(pkg::ctree::BinaryWriter& w) const { w.Bytes(node_->EncodeBinary()); }

std::string ConfigType::EncodeBinary() const {
  pkg::ctree::BinaryWriter w;
  EncodeBinary(w);
  return std::move(w).Take();
}

// Takes one bytes value and leaves whatever follows in the reader to the caller, unlike the
// overload below.
Result<void> ConfigType::DecodeBinary(pkg::ctree::BinaryReader& r) {
  auto bytes = r.Bytes();
  if (!bytes) return Fail(bytes.error());
  auto fresh = ConfigDataNode::New();
  if (auto d = fresh->DecodeBinary(*bytes); !d) return d;
  node_ = std::move(fresh);
  return {};
}

Result<void> ConfigType::DecodeBinary(std::string_view data) {
  pkg::ctree::BinaryReader r(data);
  auto bytes = r.Bytes();
  if (!bytes) return Fail(bytes.error());
  // The text must hold exactly one value: trailing data, such as one extra character, is refused
  // before a node is built.
  if (auto f = r.Finish(); !f) return f;
  auto fresh = ConfigDataNode::New();
  if (auto d = fresh->DecodeBinary(*bytes); !d) return d;
  node_ = std::move(fresh);
  return {};
}

}  // namespace zelk::control::v1::plugin
