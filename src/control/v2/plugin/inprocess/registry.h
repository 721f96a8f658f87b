// The process-wide registry of the plugins compiled into the daemon: each is filed under its type
// and name with a creator of its plugin object and its release version. The daemon files them
// once at start-up (RegisterCompiledInPlugins), before any task is loaded; the module asks
// FetchPluginCreator whether a plugin missing from the plugin folder is compiled in, and Run
// (run.h) creates a new object for every run.
//
//   RegisterEmbeddedPlugin("mock", PluginType::kCollector, "1.2.3",
//                          std::make_shared<MockCreator>());
//   auto creator = FetchPluginCreator("mock", PluginType::kCollector);   // or the error text
//   runner::PluginObject object = (*creator)->Create();
//
// The registry only grows: a second registration of a name under the same type is logged and
// ignored, so the first creator stays. Lookups from several starts run together.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace zelk::control::v2::plugin::inprocess {

// Makes a new plugin object (a collector, streaming collector or publisher) for one run; an
// empty object means the plugin could not be made.
class pluginCreator {
 public:
  virtual ~pluginCreator() = default;
  virtual plugin_lib::v2::runner::PluginObject Create() = 0;
};

class versionedPluginCreator {
 public:
  virtual ~versionedPluginCreator() = default;
  virtual plugin_lib::v2::runner::PluginObject Create() = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

// What the registry stores for a name.
class pluginCreatorHolder final : public versionedPluginCreator {
 public:
  pluginCreatorHolder(std::shared_ptr<pluginCreator> creator, pkg::semverutil::Version version)
      : creator_(std::move(creator)), version_(std::move(version)) {}
  plugin_lib::v2::runner::PluginObject Create() override { return creator_->Create(); }
  pkg::semverutil::Version Version() const override { return version_; }

 private:
  std::shared_ptr<pluginCreator> creator_;
  pkg::semverutil::Version version_;
};

// A created plugin object with the version its registration gave.
struct inprocessPluginWithVersion {
  plugin_lib::v2::runner::PluginObject object;
  pkg::semverutil::Version version;
};

// Files `creator` under the type's name ("collector", "processor", "publisher",
// "streaming-collector"). A type outside 0 to 3 is logged "Embedded plugin of type invalid is not
// handled" and a name already filed "Embedded plugin already registered" (both at error level);
// an unreadable version is logged at debug level and filed as 0.0.0.
void RegisterEmbeddedPlugin(std::string_view name, core::plugin::PluginType type,
                            std::string_view version, std::shared_ptr<pluginCreator> creator);

// The creator of a compiled-in plugin. Fails with "embedded plugins registry is not ready" before
// the first registration or for a type outside 0 to 3, "plugin not available in embedded runtime
// kind: <type>/<name>, did you mean to set <other type> type instead?" when another type holds
// the name, and "plugin not available in embedded runtime kind: <type>/<name>" otherwise.
Result<std::shared_ptr<versionedPluginCreator>> FetchPluginCreator(std::string_view name,
                                                                   core::plugin::PluginType type);

// A new object of a compiled-in plugin with its registered version: FetchPluginCreator's errors,
// or "failed to instantiate plugin of embedded runtime kind: <type>/<name>" when the creator
// makes none.
Result<inprocessPluginWithVersion> createPlugin(std::string_view name,
                                                core::plugin::PluginType type);

// Files every plugin built into the daemon; later calls do nothing. The daemon calls it once
// before its modules start.
void RegisterCompiledInPlugins();

}  // namespace zelk::control::v2::plugin::inprocess
