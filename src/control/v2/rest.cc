// The plugin manager of REST API v3 for task version 2: uploads are stored, checked and
// reported, never started; listings describe every running instance.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/v2/control.h"
#include "control/v2/details_response.h"
#include "control/v2/plugin/data/response.h"

namespace zelk::control::v2 {

using core::plugin::PluginType;
using core::plugin::RuntimeKind;

namespace {

mgmt::rest::api::PluginResult Refuse(const Error& e) {
  return std::unexpected(core::serror::New(e));
}

}  // namespace

// Saving comes first because Load takes rp over by move. The given name, type and version are used
// for saving; Load goes by what the plugin itself reports.
mgmt::rest::api::PluginResult pluginControl::SaveAndLoad(std::string_view name, PluginType type,
                                                         const pkg::semverutil::Version& version,
                                                         core::RequestedPlugin rp) {
  auto lg = lg_.With("_function", "SaveAndLoad");
  auto saved =
      rp.SaveBinaryData(config_->PluginUploadPath, name, core::plugin::String(type), version);
  if (!saved) {
    lg.WithError(saved.error()).Error("Cannot save plugin binary to a permanent location");
    return Refuse(saved.error());
  }
  auto loaded = Load(std::move(rp));
  // The file is removed only if written is set; otherwise it stays on disk although the load
  // failed.
  if (!loaded && saved->written) {
    // A failed removal is just logged: the caller still gets the error from Load.
    if (std::remove(saved->path.c_str()) != 0) {
      lg.WithError(Errorf("remove {}: {}", saved->path, std::strerror(errno)))
          .Warn("can't remove binary file");
    }
  }
  return loaded;
}

// Reads the plugin's meta response, builds an instance from it and copies its details into a
// record. The registry is asked about the key but not given the instance, so nothing is started.
mgmt::rest::api::PluginResult pluginControl::Load(core::RequestedPlugin rp) {
  auto lg = lg_.With("_function", "Load");
  lg.Info("Loading requested plugin");
  plugin::data::Response resp;
  if (auto ok = plugin::data::UnmarshalJSON(rp.MetaResponse(), resp); !ok) {
    lg.WithError(ok.error()).Error("error reading plugin response");
    return Refuse(ok.error());
  }
  // Name, type and version come from the response; the runtime is fixed to local.
  auto created = createPluginAsRequested(std::move(rp), resp.Plugin.Name, resp.Plugin.Type,
                                         RuntimeKind::kLocal, resp.Plugin.Version);
  if (!created) {
    lg.WithError(created.error()).Error("error creating plugin as requested");
    return Refuse(created.error());
  }
  const auto& p = created->plugin;
  // The key is taken from the built instance, so this check has to follow its creation.
  if (pluginsRegistry_->HasPlugin(p->Key())) return Refuse(Error("plugin already loaded"));
  auto record = std::make_shared<pluginDetailsResponseType>();
  record->Name_ = p->Name();
  record->Version_ = p->Version();
  record->Type = p->Type();
  record->Runtime = p->RuntimeKind();
  record->State = p->State();
  record->Constraints = {p->InstancesLimit(), p->TasksLimit()};
  // Binary is filled for a local plugin and Uri for a remote one that has one; with any other
  // runtime, or without details, both stay unset.
  if (auto d = p->PluginDetails()) {
    if (p->RuntimeKind() == RuntimeKind::kLocal) {
      record->Binary = pluginDetailsBinaryType{
          d->IsPackage, d->Path,
          Hex(std::string_view(reinterpret_cast<const char*>(d->CheckSum.data()),
                               d->CheckSum.size())),
          d->Signed, Hex(d->Signature)};
    } else if (p->RuntimeKind() == RuntimeKind::kRemote && d->Uri) {
      record->Uri = d->Uri->String();
    }
  }
  return std::shared_ptr<core::CatalogedPlugin>(record);
}

// Succeeds with a null record and unloads nothing, so callers have to test the pointer before they
// read it.
mgmt::rest::api::PluginResult pluginControl::Unload(std::string_view, PluginType,
                                                    const pkg::semverutil::Version&) {
  lg_.With("_function", "Unload")
      .Debug("Plugins unloading for control v2 is automated by the plugins registry");
  return std::shared_ptr<core::CatalogedPlugin>();
}

// An error from the registry empties the whole list, while an instance that lacks details or a
// response is only left out: of three instances with one lacking a response, two are listed.
std::vector<std::shared_ptr<pluginDetailsResponseType>> pluginControl::List() const {
  auto lg = lg_.With("_function", "PluginsList");
  auto [metadata, errs] = pluginsRegistry_->PluginsMetadata();
  if (!errs.empty()) {
    pkg::value::List list;
    for (const auto& e : errs) list.emplace_back(e);
    lg.With("errors", pkg::value::Value(std::move(list)))
        .Error("Failures while reading plugins metadata");
    return {};
  }
  std::vector<std::shared_ptr<pluginDetailsResponseType>> out;
  for (const auto& m : metadata) {
    if (!m->Details()) {
      lg.WithError(Error("missing plugin details"))
          .Error("Failures while processing plugins metadata");
      continue;
    }
    if (!m->Response()) {
      lg.WithError(Error("missing plugin response"))
          .Error("Failures while processing plugins metadata");
      continue;
    }
    // Both optionals were found set above.
    out.push_back(FromMetadata(*m));
  }
  return out;
}

// The same records as AvailablePlugins gives, under another base type; each call asks the registry
// anew.
core::PluginCatalog pluginControl::PluginCatalog() const {
  core::PluginCatalog out;
  for (auto& r : List()) out.push_back(r);
  return out;
}

std::vector<std::shared_ptr<core::AvailablePlugin>> pluginControl::AvailablePlugins() const {
  std::vector<std::shared_ptr<core::AvailablePlugin>> out;
  for (auto& r : List()) out.push_back(r);
  return out;
}

}  // namespace zelk::control::v2
