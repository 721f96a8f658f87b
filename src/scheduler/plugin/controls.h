// A task's registry of plugins controllers by workflow-node target: the empty target maps to the
// controller of the task's version, each "host:port" target to a control proxy of that daemon
// (added by walkWorkflow). Filled while the task is made, read by every firing's jobs.
//
//   Controls ctrls;
//   ctrls.Add("", control_v1);
//   auto c = ctrls.Get(node->Target());   // "controller not found for: 10.1.1.1:1"
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::scheduler::plugin {

class Controls {
 public:
  // Sets or replaces the controller of `target`.
  void Add(std::string target, std::shared_ptr<PluginsController> controller);
  // The controller of `target`, or "controller not found for: <target>".
  Result<std::shared_ptr<PluginsController>> Get(std::string_view target) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PluginsController>, std::less<>> controls_;
};

}  // namespace zelk::scheduler::plugin
