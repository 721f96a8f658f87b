// The two walks of a workflow's node tree by node target. walkWorkflow gives a new task's
// Controls a control proxy for every "host:port" target; walkWorkflowForDeps groups the nodes
// into dependency groups, one per target, which task creation validates and task start and stop
// attach and detach group by group.
//
//   depGroupMap groups{{"", depGroup{.requestedMetrics = wf.Metrics}}};
//   walkWorkflowForDeps(wf.ProcessNodes, wf.PublishNodes, groups);
//   for (auto& [target, g] : groups) ctrls.Get(target)->Validate(g.requestedMetrics, ...);
//
// No RPC code lives here: the caller hands walkWorkflow the maker of control proxies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugin_views.h"
#include "pkg/errors/errors.h"
#include "scheduler/plugin/controls.h"
#include "scheduler/plugin/plugins_controller.h"
#include "scheduler/workflow/node.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::scheduler::plugin {

// What the scheduler reads of a node to load its plugin (BinaryName, Name, RuntimeKind,
// TypeName, Version); process and publish nodes are such views.
using binaryPluginType = workflow::BinaryPluginType;

// What one plugins controller validates, attaches or detaches for one task.
struct depGroup {
  // Only the group of the empty target holds the workflow's requested metrics.
  RequestedMetrics requestedMetrics;
  // The group's process and publish nodes, in walk order.
  core::SubscribedPlugins subscribedPlugins;
  std::vector<std::shared_ptr<binaryPluginType>> subscribedPublishers;
  std::vector<std::shared_ptr<binaryPluginType>> subscribedProcessors;
};

// Node target ("" for this daemon, "host:port" for another) to its group.
using depGroupMap = std::map<std::string, depGroup>;

// Adds every node of the two lists and of their subtrees, depth first (each process node before
// its children, the process nodes of a level before its publish nodes), to the group of its
// target, making a group without requested metrics where none is. The caller puts the group of
// the empty target, with the workflow's requested metrics, into `groups` first. Returns `groups`.
depGroupMap& walkWorkflowForDeps(const workflow::ProcessNodes& process_nodes,
                                 const workflow::PublishNodes& publish_nodes, depGroupMap& groups);

// Makes the control proxy of another daemon's metric-manager service at host and port; it
// connects at its first call, so it fails only on a target it cannot use.
using ControlProxyMaker =
    std::function<Result<std::shared_ptr<PluginsController>>(const std::string& host, int port)>;

// Adds to `controls` a proxy made by `make_proxy` for every non-empty node target, in walk order,
// a later node of the same target replacing the earlier proxy. A target that is not "host:port"
// or whose port is not 1 to 65535, or a failure of `make_proxy`, ends the walk with that error.
Result<void> walkWorkflow(const workflow::ProcessNodes& process_nodes,
                          const workflow::PublishNodes& publish_nodes, Controls& controls,
                          const ControlProxyMaker& make_proxy);

}  // namespace zelk::scheduler::plugin
