#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/requested_plugin.h"
#include "mgmt/rest/api/form.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v1/api_v1.h"
#include "mgmt/rest/server/v1/plugin_params.h"
#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"
#include "pkg/json/json.h"
#include "pkg/paths/paths.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

// The most bytes of a JSON load body.
constexpr int64_t kMaxJsonBody = 1 << 20;

std::string WithoutLineBreaks(std::string s) {
  std::erase(s, '\n');
  std::erase(s, '\r');
  return s;
}

// A part read in, or the answer that refused it.
struct Refusal {
  int code;
  std::string message;
};

}  // namespace

void apiV1::loadPlugin(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  auto media = api::ParseMediaType(r.Headers().Get("Content-Type"));
  if (!media) {
    Write(500, Error(media.error().Text()), w);
    return;
  }
  if (pluginManager_ == nullptr) {
    Write(500, Error("no plugin manager"), w);
    return;
  }
  const int64_t limit = settings_.max_uploaded_file_size;

  if (media->type.starts_with("multipart/")) {
    auto mr = v2::NewPartReader(r, std::string(media->Param("boundary")), limit, 0);
    const bool gunzip = r.Headers().Get("Plugin-Compression") == "gzip";
    std::optional<core::RequestedPlugin> rp;
    core::CheckSum digest{};
    std::string signature, cert, key, ca;
    int parts = 0;
    std::optional<Refusal> refusal;
    for (;;) {
      auto part = v2::NextUploadedPart(*mr, gunzip, limit);
      if (!part) {
        refusal = Refusal{part.error().Is(api::PartTooLarge()) ? 413 : 500, part.error().Text()};
        break;
      }
      if (!*part) break;
      ++parts;
      const v2::UploadedPart& p = **part;
      if (parts == 1) {
        if (pkg::paths::Ext(p.file_name) == ".asc") {
          refusal =
              Refusal{500, "Error: first file passed to load plugin api can not be signature file"};
          break;
        }
        if (!p.file_name.empty() && v2::IsDotName(p.file_name)) {
          refusal = Refusal{500, "Error: unrecognized file was passed"};
          break;
        }
        auto made =
            core::NewRequestedPlugin(p.file_name, pluginManager_->GetTempDir(), p.content, true);
        if (!made) {
          refusal = Refusal{500, made.error().Text()};
          break;
        }
        rp = std::move(*made);
        digest = v2::Sha256(p.content);
        continue;
      }
      if (parts > 5) {
        refusal = Refusal{500, "Error: More than five files passed to the load plugin API"};
        break;
      }
      const std::string& name = p.file_name;
      if (v2::IsDotName(name)) {
        refusal = Refusal{500, "Error: unrecognized file was passed"};
        break;
      }
      if (pkg::paths::Ext(name) == ".asc") {
        signature = p.content;
      } else if (name.starts_with("crt.")) {
        if (!v2::FileMayExist(p.content)) {
          refusal = Refusal{500, "Error: given certificate file is not available"};
          break;
        }
        cert = p.content;
      } else if (name.starts_with("key.")) {
        if (!v2::FileMayExist(p.content)) {
          refusal = Refusal{500, "Error: given key file is not available"};
          break;
        }
        key = p.content;
      } else if (name.starts_with("cacerts.")) {
        ca = p.content;
      } else {
        refusal = Refusal{500, "Error: unrecognized file was passed"};
        break;
      }
    }
    if (!refusal && parts == 0) refusal = Refusal{400, "Error: no plugin was passed"};
    if (!refusal && rp->CheckSum() != digest) {
      refusal = Refusal{500, "Error: CheckSum mismatch on requested plugin to load"};
    }
    if (!refusal) {
      rp->SetSignature(signature);
      rp->SetCertPath(cert);
      rp->SetKeyPath(key);
      rp->SetCACertPaths(ca);
      if (!cert.empty() && !key.empty()) {
        rp->SetTLSEnabled(true);
      } else if (!cert.empty() || !key.empty()) {
        refusal = Refusal{
            500, "Error: TLS setup incomplete - missing one of pair: certificate, key files"};
      }
    }
    if (refusal) {
      if (rp) v2::RemoveCopy(*rp, Log());
      Write(refusal->code, Error(refusal->message), w);
      return;
    }
    Log().Infof("Loading plugin: {}", WithoutLineBreaks(rp->Path()));
    auto loaded = pluginManager_->Load(*rp);
    if (!loaded) {
      const std::string text = loaded.error()->Error();
      Log().With("error", text).Error("Failed to load the plugin");
      v2::RemoveCopy(*rp, Log());
      Write(text.find("plugin is already loaded") != std::string::npos ? 409 : 500, Error(text), w);
      return;
    }
    PluginsLoaded out;
    out.LoadedPlugins.push_back(catalogedPluginToLoaded(settings_.protocol, r.Host(), **loaded));
    Write(201, out, w);
    return;
  }

  if (media->type.ends_with("json")) {
    std::string body;
    char buf[16 << 10];
    for (;;) {
      auto n = r.ReadBody(buf, sizeof(buf));
      if (!n) {
        Write(500, Error(n.error().Text()), w);
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
      if (static_cast<int64_t>(body.size()) > kMaxJsonBody) {
        Write(413, Error(api::BodyTooLarge().Text()), w);
        return;
      }
    }
    auto doc = pkg::json::Parse(body);
    std::string uri;
    if (doc && !doc->is_null() && !doc->is_object()) {
      doc = std::unexpected(zelk::Error(fmt::format(
          "json: cannot unmarshal {} into Go value of type map[string]string", doc->type_name())));
    }
    if (doc && doc->is_object()) {
      for (const auto& [k, v] : doc->items()) {
        if (!v.is_string()) {
          doc = std::unexpected(zelk::Error(fmt::format(
              "json: cannot unmarshal {} into Go value of type string", v.type_name())));
          break;
        }
        if (k == "uri") uri = v.get<std::string>();
      }
    }
    if (!doc) {
      Write(500, Error(doc.error().Text()), w);
      return;
    }
    // A local file is loaded only from the folders the configuration allows, and checked before
    // anything is copied.
    if (!uri.empty() && !core::IsUri(uri)) {
      if (auto ok = v2::CheckLocalPath(uri, settings_.local_whitelist); !ok) {
        Write(403, Error(ok.error().Text()), w);
        return;
      }
    }
    auto rp = core::NewRequestedPlugin(uri, "", std::nullopt, true);
    if (!rp) {
      Write(500, Error(rp.error().Text()), w);
      return;
    }
    auto loaded = pluginManager_->Load(*rp);
    if (!loaded) {
      v2::RemoveCopy(*rp, Log());
      Write(500, Error(loaded.error()->Error()), w);
      return;
    }
    PluginsLoaded out;
    out.LoadedPlugins.push_back(catalogedPluginToLoaded(settings_.protocol, r.Host(), **loaded));
    Write(201, out, w);
    return;
  }

  Write(415, Error(fmt::format("unsupported media type {}", media->type)), w);
}

}  // namespace zelk::mgmt::rest::server::v1
