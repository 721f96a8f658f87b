// Per-plugin configuration: the items every plugin receives, kept in four layers for each task
// version (1 for plugin API v1, 2 for plugin API v2):
//
//   All                      items common to all plugins
//   Collector/Processor/Publisher->All    items common to one plugin type (streaming collectors
//                                         share the collector section)
//   <section>->Plugins[name]              items of one plugin, for all its versions
//   <section>->Plugins[name]->Versions[v] items of one version of it
//
// The effective configuration of a plugin version is the four layers merged in that order, the
// later winning (GetPluginConfigDataNode), cached per plugin key until the next change.
//
// The layers come from the control section's "plugins" key and from the include folders:
//
//   plugins:
//     include: /etc/zelk/plugins.d:/usr/share/zelk/plugins.d
//     all: {log_level: info}             # version 1's common items
//     collector:
//       all: {interval: 10}              # items of every collector
//       cpu:
//         all: {per_core: true}          # items of cpu, every version
//         versions:
//           "2.1.0": {per_core: false}   # items of cpu 2.1.0
//     load: {plugin: zelk-plugin-collector-cpu, task: cpu.yaml}
//     v2:
//       publisher: {...}                 # the same shape for task version 2
//
// Every reader keeps items that are already present, so for the same item in the same layer the
// include folders win over the inline section, and the section's unversioned members win over
// the same items under "v1".
//
// Threads: plugin control reads effective configurations while the REST API changes the layers.
// Every node guards its own items; the section tables and the Versions tables are guarded by the
// PluginConfig's own lock, which the operations below take. Read those tables directly only while
// nothing else can change them (at start-up, in tests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cdata/node.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::core::control {

// The default include folder of the per-plugin configuration.
inline constexpr std::string_view kDefaultPluginsInclude = "/opt/Quorvel/Zelk/plugins.d";

// One plugin's entry: the node itself holds the plugin-wide items (it answers every node
// operation, its JSON form included, with them), Versions the items of single versions keyed by
// the canonical version text ("2.1.0", "1.0.0-rc.1").
class pluginConfigItem : public cdata::ConfigDataNode {
 public:
  std::map<std::string, std::shared_ptr<cdata::ConfigDataNode>, std::less<>> Versions;
};

// One plugin type's section: its plugins by name, and the items common to the type.
struct pluginTypeConfigItem {
  std::map<std::string, std::shared_ptr<pluginConfigItem>, std::less<>> Plugins;
  const std::shared_ptr<cdata::ConfigDataNode> All = cdata::ConfigDataNode::New();
};

// A "load" section: a plugin file and a task file for the daemon to load at start.
struct pluginDrivenAutoloadSection {
  std::string Plugin;  // "plugin"
  std::string Task;    // "task"
};

class PluginConfig {
 public:
  // A configuration with empty layers, an empty cache and empty load sets (NewPluginConfig).
  PluginConfig() = default;
  PluginConfig(const PluginConfig&) = delete;
  PluginConfig& operator=(const PluginConfig&) = delete;

  const std::shared_ptr<cdata::ConfigDataNode> All = cdata::ConfigDataNode::New();
  const std::shared_ptr<pluginTypeConfigItem> Collector = std::make_shared<pluginTypeConfigItem>();
  const std::shared_ptr<pluginTypeConfigItem> Publisher = std::make_shared<pluginTypeConfigItem>();
  const std::shared_ptr<pluginTypeConfigItem> Processor = std::make_shared<pluginTypeConfigItem>();
  // File names from "load" sections, filled while the configuration is read and read by the
  // start-up's autoload afterwards. A section that names only a plugin or only a task adds the
  // empty text to the other set: whoever joins these names to a folder must pass the empty one
  // over, or the joined path names the whole folder.
  std::set<std::string> LoadTasks;
  std::set<std::string> LoadPlugins;

  // Applies one version's document: "all" (common items), "collector", "processor",
  // "publisher" (sections) and "load"; other members are skipped. Items already present keep
  // their values. A member of the wrong shape ends reading with the reader's error; what was
  // applied before it stays. A load section that cannot be read is ignored.
  Result<void> UnmarshalJSON(std::string_view text);

  // Applies one load section (an object with the texts "plugin" and "task") to the load sets,
  // each text to its set, also when it is empty. The legacy logs collector pair is skipped with a
  // warning.
  Result<void> updateLoadSection(const nlohmann::json& section);

  // {"all":{...},"collector":{"Plugins":{name:{plugin-wide items}},"all":{...}},"publisher":
  // {...},"processor":{...}}; version items are not written.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;

  // The effective configuration of a plugin version, cached under its plugin key
  // ("collector/cpu/2.1.0"); later calls get the same node until the next change.
  std::shared_ptr<cdata::ConfigDataNode> GetPluginConfigDataNode(
      plugin::PluginType type, std::string_view name, const pkg::semverutil::Version& version);

