// The read-only views through which the metric catalog, the REST API and the scheduler look at
// plugins. Plugin control v1's loaded plugins and running instances, plugin control v2's plugin
// details, the scheduler's workflow nodes and the protocol's subscribed-plugin messages implement
// them; no operation of a view changes anything.
//
// Every view is a Plugin (name, type word, version), so a class that implements several views
// (plugin control v2's details are both a CatalogedPluginV2 and an AvailablePlugin) defines each
// shared operation once. Operations are declared in alphabetical order, the order in which the
// views list them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugin/types.h"
#include "core/serror/serror.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core::cdata {
class ConfigDataNode;
}  // namespace zelk::core::cdata
namespace zelk::core::cpolicy {
class ConfigPolicy;
}  // namespace zelk::core::cpolicy

namespace zelk::core {

struct TaskPluginDetails;  // core/task_details.h

// Name, TypeName, Version.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string Name() const = 0;
  // The PluginType word ("collector", ...).
  virtual std::string TypeName() const = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

// A loaded plugin as the catalog and the REST API list it: IsSigned, LoadedTimestamp, Name,
// PluginPath, Policy, Status, TypeName, Version.
class CatalogedPlugin : public virtual Plugin {
 public:
  // Its signature was verified when it was loaded.
  virtual bool IsSigned() const = 0;
  virtual std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const = 0;
  // The executable's path.
  virtual std::string PluginPath() const = 0;
  // The plugin's configuration policy; null until the plugin has been asked for it.
  virtual std::shared_ptr<const cpolicy::ConfigPolicy> Policy() const = 0;
  // A plugin loaded by plugin control v1 reports "loaded".
  virtual std::string Status() const = 0;
};

using PluginCatalog = std::vector<std::shared_ptr<CatalogedPlugin>>;

// A plugin of plugin control v2: HitCount, IsSigned, LastHitTimestamp, LoadedTimestamp, Name,
// PluginPath, Policy, RuntimeKind, Status, TypeName, Version.
class CatalogedPluginV2 : public virtual CatalogedPlugin {
 public:
  virtual int64_t HitCount() const = 0;
  virtual std::optional<pkg::timefmt::TimePoint> LastHitTimestamp() const = 0;
  virtual plugin::RuntimeKind RuntimeKind() const = 0;
};

// A running plugin instance: HitCount, ID, IsRemote, LastHit, Name, PProfPort, TypeName, Version.
class AvailablePlugin : public virtual Plugin {
 public:
  // Calls served.
  virtual int64_t HitCount() const = 0;
  // The instance id.
  virtual uint32_t ID() const = 0;
  virtual bool IsRemote() const = 0;
  // The time of the last call.
  virtual pkg::timefmt::TimePoint LastHit() const = 0;
  // The instance's profiling port; empty when it has none.
  virtual std::string PProfPort() const = 0;
};

// A plugin that a task's workflow names: Config, Name, TypeName, Version.
class SubscribedPlugin : public virtual Plugin {
 public:
  // The configuration the task gives the plugin; null when it gives none.
  virtual std::shared_ptr<cdata::ConfigDataNode> Config() const = 0;
};

using SubscribedPlugins = std::vector<std::shared_ptr<SubscribedPlugin>>;

// A check over a task's subscribed plugins, passed to a plugins controller's Validate: one
// error, or null when the plugins pass.
using SubscribedPluginAssert = std::function<serror::ZelkErrorPtr(const SubscribedPlugins&)>;

// One plugin of a task's details: Details, Name, RuntimeKind, TypeName, Version.
class PluginV2WithTaskDetails : public virtual Plugin {
 public:
  // What the plugin did for the task.
  virtual TaskPluginDetails Details() const = 0;
  virtual plugin::RuntimeKind RuntimeKind() const = 0;
};

}  // namespace zelk::core
