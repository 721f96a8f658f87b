#include "scheduler/plugin/walk.h"

#include "pkg/netutil/netutil.h"
#include "pkg/netutil/port.h"

namespace zelk::scheduler::plugin {
namespace {

Result<void> AddProxy(const std::string& target, Controls& controls,
                      const ControlProxyMaker& make_proxy) {
  Result<pkg::netutil::HostPort> hp = pkg::netutil::SplitHostPort(target);
  if (!hp) return Fail(hp.error());
  Result<uint16_t> port = pkg::netutil::ParsePort(hp->port);
  if (!port) return Fail(port.error());
  if (!make_proxy) return Failf("controller not found for: {}", target);
  Result<std::shared_ptr<PluginsController>> proxy = make_proxy(hp->host, *port);
  if (!proxy) return Fail(proxy.error());
  controls.Add(target, std::move(*proxy));
  return {};
}

}  // namespace

depGroupMap& walkWorkflowForDeps(const workflow::ProcessNodes& process_nodes,
                                 const workflow::PublishNodes& publish_nodes, depGroupMap& groups) {
  for (const auto& node : process_nodes) {
    depGroup& g = groups[node->Target()];
    g.subscribedPlugins.push_back(node);
    g.subscribedProcessors.push_back(node);
    walkWorkflowForDeps(node->ProcessNodes, node->PublishNodes, groups);
  }
  for (const auto& node : publish_nodes) {
    depGroup& g = groups[node->Target()];
    g.subscribedPlugins.push_back(node);
    g.subscribedPublishers.push_back(node);
  }
  return groups;
}

Result<void> walkWorkflow(const workflow::ProcessNodes& process_nodes,
                          const workflow::PublishNodes& publish_nodes, Controls& controls,
                          const ControlProxyMaker& make_proxy) {
  for (const auto& node : process_nodes) {
    if (!node->Target().empty()) {
      if (auto r = AddProxy(node->Target(), controls, make_proxy); !r) return r;
    }
    if (auto r = walkWorkflow(node->ProcessNodes, node->PublishNodes, controls, make_proxy); !r) {
      return r;
    }
  }
  for (const auto& node : publish_nodes) {
    if (node->Target().empty()) continue;
    if (auto r = AddProxy(node->Target(), controls, make_proxy); !r) return r;
  }
  return {};
}

}  // namespace zelk::scheduler::plugin
