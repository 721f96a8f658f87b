// The plugin routes but the load: listing, details and unloading, over both plugin managers.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v3/api.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/json/writer.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::server::v3 {

using scheduler::workflow::TaskVersion;

namespace {

struct pluginListItem {
  std::shared_ptr<core::AvailablePlugin> running;
  std::shared_ptr<core::CatalogedPlugin> loaded;
};

using Gathered = std::map<TaskVersion, std::map<std::string, pluginListItem>>;

struct Filters {
  std::string_view type, name, version;

  bool Pass(const core::Plugin& p) const {
    return (type.empty() || p.TypeName() == type) && (name.empty() || p.Name() == name) &&
           (version.empty() || p.Version().String() == version);
  }
};

std::string Key(const core::Plugin& p) {
  return core::plugin::NewKeyV1(p.TypeName(), p.Name(), p.Version());
}

std::string PluginHref(const api::Request& r, const core::Plugin& p) {
  return fmt::format("{}/v3/plugins/{}/{}/{}", HrefBase(r), p.TypeName(), p.Name(),
                     p.Version().String());
}

void WriteTime(pkg::json::Writer& jw, std::string_view key, pkg::timefmt::TimePoint t) {
  jw.Field(key, pkg::timefmt::FormatRFC3339Nano(t));
}

// The version-1 short form; `running_status` makes a running instance show as "running".
void WriteV1Short(pkg::json::Writer& jw, const api::Request& r, const pluginListItem& item) {
  const core::Plugin& p = item.loaded ? static_cast<const core::Plugin&>(*item.loaded)
                                      : static_cast<const core::Plugin&>(*item.running);
  jw.BeginObject();
  jw.Field("name", p.Name());
  jw.Field("version", p.Version().String());
  jw.Field("type", p.TypeName());
  jw.Field("signed", item.loaded ? item.loaded->IsSigned() : false);
  jw.Field("status", item.running  ? std::string("running")
                     : item.loaded ? item.loaded->Status()
                                   : "");
  if (item.loaded) {
    if (auto t = item.loaded->LoadedTimestamp()) WriteTime(jw, "loaded_timestamp", *t);
  }
  jw.Field("href", PluginHref(r, p));
  if (item.running) {
    WriteTime(jw, "last_hit_timestamp", item.running->LastHit());
    jw.FieldOmitEmpty("pprof_port", item.running->PProfPort());
  }
  jw.Field("task_version", scheduler::workflow::String(TaskVersion::kPluginsV1));
  jw.EndObject();
}

void WriteV2Short(pkg::json::Writer& jw, const api::Request& r, const core::CatalogedPlugin& p) {
  const auto* v2 = dynamic_cast<const core::CatalogedPluginV2*>(&p);
  jw.BeginObject();
  jw.Field("name", p.Name());
  jw.Field("version", p.Version().String());
  jw.Field("type", p.TypeName());
  jw.Field("signed", p.IsSigned());
  jw.Field("status", p.Status());
  if (auto t = p.LoadedTimestamp()) WriteTime(jw, "loaded_timestamp", *t);
  jw.Field("href", PluginHref(r, p));
  if (v2) {
    if (auto t = v2->LastHitTimestamp()) WriteTime(jw, "last_hit_timestamp", *t);
    jw.Field("runtime", core::plugin::String(v2->RuntimeKind()));
  }
  jw.Field("task_version", scheduler::workflow::String(TaskVersion::kPluginsV2));
  jw.EndObject();
}

// A version-2 plugin in its own record form; null without one.
void WriteV2Record(pkg::json::Writer& jw, const api::Request& r,
                   const std::shared_ptr<core::CatalogedPlugin>& p) {
  if (!p) {
    jw.Null();
  } else if (const auto* rec = dynamic_cast<const api::PluginRecord*>(p.get())) {
    rec->WriteJson(jw);
  } else {
    WriteV2Short(jw, r, *p);
  }
}

}  // namespace

