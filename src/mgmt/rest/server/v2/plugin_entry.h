// The plugin entries of v2 answers: one loaded plugin or one running instance, and the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpolicy/node.h"
#include "core/plugin_views.h"
#include "pkg/json/writer.h"

namespace zelk::mgmt::rest::server::v2 {

// {"name", "version", "type", "signed", "status", then, each left out when empty,
// "loaded_timestamp", "href", "config_policy", "hitcount", "last_hit_timestamp", "id",
// "pprof_port"}.
struct Plugin {
  std::string Name;
  std::string Version;
  std::string TypeName;
  bool Signed = false;
  std::string Status;
  int64_t LoadedTimestamp = 0;
  std::string Href;
  std::vector<core::cpolicy::RuleTable> ConfigPolicy;
  int64_t HitCount = 0;
  int64_t LastHitTimestamp = 0;
  uint32_t ID = 0;
  std::string PprofPort;

  void WriteJson(pkg::json::Writer& w) const;
};

// {"plugins": [...]}, the key left out when the list is empty.
struct PluginsResponse {
  std::vector<Plugin> Plugins;

  void WriteJson(pkg::json::Writer& w) const;
};

// A loaded plugin (without policy rows) and a running instance as entries.
Plugin catalogedPluginBody(std::string_view protocol, std::string_view host,
                           const core::CatalogedPlugin& p);
Plugin runningPluginBody(std::string_view protocol, std::string_view host,
                         const core::AvailablePlugin& p);

}  // namespace zelk::mgmt::rest::server::v2