  // A REST change for one plugin (the cache is cleared first). Merge copies `node`'s items in,
  // the given items winning: into the node of exactly that version when there is one; for a
  // version above 0.0.0 without one, into a new node of that version; otherwise (0.0.0 or below,
  // as when no version is named) into the plugin-wide node. A plugin without an entry gets one;
  // an empty name means the type's common items. Other types change nothing.
  void mergePluginConfigDataNode(plugin::PluginType type, std::string_view name,
                                 const pkg::semverutil::Version& version,
                                 const cdata::ConfigDataNode& node);
  // Removes `key` from the node Merge would write: the version's node when there is one, the
  // plugin-wide node for a version at or below 0.0.0, the type's common items for an empty name.
  // A plugin without an entry, or a version above 0.0.0 without its own node, changes nothing.
  void deletePluginConfigDataNodeField(plugin::PluginType type, std::string_view name,
                                       const pkg::semverutil::Version& version,
                                       std::string_view key);
  // Changes of the common items; the cache is cleared first.
  void mergeAll(const cdata::ConfigDataNode& node);
  void deleteAllField(std::string_view key);

  // The cache of effective configurations. Each operation holds the cache lock for itself only.
  // PluginCacheInit empties it (and keeps builds running at that moment from storing).
  void PluginCacheInit();
  std::pair<std::shared_ptr<cdata::ConfigDataNode>, bool> PluginCache(std::string_view key) const;
  void PluginCacheSet(std::string_view key, std::shared_ptr<cdata::ConfigDataNode> node);
  void PluginCacheRemove(std::string_view key);
  // Copies `node`'s items into the cached node of `key` (the given items win) and returns the
  // cached node; null, and nothing changed, when the key is not cached.
  std::shared_ptr<cdata::ConfigDataNode> PluginCacheMerge(std::string_view key,
                                                          const cdata::ConfigDataNode& node);

 private:
  friend class PluginConfigWrapper;

  // UnmarshalJSON, with the load sections also going to `also_load`'s sets.
  Result<void> Apply(std::string_view text, PluginConfig* also_load = nullptr);
  Result<void> unmarshalTypedPluginConfig(pluginTypeConfigItem& section, std::string_view type,
                                          const nlohmann::json& value);
  pluginTypeConfigItem* SectionFor(plugin::PluginType type) const;
  // Empties the cache and starts a new generation; called with mu_ held alone.
  void InvalidateCache();

  // Guards the Plugins tables of the sections and the Versions tables of their entries.
  mutable std::shared_mutex mu_;
  mutable std::mutex pluginCacheMu_;
  std::map<std::string, std::shared_ptr<cdata::ConfigDataNode>, std::less<>> pluginCache_;
  // Bumped whenever the cache is emptied: a build that started before stores nothing.
  uint64_t cache_generation_ = 0;
};

std::shared_ptr<PluginConfig> NewPluginConfig();

// Task version to its per-plugin configuration.
using PluginConfigMap = std::map<int, std::shared_ptr<PluginConfig>>;

class PluginConfigWrapper {
 public:
  // Include folders separated by ":", read before the inline section.
  std::string Include = std::string(kDefaultPluginsInclude);
  ::zelk::core::control::PluginConfigMap PluginConfigMap;

  // The configuration of a task version, or null when the wrapper does not hold it.
  std::shared_ptr<PluginConfig> Get(int version) const;

  // Applies a document: its unversioned members to version 1, then "v1" to version 1 and "v2"
  // to version 2. A load section fills the load sets of the version it stands in, and those of
  // version 1 too, as those are the sets the start-up loads. An empty text changes nothing.
  Result<void> UnmarshalJSON(std::string_view text);

  // Reads the include folders and applies their combined document. `inline_section` is the
  // control section's raw "plugins" value (absent when the key is): its "include" text, when it
  // has one, replaces Include first.
  Result<void> UnmarshalIncludedPluginsJSON(std::optional<std::string_view> inline_section);

  // Reads the folders of `include` (":"-separated) and returns their combined document as JSON
  // text; "" for an empty `include`. Files are read in folder order, then name order; for the
  // same version, section and name a later file's value replaces an earlier one whole.
  Result<std::string> includePluginsDir(std::string_view include);

  // {"v1":{...},"v2":{...}} with each version the wrapper holds (PluginConfig::WriteJson).
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
};

// The default wrapper: the default include folder and empty configurations for versions 1 and 2.
std::shared_ptr<PluginConfigWrapper> NewPluginConfigWrapper();

// The schema (JSON Schema draft 4) every file of an include folder must satisfy.
std::string_view IncludeFolderSchema();

}  // namespace zelk::core::control
