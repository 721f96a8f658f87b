#include "mgmt/rest/server/v3/api.h"

#include <fmt/format.h>

#include "mgmt/rest/server/v3/internal.h"
#include "pkg/json/writer.h"

namespace zelk::mgmt::rest::server::v3 {

using scheduler::workflow::TaskVersion;

namespace {

constexpr std::string_view kVersion = "v3";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
constexpr std::string_view kImplementMe = "----- IMPLEMENT ME -----";

pkg::log::Entry Logger() { return pkg::log::Entry().With("_module", "rest").With("api", "v3"); }

}  // namespace

void writeResponseBytes(api::ResponseWriter& w, int status, std::string_view bytes) {
  w.WriteHeader(status);
  if (bytes.empty()) return;
  if (auto wrote = w.Write(bytes); !wrote) {
    Logger().WithError(wrote.error()).Error("Writing error response failed");
  }
}

void writeError(api::ResponseWriter& w, std::string_view text, int status) {
  std::string body = "{\"error\":";
  pkg::json::Writer::AppendString(body, text);
  body += '}';
  writeResponseBytes(w, status, body);
}

void writeResponse(api::ResponseWriter& w, int status,
                   const std::function<void(pkg::json::Writer&)>& fill) {
  // Each request thread encodes its answers into the storage of its last one, unless that was
  // far larger than usual.
  constexpr size_t kKeptBytes = 64 * 1024;
  thread_local std::string spare;
  pkg::json::Writer jw = pkg::json::Writer::Into(std::move(spare));
  fill(jw);
  auto text = std::move(jw).Finish();
  if (!text) {
    writeError(w, text.error(), 500);
    return;
  }
  writeResponseBytes(w, status, *text);
  if (text->capacity() <= kKeptBytes) spare = std::move(*text);
}

apiV3::apiV3(std::shared_ptr<pkg::sync::WaitGroup> wg, pkg::sync::Signal kill, Config config,
             Tuning tuning)
    : lg_(Logger()),
      wg_(std::move(wg)),
      kill_(std::move(kill)),
      config_(std::move(config)),
      tuning_(tuning) {}

std::shared_ptr<apiV3> New(std::shared_ptr<pkg::sync::WaitGroup> wg, pkg::sync::Signal kill,
                           Config config, Tuning tuning) {
  return std::make_shared<apiV3>(std::move(wg), std::move(kill), std::move(config), tuning);
}

void apiV3::BindConfigManager(std::shared_ptr<api::Config> config) {
  configManager_ = std::move(config);
}

void apiV3::BindMetricManager(std::shared_ptr<api::Metrics> metrics) {
  metricManager_ = std::move(metrics);
}

void apiV3::BindPluginManager(TaskVersion version, std::shared_ptr<api::Plugins> plugins) {
  if (pluginManagers_.contains(version)) {
    lg_.Warnf("Overwriting a Plugin Manager binding for API v3 (for {})",
              scheduler::workflow::String(version));
  }
  pluginManagers_[version] = std::move(plugins);
}

void apiV3::BindTaskManager(std::shared_ptr<api::Tasks> tasks) { taskManager_ = std::move(tasks); }

std::shared_ptr<api::Plugins> apiV3::pluginManager(TaskVersion v) const {
  auto it = pluginManagers_.find(v);
  return it == pluginManagers_.end() ? nullptr : it->second;
}

api::Route apiV3::route(std::string method, std::string path, Handler h, int64_t max_body) {
  // The object outlives its routes in the server; a weak reference keeps that from mattering.
  std::weak_ptr<apiV3> weak = weak_from_this();
  api::Route r{.Method = std::move(method),
               .Path = fmt::format("/{}{}", kVersion, path),
               .Handle = {},
               .MaxBodyBytes = max_body};
  pkg::log::Entry lg = lg_;
  r.Handle = [weak, h, lg](api::ResponseWriter& w, api::Request& req, const api::Params& ps) {
    w.Headers().Set("Content-Type", kContentType);
    w.Headers().Set("Version", "3");
    if (lg.Enabled(pkg::log::Level::kTrace)) {
      lg.With("url", WithoutLineBreaks(req.Path())).Trace("Handling REST V3 request");
    }
    auto self = weak.lock();
    if (!self) {
      writeError(w, "REST API v3 is gone", 503);
      return;
    }
    ((*self).*h)(w, req, ps);
  };
  return r;
}

std::vector<api::Route> apiV3::GetRoutes() {
  auto implementMe = [](api::ResponseWriter& w, api::Request&, const api::Params&) {
    w.Headers().Set("Content-Type", kContentType);
    w.Headers().Set("Version", "3");
    writeResponseBytes(w, 200, kImplementMe);
  };
  // An upload carries the plugin file and its signature, each up to the limit, plus small values.
  const int64_t upload_limit =
      config_.UploadedFileSizeLimit > 0 ? 2 * config_.UploadedFileSizeLimit + (11 << 20) : -1;
  std::vector<api::Route> out;
  out.push_back(route("GET", "/metrics", &apiV3::handleMetricsList));
  out.push_back(route("GET", "/plugins", &apiV3::handlePluginsList));
  out.push_back(route("POST", "/plugins", &apiV3::handlePluginLoad, upload_limit));
  out.push_back(route("GET", "/plugins/:type", &apiV3::handlePluginsList));
  out.push_back(route("GET", "/plugins/:type/:name", &apiV3::handlePluginDetails));
  out.push_back(route("GET", "/plugins/:type/:name/:version", &apiV3::handlePluginDetails));
  out.push_back(route("DELETE", "/plugins/:type/:name/:version", &apiV3::handlePluginUnload));
  for (const char* m : {"GET", "PUT", "DELETE"}) {
    out.push_back({.Method = m,
                   .Path = fmt::format("/{}/plugins/:type/:name/:version/config", kVersion),
                   .Handle = implementMe});
  }
  out.push_back(route("GET", "/tasks", &apiV3::handleTasksList));
  out.push_back(route("POST", "/tasks", &apiV3::handleTaskCreate));
  out.push_back(route("GET", "/tasks/:taskID", &apiV3::handleTaskDetails));
  out.push_back(route("PUT", "/tasks/:taskID", &apiV3::handleTaskChangeState));
  out.push_back(route("DELETE", "/tasks/:taskID", &apiV3::handleTaskRemove));
  out.push_back(route("GET", "/tasks/:taskID/watch", &apiV3::handleTaskWatch));
  return out;
}

}  // namespace zelk::mgmt::rest::server::v3
