#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v1/api_v1.h"
#include "mgmt/rest/server/v1/plugin_params.h"
#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"
#include "pkg/fileutils/fileutils.h"

namespace zelk::mgmt::rest::server::v1 {

LoadedPlugin catalogedPluginToLoaded(std::string_view protocol, std::string_view host,
                                     const core::CatalogedPlugin& p) {
  LoadedPlugin out;
  out.Name = p.Name();
  out.Version = p.Version().String();
  out.TypeName = p.TypeName();
  out.Signed = p.IsSigned();
  out.Status = p.Status();
  out.LoadedTimestamp = v2::UnixSeconds(p.LoadedTimestamp());
  out.Href = v2::PluginURI(protocol, host, "v1", p);
  return out;
}

PluginParams pluginParameters(const api::Params& ps) {
  PluginParams p;
  p.name = std::string(ps.ByName("name"));
  p.type = std::string(ps.ByName("type"));
  auto version = pkg::semverutil::FromString(ps.ByName("version"));
  p.version = version.value_or(pkg::semverutil::Version{});
  p.fields = {
      {"plugin-name", p.name}, {"plugin-version", p.version.String()}, {"plugin-type", p.type}};
  if (!version) {
    p.refusal = "invalid version";
  } else if (p.name.empty()) {
    p.refusal = "missing plugin name";
  } else if (p.type.empty()) {
    p.refusal = "missing plugin type";
  }
  return p;
}

namespace {

void answer(int code, const core::serror::ZelkError& e, api::ResponseWriter& w) {
  Write(code, FromZelkError(e), w);
}

}  // namespace

void apiV1::getPlugins(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const bool details = r.Query().Has("details");
  const std::string type(ps.ByName("type"));
  const std::string name(ps.ByName("name"));
  const std::string host(r.Host());
  PluginList out;
  if (pluginManager_ != nullptr) {
    for (const auto& p : pluginManager_->PluginCatalog()) {
      if (p == nullptr) continue;
      if (!name.empty() && p->Name() != name) continue;
      if (!type.empty() && p->TypeName() != type) continue;
      out.LoadedPlugins.push_back(catalogedPluginToLoaded(settings_.protocol, host, *p));
    }
    if (details) {
      for (const auto& p : pluginManager_->AvailablePlugins()) {
        if (p == nullptr) continue;
        if (!name.empty() && p->Name() != name) continue;
        if (!type.empty() && p->TypeName() != type) continue;
        AvailablePlugin a;
        a.Name = p->Name();
        a.Version = p->Version().String();
        a.TypeName = p->TypeName();
        a.HitCount = p->HitCount();
        a.LastHitTimestamp = v2::UnixSeconds(p->LastHit());
        a.ID = p->ID();
        a.Href = v2::PluginURI(settings_.protocol, host, "v1", *p);
        a.PprofPort = p->PProfPort();
        out.AvailablePlugins.push_back(std::move(a));
      }
    }
  }
  out.Sort();
  Write(200, out, w);
}

void apiV1::getPlugin(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  PluginParams p = pluginParameters(ps);
  if (!p.refusal.empty()) {
    answer(400, *core::serror::New(zelk::Error(p.refusal), p.fields), w);
    return;
  }
  const std::shared_ptr<core::CatalogedPlugin> found =
      v2::FindCatalogedPlugin(pluginManager_.get(), p.name, p.type, p.version);
  if (found == nullptr) {
    answer(404, *core::serror::New(zelk::Error("plugin not found"), p.fields), w);
    return;
  }
  if (!v2::ParseBoolParam(r.Query().Get("download"))) {
    PluginReturned out(catalogedPluginToLoaded(settings_.protocol, r.Host(), *found));
    out.ConfigPolicy = v2::PolicyRows(*found);
    Write(200, out, w);
    return;
  }
  const std::string path = found->PluginPath();
  auto bytes = pkg::fileutils::ReadFile(path);
  Result<std::string> packed = bytes ? v2::Gzip(*bytes) : Result<std::string>(bytes);
  if (!packed) {
    core::serror::Fields fields = p.fields;
    fields["plugin-path"] = path;
    answer(500, *core::serror::New(packed.error(), fields), w);
    return;
  }
  w.Headers().Set("Content-Encoding", "gzip");
  w.WriteHeader(200);
  if (auto wrote = w.Write(*packed); !wrote) {
    Log().With("plugin-path", path).WithError(wrote.error()).Error("Failed to send the plugin");
  }
}

void apiV1::unloadPlugin(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  PluginParams p = pluginParameters(ps);
  if (!p.refusal.empty()) {
    answer(400, *core::serror::New(zelk::Error(p.refusal), p.fields), w);
    return;
  }
  const auto type = core::plugin::ToPluginType(p.type).value_or(core::plugin::PluginType::kInvalid);
  if (pluginManager_ == nullptr) {
    answer(500, *core::serror::New(zelk::Error("plugin not found"), p.fields), w);
    return;
  }
  auto unloaded = pluginManager_->Unload(p.name, type, p.version);
  if (!unloaded) {
    core::serror::ZelkErrorPtr e = unloaded.error();
    e->SetFields(p.fields);
    answer(500, *e, w);
    return;
  }
  PluginUnloaded out;
  out.Name = (*unloaded)->Name();
  out.Version = (*unloaded)->Version().String();
  out.TypeName = (*unloaded)->TypeName();
  Write(200, out, w);
}

}  // namespace zelk::mgmt::rest::server::v1
