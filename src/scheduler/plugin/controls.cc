#include "scheduler/plugin/controls.h"

#include <mutex>
#include <utility>

namespace zelk::scheduler::plugin {

void Controls::Add(std::string target, std::shared_ptr<PluginsController> controller) {
  std::unique_lock lock(mu_);
  controls_.insert_or_assign(std::move(target), std::move(controller));
}

Result<std::shared_ptr<PluginsController>> Controls::Get(std::string_view target) const {
  std::shared_lock lock(mu_);
  auto it = controls_.find(target);
  if (it == controls_.end()) return Failf("controller not found for: {}", target);
  return it->second;
}

}  // namespace zelk::scheduler::plugin
