/*
 * Parses the JSON task configuration into a list of web servers that are ready to be queried.
 * Parse starts from a default of one loopback server, lets the JSON overwrite it, then fills the
 * gaps entry by entry. On success each entry has a parsed URL and a set value for both options;
 * the first bad URL fails the whole configuration.
 */
#include "plugins/zelk-plugin-collector-apache/v23/apache/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/httpclient/httpclient.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"

namespace zelk::plugins::apache::config {
namespace {

const pkg::json::Record<WebServerConfig>& WebServerRecord() {
  static const auto* r = new pkg::json::Record<WebServerConfig>(
      pkg::json::Record<WebServerConfig>("WebServerConfig")
          .Field("url", &WebServerConfig::URL)
          .Field("server_name", &WebServerConfig::ServerName)
          .Field("new_namespaces", &WebServerConfig::NewNamespaces)
          .Field("safe", &WebServerConfig::Safe));
  return *r;
}

const pkg::json::Record<CollectorConfig>& ConfigRecord() {
  static const auto* r = new pkg::json::Record<CollectorConfig>(
      pkg::json::Record<CollectorConfig>("CollectorConfig")
          .Field("apache_mod_status_webservers", &CollectorConfig::Webservers,
                 pkg::json::ListOf<WebServerConfig>(WebServerRecord())));
  return *r;
}

CollectorConfig Default() {
  return CollectorConfig{{WebServerConfig{.URL = kDefaultURL,
                                          .ServerName = kLoopbackHost,
                                          .NewNamespaces = false,
                                          .Safe = false,
                                          .Parsed = {}}}};
}

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "apache"); }

}  // namespace

Result<CollectorConfig> Parse(std::string_view raw) {
  CollectorConfig cfg = Default();
  if (!raw.empty()) {
    // Decoding goes into the default list, so the first entry keeps the default name localhost
    // when the JSON gives none, while later entries take theirs from the URL.
    if (auto r = pkg::json::Decode(raw, cfg, ConfigRecord()); !r) {
      Log().WithError(r.error()).Error("Could not parse config");
      return std::unexpected(r.error());
    }
  }
  // An explicit empty list brings the default server back, so there is at least one server to
  // query.
  if (cfg.Webservers.empty()) cfg = Default();
  for (WebServerConfig& ws : cfg.Webservers) {
    if (ws.URL.empty()) ws.URL = kDefaultURL;
    auto url = pkg::netutil::ParseRequestURI(ws.URL);
    if (!url) {
      Log()
          .WithError(url.error())
          .Error(fmt::format("Could not parse url {}", pkg::httpclient::WithoutUserInfo(ws.URL)));
      return std::unexpected(url.error());
    }
    ws.Parsed = std::move(*url);
    // Applies whenever the URL text equals the default, also when the user wrote it out.
    if (ws.URL == kDefaultURL) ws.Parsed.host = kLoopbackHost;
    if (ws.ServerName.empty()) {
      ws.ServerName = ws.Parsed.host;
      // The port stays in the name without its colon: web1:8080 becomes web18080.
      std::erase(ws.ServerName, ':');
    }
    if (!ws.Safe) ws.Safe = false;
    if (!ws.NewNamespaces) ws.NewNamespaces = false;
    Log()
        .With("url", ws.Parsed.Redacted())
        .With("serverName", ws.ServerName)
        .Debug("Added webserver to monitor");
  }
  return cfg;
}

}  // namespace zelk::plugins::apache::config