namespace {

Gathered GetPlugins(const std::map<TaskVersion, std::shared_ptr<api::Plugins>>& managers,
                    const Filters& f) {
  Gathered out;
  for (const auto& [version, manager] : managers) {
    if (!manager) continue;
    auto& table = out[version];
    for (const auto& running : manager->AvailablePlugins()) {
      if (!running || !f.Pass(*running)) continue;
      table[Key(*running)].running = running;
    }
    for (const auto& loaded : manager->PluginCatalog()) {
      if (!loaded || !f.Pass(*loaded)) continue;
      table[Key(*loaded)].loaded = loaded;
    }
  }
  return out;
}

Filters FiltersOf(const api::Params& ps) {
  return {.type = ps.ByName("type"), .name = ps.ByName("name"), .version = ps.ByName("version")};
}

}  // namespace

void apiV3::handlePluginsList(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const bool running_only = r.Query().Has("running");
  const Gathered gathered = GetPlugins(pluginManagers_, FiltersOf(ps));
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    bool any = false;
    auto open = [&] {
      if (!any) jw.BeginArray();
      any = true;
    };
    for (const auto& [version, entries] : gathered) {
      for (const auto& [key, item] : entries) {
        if (version == TaskVersion::kPluginsV1) {
          if (running_only && !item.running) continue;
          open();
          WriteV1Short(jw, r, item);
        } else if (version == TaskVersion::kPluginsV2) {
          if (!item.loaded) continue;
          open();
          WriteV2Short(jw, r, *item.loaded);
        } else {
          lg_.Warn("Unknown plugin details object");
        }
      }
    }
    if (any) {
      jw.EndArray();
    } else {
      jw.Null();
    }
  });
}

void apiV3::handlePluginDetails(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const Gathered gathered = GetPlugins(pluginManagers_, FiltersOf(ps));
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    bool any = false;
    for (const auto& [version, entries] : gathered) {
      for (const auto& [key, item] : entries) {
        if (version != TaskVersion::kPluginsV1 && version != TaskVersion::kPluginsV2) {
          lg_.Warn("Unknown plugin details object");
          continue;
        }
        if (!any) jw.BeginArray();
        any = true;
        if (version == TaskVersion::kPluginsV1) {
          WriteV1Short(jw, r, item);
        } else {
          WriteV2Record(jw, r, item.loaded);
        }
      }
    }
    if (any) {
      jw.EndArray();
    } else {
      jw.Null();
    }
  });
}

void apiV3::handlePluginUnload(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const pkg::log::Entry lg = lg_.With("handler", "handlePluginUnload");
  auto type = core::plugin::ToPluginType(ps.ByName("type"));
  if (!type) {
    lg.WithError(type.error()).Error("Cannot parse plugin type");
    writeError(w, type.error(), 400);
    return;
  }
  auto version = pkg::semverutil::FromString(ps.ByName("version"));
  if (!version) {
    lg.WithError(version.error()).Error("Cannot parse plugin version");
    writeError(w, version.error(), 400);
    return;
  }
  const std::string name(ps.ByName("name"));
  // Plugin control v1 decides: v2's registry unloads by itself and always agrees.
  for (auto v : {TaskVersion::kPluginsV1, TaskVersion::kPluginsV2}) {
    auto manager = pluginManager(v);
    if (!manager) continue;
    auto unloaded = manager->Unload(name, *type, *version);
    if (unloaded) continue;
    const std::string text = unloaded.error() ? unloaded.error()->Error() : "unknown failure";
    const int status = text.find("plugin not found") != std::string::npos                  ? 404
                       : text.find("Plugin must be in a LoadedState") != std::string::npos ? 409
                                                                                           : 500;
    lg.With("error", text).Error("Cannot unload plugin");
    writeError(w, text, status);
    return;
  }
  writeResponseBytes(w, 200, "null");
}

}  // namespace zelk::mgmt::rest::server::v3
