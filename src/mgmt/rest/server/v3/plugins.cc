// The plugin routes but the load: listing, details and unloading, over both plugin managers.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The texts of a plugin's identity, read once: they make its key, its href and its fields.
struct PluginTexts {
  std::string type, name, version;
};

PluginTexts TextsOf(const core::Plugin& p) {
  return {.type = p.TypeName(), .name = p.Name(), .version = p.Version().String()};
}

// A plugin of one manager: its running instance and its catalog entry under one key
// ("<type>/<name>/<version>", the order of the listing), either of them absent.
struct pluginListItem {
  TaskVersion task_version;
  std::string key;
  // The texts of the catalog entry when there is one, else of the running instance.
  PluginTexts texts;
  std::shared_ptr<core::AvailablePlugin> running;
  std::shared_ptr<core::CatalogedPlugin> loaded;
};

struct Filters {
  std::string_view type, name, version;

  bool Pass(const PluginTexts& t) const {
    return (type.empty() || t.type == type) && (name.empty() || t.name == name) &&
           (version.empty() || t.version == version);
  }
};

// The start of every href of an answer ("<scheme><host>/v3/plugins/"), and the href of one
// plugin made in a buffer the answer reuses.
class PluginHrefs {
 public:
  explicit PluginHrefs(const api::Request& r) : base_(HrefBase(r)) { base_ += "/v3/plugins/"; }
  std::string_view Of(const PluginTexts& t) {
    href_.assign(base_).append(t.type).append("/").append(t.name).append("/").append(t.version);
    return href_;
  }

 private:
  std::string base_;
  std::string href_;
};

void WriteTime(pkg::json::Writer& jw, pkg::json::PlainKey key, pkg::timefmt::TimePoint t) {
  jw.ConstField(key, pkg::timefmt::FormatRFC3339Nano(t));
}

// The version-1 short form; `running_status` makes a running instance show as "running".
void WriteV1Short(pkg::json::Writer& jw, PluginHrefs& hrefs, const pluginListItem& item) {
  const PluginTexts& t = item.texts;
  jw.BeginObject();
  jw.ConstField("name", t.name);
  jw.ConstField("version", t.version);
  jw.ConstField("type", t.type);
  jw.ConstField("signed", item.loaded ? item.loaded->IsSigned() : false);
  jw.ConstField("status", item.running  ? std::string("running")
                          : item.loaded ? item.loaded->Status()
                                        : "");
  if (item.loaded) {
    if (auto at = item.loaded->LoadedTimestamp()) WriteTime(jw, "loaded_timestamp", *at);
  }
  jw.ConstField("href", hrefs.Of(t));
  if (item.running) {
    WriteTime(jw, "last_hit_timestamp", item.running->LastHit());
    jw.ConstFieldOmitEmpty("pprof_port", item.running->PProfPort());
  }
  jw.ConstField("task_version", scheduler::workflow::String(TaskVersion::kPluginsV1));
  jw.EndObject();
}

void WriteV2Short(pkg::json::Writer& jw, PluginHrefs& hrefs, const core::CatalogedPlugin& p,
                  const PluginTexts& t) {
  const auto* v2 = dynamic_cast<const core::CatalogedPluginV2*>(&p);
  jw.BeginObject();
  jw.ConstField("name", t.name);
  jw.ConstField("version", t.version);
  jw.ConstField("type", t.type);
  jw.ConstField("signed", p.IsSigned());
  jw.ConstField("status", p.Status());
  if (auto at = p.LoadedTimestamp()) WriteTime(jw, "loaded_timestamp", *at);
  jw.ConstField("href", hrefs.Of(t));
  if (v2) {
    if (auto at = v2->LastHitTimestamp()) WriteTime(jw, "last_hit_timestamp", *at);
    jw.ConstField("runtime", core::plugin::String(v2->RuntimeKind()));
  }
  jw.ConstField("task_version", scheduler::workflow::String(TaskVersion::kPluginsV2));
  jw.EndObject();
}

