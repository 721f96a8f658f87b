// The process and publish nodes of a workflow: one plugin each, with its configuration and the
// daemon that serves it (Target: empty for this daemon, "host:port" of another daemon's
// metric-manager service). A process node feeds its output to child nodes; a publish node ends
// its branch.
//
// Both are SubscribedPlugin views (so a plugins controller sees a task's nodes as the plugins it
// requests) and BinaryPluginType views (what the scheduler reads of a node to load its plugin).
// Nodes are shared by every copy of a workflow and never change after reading, but for the
// values inside their configuration node, which carries its own lock.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::scheduler::workflow {

// What the scheduler reads of a workflow node to load its plugin: BinaryName, Name, RuntimeKind,
// TypeName, Version.
class BinaryPluginType : public virtual core::Plugin {
 public:
  // The plugin's executable name; empty when the manifest gave none.
  virtual std::string BinaryName() const = 0;
  virtual core::plugin::RuntimeKind RuntimeKind() const = 0;
};

class ProcessNode;
class PublishNode;

// What the two node kinds share.
class Node : public core::SubscribedPlugin, public BinaryPluginType {
 public:
  // `config` null is taken as an empty node.
  Node(std::string name, std::string binary_name, core::plugin::RuntimeKind runtime_kind,
       pkg::semverutil::Version version, std::shared_ptr<core::cdata::ConfigDataNode> config,
       std::string target);

  std::string Name() const override { return name_; }
  std::string BinaryName() const override { return binary_name_; }
  core::plugin::RuntimeKind RuntimeKind() const override { return runtime_kind_; }
  // The requested version; the readers put the marker 0.0.0-take-any-newer-version in place of
  // one not above 0.0.0.
  pkg::semverutil::Version Version() const override { return version_; }
  // Never null.
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return config_; }
  // Empty: this daemon; else "host:port" of the daemon that serves the node.
  const std::string& Target() const { return target_; }
  // The plugin key of plugin control v1: "<type word>/<name>/<version>".
  std::string Key() const;

  // The node's text, indented by the first of `texts` (no indent without one; the others are
  // ignored): "Name: <name>", "   Version: <version>", "   Config:" and one
  // "      <key>=<value in %+v form>" per configuration item ("port={Value:5}"); a process node
  // adds "   (Processors): " and "   (Publishers): " (a blank before each line feed), each
  // followed by its children indented six more blanks.
  std::string String(std::initializer_list<std::string_view> texts = {}) const;

 protected:
  virtual void WriteChildren(std::string& out, std::string_view prefix) const;

 private:
  std::string name_;
  std::string binary_name_;
  core::plugin::RuntimeKind runtime_kind_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cdata::ConfigDataNode> config_;
  std::string target_;
};

class ProcessNode final : public Node {
 public:
  using Node::Node;

  std::string TypeName() const override { return "processor"; }

  // The nodes fed with this node's output, in manifest order.
  std::vector<std::shared_ptr<ProcessNode>> ProcessNodes;
  std::vector<std::shared_ptr<PublishNode>> PublishNodes;

 protected:
  void WriteChildren(std::string& out, std::string_view prefix) const override;
};

class PublishNode final : public Node {
 public:
  using Node::Node;

  std::string TypeName() const override { return "publisher"; }
};

}  // namespace zelk::scheduler::workflow
