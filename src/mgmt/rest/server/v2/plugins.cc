#include <fmt/format.h>

#include "core/serror/serror.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v2/api_v2.h"
#include "mgmt/rest/server/v2/plugin_entry.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::server::v2 {

void Plugin::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("version", Version)
      .Field("type", TypeName)
      .Field("signed", Signed)
      .Field("status", Status)
      .FieldOmitEmpty("loaded_timestamp", LoadedTimestamp)
      .FieldOmitEmpty("href", Href);
  if (!ConfigPolicy.empty()) {
    w.Key("config_policy").BeginArray();
    for (const auto& r : ConfigPolicy) r.WriteJson(w);
    w.EndArray();
  }
  w.FieldOmitEmpty("hitcount", HitCount)
      .FieldOmitEmpty("last_hit_timestamp", LastHitTimestamp)
      .FieldOmitEmpty("id", ID)
      .FieldOmitEmpty("pprof_port", PprofPort)
      .EndObject();
}

void PluginsResponse::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject();
  if (!Plugins.empty()) {
    w.Key("plugins").BeginArray();
    for (const auto& p : Plugins) p.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

Plugin catalogedPluginBody(std::string_view protocol, std::string_view host,
                           const core::CatalogedPlugin& p) {
  Plugin out;
  out.Name = p.Name();
  out.Version = p.Version().String();
  out.TypeName = p.TypeName();
  out.Signed = p.IsSigned();
  out.Status = p.Status();
  out.LoadedTimestamp = UnixSeconds(p.LoadedTimestamp());
  out.Href = PluginURI(protocol, host, "v2", p);
  return out;
}

Plugin runningPluginBody(std::string_view protocol, std::string_view host,
                         const core::AvailablePlugin& p) {
  Plugin out;
  out.Name = p.Name();
  out.Version = p.Version().String();
  out.TypeName = p.TypeName();
  out.HitCount = p.HitCount();
  out.LastHitTimestamp = UnixSeconds(p.LastHit());
  out.ID = p.ID();
  out.Href = PluginURI(protocol, host, "v2", p);
  out.PprofPort = p.PProfPort();
  return out;
}

namespace {

// The three route parameters and the fields of their error answers.
struct PluginParams {
  std::string name;
  std::string type;
  pkg::semverutil::Version version;
  core::serror::Fields fields;
  bool ok = true;
};

PluginParams pluginParameters(const api::Params& ps) {
  PluginParams p;
  p.name = std::string(ps.ByName("name"));
  p.type = std::string(ps.ByName("type"));
  auto version = pkg::semverutil::FromString(ps.ByName("version"));
  p.version = version.value_or(pkg::semverutil::Version{});
  p.fields = {
      {"plugin-name", p.name}, {"plugin-version", p.version.String()}, {"plugin-type", p.type}};
  p.ok = version.has_value() && !p.name.empty() && !p.type.empty();
  return p;
}

void answer(int code, const core::serror::ZelkError& e, api::ResponseWriter& w) {
  Write(code, FromZelkError(e), w);
}

}  // namespace

void apiV2::getPlugins(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  const api::Values q = r.Query();
  const std::string name(q.Get("name"));
  const std::string type(q.Get("type"));
  const int filters = (name.empty() ? 0 : 1) + (type.empty() ? 0 : 1);
  auto keep = [&](const Plugin& p) {
    if (filters == 0) return true;
    if (filters == 1) return p.Name == name || p.TypeName == type;
    return p.Name == name && p.TypeName == type;
  };
  PluginsResponse out;
  const std::string host(r.Host());
  if (pluginManager_ != nullptr) {
    if (q.Has("running")) {
      for (const auto& p : pluginManager_->AvailablePlugins()) {
        if (p == nullptr) continue;
        Plugin e = runningPluginBody(settings_.protocol, host, *p);
        if (keep(e)) out.Plugins.push_back(std::move(e));
      }
    } else {
      for (const auto& p : pluginManager_->PluginCatalog()) {
        if (p == nullptr) continue;
        Plugin e = catalogedPluginBody(settings_.protocol, host, *p);
        if (keep(e)) out.Plugins.push_back(std::move(e));
      }
    }
  }
  Write(200, out, w);
}

void apiV2::getPlugin(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  PluginParams p = pluginParameters(ps);
  if (!p.ok) {
    answer(400, *core::serror::New(zelk::Error("missing or invalid parameter(s)"), p.fields), w);
    return;
  }
  const std::shared_ptr<core::CatalogedPlugin> found =
      FindCatalogedPlugin(pluginManager_.get(), p.name, p.type, p.version);
  if (found == nullptr) {
    answer(404, *core::serror::New(zelk::Error("plugin not found"), p.fields), w);
    return;
  }
  if (!ParseBoolParam(r.Query().Get("download"))) {
    Plugin out = catalogedPluginBody(settings_.protocol, r.Host(), *found);
    out.ConfigPolicy = PolicyRows(*found);
    Write(200, out, w);
    return;
  }
  const std::string path = found->PluginPath();
  auto bytes = pkg::fileutils::ReadFile(path);
  Result<std::string> packed = bytes ? Gzip(*bytes) : Result<std::string>(bytes);
  if (!packed) {
    core::serror::Fields fields = p.fields;
    fields["plugin-path"] = path;
    answer(500, *core::serror::New(packed.error(), fields), w);
    return;
  }
  w.Headers().Set("Content-Encoding", "gzip");
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  if (auto wrote = w.Write(*packed); !wrote) {
    Log().With("plugin-path", path).WithError(wrote.error()).Error("Failed to send the plugin");
  }
}

void apiV2::unloadPlugin(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  PluginParams p = pluginParameters(ps);
  if (!p.ok) {
    answer(400, *core::serror::New(zelk::Error("missing or invalid parameter(s)"), p.fields), w);
    return;
  }
  const auto type = core::plugin::ToPluginType(p.type).value_or(core::plugin::PluginType::kInvalid);
  if (pluginManager_ == nullptr) {
    answer(404, *core::serror::New(zelk::Error("plugin not found"), p.fields), w);
    return;
  }
  auto unloaded = pluginManager_->Unload(p.name, type, p.version);
  if (!unloaded) {
    core::serror::ZelkErrorPtr e = unloaded.error();
    e->SetFields(p.fields);
    const std::string text = e->Error();
    int code = 500;
    if (text.find("plugin not found") != std::string::npos) {
      code = 404;
    } else if (text.find("Plugin must be in a LoadedState") != std::string::npos) {
      code = 409;
    }
    answer(code, *e, w);
    return;
  }
  Write(204, w);
}

}  // namespace zelk::mgmt::rest::server::v2
