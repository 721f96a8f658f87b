// Plugins: what the REST API asks of a plugin manager (plugin control v1 for task version 1,
// plugin control v2 for version 2): the running instances, the loaded plugins, loading an
// uploaded or local plugin, unloading one, and the signature and folder settings.
//
//   api::Plugins& plugins = *control;                 // bound by the daemon's start-up
//   auto loaded = plugins.SaveAndLoad("mock", PluginType::kCollector, version, std::move(rp));
//   if (!loaded) return Answer(loaded.error());       // a ZelkError with its fields
//
// Calls come from the REST server's request threads, several at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/requested_plugin.h"
#include "core/serror/serror.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::mgmt::rest::api {

// A loaded or unloaded plugin, or why not.
using PluginResult =
    std::expected<std::shared_ptr<core::CatalogedPlugin>, core::serror::ZelkErrorPtr>;

// A loaded plugin that writes its own JSON record (plugin control v2's plugin details): REST API
// v3 shows a version-2 plugin whole with it, and falls back to the plugin's short form for a
// plugin that does not implement it.
class PluginRecord {
 public:
  virtual ~PluginRecord() = default;
  virtual void WriteJson(pkg::json::Writer& w) const = 0;
};

// The operations in this order: AvailablePlugins, GetTempDir, GetTempDirEnable, KeyringFiles,
// Load, PluginCatalog, PluginTrustLevel, SaveAndLoad, Unload.
class Plugins {
 public:
  virtual ~Plugins() = default;

  // The running instances.
  virtual std::vector<std::shared_ptr<core::AvailablePlugin>> AvailablePlugins() const = 0;
  // The manager's temporary folder, and whether it is in use.
  virtual std::string GetTempDir() const = 0;
  virtual bool GetTempDirEnable() const = 0;
  // The keyring files plugin signatures are checked against (a copy).
  virtual std::vector<std::string> KeyringFiles() const = 0;
  // Loads a plugin from a file or a remote address.
  virtual PluginResult Load(core::RequestedPlugin rp) = 0;
  // The loaded plugins.
  virtual core::PluginCatalog PluginCatalog() const = 0;
  // The signature policy in force: 0, 1 or 2.
  virtual int64_t PluginTrustLevel() const = 0;
  // Stores the uploaded bytes of `rp` in the manager's upload folder under name, type and
  // version, then loads them; the stored copy is removed again when the load fails.
  virtual PluginResult SaveAndLoad(std::string_view name, core::plugin::PluginType type,
                                   const pkg::semverutil::Version& version,
                                   core::RequestedPlugin rp) = 0;
  // Unloads one plugin; the result is the plugin as it was loaded.
  virtual PluginResult Unload(std::string_view name, core::plugin::PluginType type,
                              const pkg::semverutil::Version& version) = 0;
};

}  // namespace zelk::mgmt::rest::api