// A version-2 plugin in its own record form; null without one.
void WriteV2Record(pkg::json::Writer& jw, PluginHrefs& hrefs, const pluginListItem& item) {
  if (!item.loaded) {
    jw.Null();
  } else if (const auto* rec = dynamic_cast<const api::PluginRecord*>(item.loaded.get())) {
    rec->WriteJson(jw);
  } else {
    WriteV2Short(jw, hrefs, *item.loaded, item.texts);
  }
}

}  // namespace

namespace {

// The plugins of every manager that pass the filters, by task version and then by key; a key
// both managers' lists hold is one item, the later entry of a list winning over an earlier one.
std::vector<pluginListItem> GetPlugins(
    const std::map<TaskVersion, std::shared_ptr<api::Plugins>>& managers, const Filters& f) {
  std::vector<pluginListItem> all;
  auto add = [&](TaskVersion v, PluginTexts texts, auto&& fill) {
    if (!f.Pass(texts)) return;
    pluginListItem& item = all.emplace_back();
    item.task_version = v;
    item.key.reserve(texts.type.size() + texts.name.size() + texts.version.size() + 2);
    item.key.append(texts.type).append("/").append(texts.name).append("/").append(texts.version);
    item.texts = std::move(texts);
    fill(item);
  };
  for (const auto& [version, manager] : managers) {
    if (!manager) continue;
    for (auto& running : manager->AvailablePlugins()) {
      if (!running) continue;
      add(version, TextsOf(*running), [&](pluginListItem& item) { item.running = running; });
    }
    for (auto& loaded : manager->PluginCatalog()) {
      if (!loaded) continue;
      add(version, TextsOf(*loaded), [&](pluginListItem& item) { item.loaded = loaded; });
    }
  }
  // Stable, so that equal keys keep the order they were listed in.
  std::stable_sort(all.begin(), all.end(), [](const pluginListItem& a, const pluginListItem& b) {
    return a.task_version != b.task_version ? a.task_version < b.task_version : a.key < b.key;
  });
  std::vector<pluginListItem> out;
  out.reserve(all.size());
  for (auto& item : all) {
    if (out.empty() || out.back().task_version != item.task_version || out.back().key != item.key) {
      out.push_back(std::move(item));
      continue;
    }
    pluginListItem& kept = out.back();
    if (item.running) {
      kept.running = std::move(item.running);
      if (!kept.loaded) kept.texts = std::move(item.texts);
    }
    if (item.loaded) {
      kept.loaded = std::move(item.loaded);
      kept.texts = std::move(item.texts);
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
  const std::vector<pluginListItem> gathered = GetPlugins(pluginManagers_, FiltersOf(ps));
  PluginHrefs hrefs(r);
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    bool any = false;
    auto open = [&] {
      if (!any) jw.BeginArray();
      any = true;
    };
    for (const pluginListItem& item : gathered) {
      if (item.task_version == TaskVersion::kPluginsV1) {
        if (running_only && !item.running) continue;
        open();
        WriteV1Short(jw, hrefs, item);
      } else if (item.task_version == TaskVersion::kPluginsV2) {
        if (!item.loaded) continue;
        open();
        WriteV2Short(jw, hrefs, *item.loaded, item.texts);
      } else {
        lg_.Warn("Unknown plugin details object");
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
  const std::vector<pluginListItem> gathered = GetPlugins(pluginManagers_, FiltersOf(ps));
  PluginHrefs hrefs(r);
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    bool any = false;
    for (const pluginListItem& item : gathered) {
      if (item.task_version != TaskVersion::kPluginsV1 &&
          item.task_version != TaskVersion::kPluginsV2) {
        lg_.Warn("Unknown plugin details object");
        continue;
      }
      if (!any) jw.BeginArray();
      any = true;
      if (item.task_version == TaskVersion::kPluginsV1) {
        WriteV1Short(jw, hrefs, item);
      } else {
        WriteV2Record(jw, hrefs, item);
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
