#include "core/cdata/tree.h"

namespace zelk::core::cdata {

const ConfigDataTree::Path& ConfigDataTree::Effective(const Path& path) const {
  static const Path kSlash{"/"};
  if (path.empty() && allow_no_namespace_) return kSlash;
  return path;
}

Result<void> ConfigDataTree::Add(const Path& path, std::shared_ptr<ConfigDataNode> node) {
  return c_tree_.Add(Effective(path), std::move(node));
}

std::shared_ptr<ConfigDataNode> ConfigDataTree::Get(const Path& path) const {
  auto values = c_tree_.Gather(Effective(path));
  if (values.empty()) return nullptr;
  // Fold into a node of our own: merging the stored nodes would change them in place.
  ctypes::ConfigTable table;
  for (const auto& v : values) {
    const auto* node = dynamic_cast<const ConfigDataNode*>(v.get());
    if (node == nullptr) continue;
    for (auto& [k, item] : node->TableCopy()) table.insert_or_assign(k, std::move(item));
  }
  return ConfigDataNode::New(std::move(table));
}

std::string ConfigDataTree::EncodeBinary() const { return c_tree_.EncodeBinary(); }

Result<void> ConfigDataTree::DecodeBinary(std::string_view data) {
  return c_tree_.DecodeBinary(
      data, [](pkg::ctree::BinaryReader& r) -> Result<std::shared_ptr<pkg::ctree::Node>> {
        auto node = ConfigDataNode::Decode(r);
        if (!node) return Unexpected(node.error());
        return std::shared_ptr<pkg::ctree::Node>(std::move(*node));
      });
}

}  // namespace zelk::core::cdata
