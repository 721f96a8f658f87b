// The REST API's per-plugin configuration view, served from the control section this module was
// made with. The record guards its plugin configuration itself; a node it cannot give (no
// version-1 configuration) is answered as an empty one so that handlers never see null.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/control.h"

namespace zelk::control::v1 {

namespace {

std::shared_ptr<core::cdata::ConfigDataNode> OrEmpty(
    std::shared_ptr<core::cdata::ConfigDataNode> n) {
  return n ? n : core::cdata::ConfigDataNode::New();
}

}  // namespace

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::DeletePluginConfigDataNodeField(
    core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
    const std::vector<std::string>& keys) {
  return OrEmpty(config_->DeletePluginConfigDataNodeField(type, name, version, keys));
}

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::DeletePluginConfigDataNodeFieldAll(
    const std::vector<std::string>& keys) {
  return OrEmpty(config_->DeletePluginConfigDataNodeFieldAll(keys));
}

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::GetPluginConfigDataNode(
    core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version) {
  return OrEmpty(config_->GetPluginConfigDataNode(type, name, version));
}

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::GetPluginConfigDataNodeAll() {
  return OrEmpty(config_->GetPluginConfigDataNodeAll());
}

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::MergePluginConfigDataNode(
    core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
    const core::cdata::ConfigDataNode& node) {
  return OrEmpty(config_->MergePluginConfigDataNode(type, name, version, node));
}

std::shared_ptr<core::cdata::ConfigDataNode> pluginControl::MergePluginConfigDataNodeAll(
    const core::cdata::ConfigDataNode& node) {
  return OrEmpty(config_->MergePluginConfigDataNodeAll(node));
}

}  // namespace zelk::control::v1
