#include <map>

#include <fmt/format.h>

#include "core/requested_plugin.h"
#include "mgmt/rest/api/form.h"
#include "mgmt/rest/api/plugins.h"
#include "mgmt/rest/server/v2/api_v2.h"
#include "mgmt/rest/server/v2/plugin_entry.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/paths/paths.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

// The most fields one load may carry; every one is held whole until the load.
constexpr int64_t kMaxFields = 32;

struct formField {
  std::string fileName;
  std::string data;
};

using formFieldMap = std::map<std::string, formField>;

Error PlainError(std::string text) { return Error{.ErrorMessage = std::move(text), .Fields = {}}; }

std::string WithoutLineBreaks(std::string s) {
  std::erase(s, '\n');
  std::erase(s, '\r');
  return s;
}

}  // namespace

void apiV2::loadPlugin(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  auto media = api::ParseMediaType(r.Headers().Get("Content-Type"));
  if (!media) {
    Write(415, PlainError(media.error().Text()), w);
    return;
  }
  if (!media->type.starts_with("multipart/")) {
    Write(415, PlainError(fmt::format("unsupported media type {}", media->type)), w);
    return;
  }
  if (pluginManager_ == nullptr) {
    Write(500, PlainError("no plugin manager"), w);
    return;
  }
  const int64_t limit = settings_.max_uploaded_file_size;

  formFieldMap fields;
  if (!media->HasParam("boundary")) {
    auto values = api::ReadURLEncodedBody(r, limit);
    if (!values) {
      Write(values.error().Is(api::BodyTooLarge()) ? 413 : 500, PlainError(values.error().Text()),
            w);
      return;
    }
    for (const auto& [k, v] : values->Entries()) {
      if (!fields.contains(k)) fields[k] = formField{.fileName = "", .data = v};
    }
  } else {
    auto mr = NewPartReader(r, std::string(media->Param("boundary")), limit, kMaxFields);
    const bool gunzip = r.Headers().Get("Plugin-Compression") == "gzip";
    for (;;) {
      auto part = NextUploadedPart(*mr, gunzip, limit);
      if (!part) {
        Write(part.error().Is(api::PartTooLarge()) ? 413 : 500, PlainError(part.error().Text()), w);
        return;
      }
      if (!*part) break;
      fields[(*part)->form_name] =
          formField{.fileName = std::move((*part)->file_name), .data = std::move((*part)->content)};
    }
  }

  core::RequestedPlugin rp;
  bool have_plugin = false;
  core::CheckSum digest{};
  std::string signature, cert, key, ca;
  auto refuse = [&](int code, std::string text) {
    if (have_plugin) RemoveCopy(rp, Log());
    Write(code, PlainError(std::move(text)), w);
  };
  for (const auto& [name, field] : fields) {
    if (name == "ca_certs" || name == "plugin_key" || name == "plugin_cert") {
      if (auto ok = FileMayExist(field.data); !ok) {
        refuse(500, ok.error().Text());
        return;
      }
      (name == "ca_certs" ? ca : name == "plugin_key" ? key : cert) = field.data;
    } else if (name == "plugin_uri") {
      // A local file is loaded only from the folders the configuration allows, and checked
      // before anything is copied.
      if (!field.data.empty() && !core::IsUri(field.data)) {
        if (auto ok = CheckLocalPath(field.data, settings_.local_whitelist); !ok) {
          refuse(403, ok.error().Text());
          return;
        }
      }
      if (have_plugin) RemoveCopy(rp, Log());
      auto made = core::NewRequestedPlugin(field.data, "", std::nullopt, true);
      if (!made) {
        have_plugin = false;
        refuse(500, made.error().Text());
        return;
      }
      rp = std::move(*made);
      have_plugin = true;
    } else if (name == "plugin_data" || name == "zelk-plugins") {
      if (!field.fileName.empty() && IsDotName(field.fileName)) {
        refuse(400, "Error: An unknown file found " + field.fileName);
        return;
      }
      if (have_plugin) RemoveCopy(rp, Log());
      auto made =
          core::NewRequestedPlugin(field.fileName, pluginManager_->GetTempDir(), field.data, true);
      if (!made) {
        have_plugin = false;
        refuse(500, made.error().Text());
        return;
      }
      rp = std::move(*made);
      have_plugin = true;
      digest = Sha256(field.data);
    } else if (pkg::paths::Ext(field.fileName) == ".asc" && !IsDotName(field.fileName)) {
      signature = field.data;
    } else {
      refuse(400, "Error: An unknown file found " + field.fileName);
      return;
    }
  }
  if (!have_plugin) {
    refuse(400, "Error: no plugin was passed");
    return;
  }
  if (rp.CheckSum() != digest) {
    refuse(400, "Error: CheckSum mismatch on requested plugin to load");
    return;
  }
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) {
      refuse(500,
             "Error: TLS setup incomplete - Both plugin TLS certificate and the key are required");
      return;
    }
    rp.SetTLSEnabled(true);
    rp.SetCertPath(cert);
    rp.SetKeyPath(key);
    rp.SetCACertPaths(ca);
  }
  rp.SetSignature(signature);

  Log().Infof("Loading plugin: {}", WithoutLineBreaks(rp.Path()));
  auto loaded = pluginManager_->Load(rp);
  if (!loaded) {
    const std::string text = loaded.error()->Error();
    Log().With("error", text).Error("Failed to load the plugin");
    RemoveCopy(rp, Log());
    Write(text.find("plugin is already loaded") != std::string::npos ? 409 : 500, PlainError(text),
          w);
    return;
  }
  Write(201, catalogedPluginBody(settings_.protocol, r.Host(), **loaded), w);
}

}  // namespace zelk::mgmt::rest::server::v2
