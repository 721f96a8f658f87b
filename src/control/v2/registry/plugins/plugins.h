// pluginsRegistry: the registry of plugin control v2 (registry/registry.h) over the grouped
// registry of registry/internals.
//
//   auto reg = NewRegistry(action::NewKill(lg), lg);
//
// An action runs on each instance on a thread of the process's handler pool; a run that outlives
// the action's time-out finishes on its own, gives its slot back and leaves its result unread. The
// clean-up after every run drops the removed tasks' remembered load parameters, so a restarted
// plugin never loads a task the registry let go.
#pragma once

#include <chrono>
#include <memory>

#include "control/v2/registry/registry.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::registry::plugins {

// `kill` ends the instances the clean-up removes. `queue_wait` bounds every slot wait (300 s).
std::shared_ptr<Registry> NewRegistry(
    std::shared_ptr<ActionOnPlugin> kill, pkg::log::Entry lg = pkg::log::Entry(),
    std::chrono::nanoseconds queue_wait = std::chrono::seconds(300));

}  // namespace zelk::control::v2::registry::plugins
