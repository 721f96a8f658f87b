// Config: what the REST API asks of the per-plugin configuration (the control section's plugin
// configuration, served through plugin control v1): the effective configuration of one plugin or
// of all plugins, and merging items into it or removing keys from it.
//
//   api::Config& cfg = *control_v1;                     // bound by the daemon's start-up
//   auto node = cfg.MergePluginConfigDataNode(PluginType::kCollector, "cpu", version, items);
//   node->Table();                                      // the plugin's effective items now
//
// A version at or below 0.0.0 (the v1 and v2 routes pass 0.0.0-_lowest_ when none is named)
// selects the plugin's node for all its versions. Every method returns the resulting node;
// changes are seen by the next call from any thread. Calls come from the REST server's request
// threads, several at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "core/plugin/types.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::api {

// The operations in this order: DeletePluginConfigDataNodeField,
// DeletePluginConfigDataNodeFieldAll, GetPluginConfigDataNode, GetPluginConfigDataNodeAll,
// MergePluginConfigDataNode, MergePluginConfigDataNodeAll.
class Config {
 public:
  virtual ~Config() = default;

  // Removes each key from the plugin's node (of exactly that version when one is stored, else of
  // all its versions; a plugin without a node: its type's node) and returns the plugin's
  // effective node. Missing keys are ignored.
  virtual std::shared_ptr<core::cdata::ConfigDataNode> DeletePluginConfigDataNodeField(
      core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const std::vector<std::string>& keys) = 0;
  // Removes each key from the node of all plugins and returns that node.
  virtual std::shared_ptr<core::cdata::ConfigDataNode> DeletePluginConfigDataNodeFieldAll(
      const std::vector<std::string>& keys) = 0;
  // The plugin's effective node: all plugins, then its type, then all its versions, then exactly
  // this version, later items winning.
  virtual std::shared_ptr<core::cdata::ConfigDataNode> GetPluginConfigDataNode(
      core::plugin::PluginType type, std::string_view name,
      const pkg::semverutil::Version& version) = 0;
  virtual std::shared_ptr<core::cdata::ConfigDataNode> GetPluginConfigDataNodeAll() = 0;
  // Copies every item of `node` into the plugin's node (the given values win) and returns the
  // plugin's effective node.
  virtual std::shared_ptr<core::cdata::ConfigDataNode> MergePluginConfigDataNode(
      core::plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version,
      const core::cdata::ConfigDataNode& node) = 0;
  // Copies every item of `node` into the node of all plugins and returns that node.
  virtual std::shared_ptr<core::cdata::ConfigDataNode> MergePluginConfigDataNodeAll(
      const core::cdata::ConfigDataNode& node) = 0;
};

}  // namespace zelk::mgmt::rest::api
