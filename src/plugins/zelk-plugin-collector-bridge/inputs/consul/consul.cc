#include "plugins/zelk-plugin-collector-bridge/inputs/consul/consul.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

namespace zelk::plugins::bridge::inputs::consul {

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t =
      toml::Record<Settings>("consul.Consul")
          .Field("Address", &Settings::address, {.toml = "address"})
          .Field("Scheme", &Settings::scheme, {.toml = "scheme"})
          .Field("Token", &Settings::token, {.toml = "token"})
          .Field("Username", &Settings::username, {.toml = "username"})
          .Field("Password", &Settings::password, {.toml = "password"})
          .Field("Datacenter", &Settings::datacenter, {.toml = "datacenter"})
          .Embed(&Settings::tls)
          .Field("TagDelimiter", &Settings::tag_delimiter, {.toml = "tag_delimiter"})
          .Done();
  return t;
}

namespace {

std::string Text(const nlohmann::json& check, const char* key) {
  auto it = check.find(key);
  return it != check.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<Metric>> ParseHealthChecks(std::string_view body,
                                              std::string_view tag_delimiter) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_array()) return Fail("the answer is not a list of health checks");
  std::vector<Metric> out;
  out.reserve(doc.size());
  for (const auto& check : doc) {
    if (!check.is_object()) return Fail("the answer is not a list of health checks");
    Metric m;
    m.name = "consul_health_checks";
    m.tags = {{"node", Text(check, "Node")},
              {"service_name", Text(check, "ServiceName")},
              {"check_id", Text(check, "CheckID")}};
    if (auto tags = check.find("ServiceTags"); tags != check.end() && tags->is_array()) {
      for (const auto& tag : *tags) {
        if (!tag.is_string()) continue;
        const std::string t = tag.get<std::string>();
        const size_t at = tag_delimiter.empty() ? std::string::npos : t.find(tag_delimiter);
        if (at == std::string::npos) {
          m.tags[t] = t;
        } else {
          m.tags[t.substr(0, at)] = t.substr(at + tag_delimiter.size());
        }
      }
    }
    const std::string status = Text(check, "Status");
    m.fields = {{"check_name", Text(check, "Name")},
                {"service_id", Text(check, "ServiceID")},
                {"status", status},
                {"passing", int64_t{status == "passing"}},
                {"critical", int64_t{status == "critical"}},
                {"warning", int64_t{status == "warning"}}};
    m.time = TimePoint::clock::now();
    out.push_back(std::move(m));
  }
  return out;
}

Result<void> Consul::Init() {
  if (settings_.scheme != "http" && settings_.scheme != "https") {
    return Fail(fmt::format("scheme must be http or https, not \"{}\"", settings_.scheme));
  }
  auto address = CheckAddress(settings_.address);
  if (!address) return Fail(address.error());
  url_ = settings_.scheme + "://" + *address + "/v1/health/state/any";
  if (!settings_.datacenter.empty()) {
    url_ += "?dc=" + pkg::netutil::QueryEscape(settings_.datacenter);
  }
  return {};
}

Result<void> Consul::Gather(Accumulator& acc) {
  if (auto r = GatherChecks(acc); !r) acc.AddError(r.error());
  return {};
}

Result<void> Consul::GatherChecks(Accumulator& acc) {
  if (url_.empty()) {
    if (auto r = Init(); !r) return r;
  }
  pkg::httpclient::Client* client = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!client_) {
      auto c = NewAgentClient({.timeout = kTimeout, .max_body = kMaxBody}, settings_.tls, log_);
      if (!c) return Fail(c.error());
      client_ = std::move(*c);
    }
    client = client_.get();
  }
  pkg::httpclient::Request req{.url = url_};
  if (!settings_.token.empty()) req.headers.emplace_back("X-Consul-Token", settings_.token);
  if (!settings_.username.empty()) {
    req.basic_auth = pkg::httpclient::BasicAuth{settings_.username, settings_.password};
  }
  auto r = client->Do(req);
  if (!r) {
    return Fail(pkg::redact::Obfuscate(
        fmt::format("error reading the health checks from {}: {}", url_, r.error().Text())));
  }
  if (r->status != 200) return Fail(fmt::format("{} returned HTTP status {}", url_, r->status));
  if (r->truncated) {
    return Fail(fmt::format("{}: the answer is larger than {} bytes", url_, kMaxBody));
  }
  auto checks = ParseHealthChecks(r->body, settings_.tag_delimiter);
  if (!checks) return Fail(fmt::format("{}: {}", url_, checks.error().Text()));
  for (Metric& m : *checks) acc.AddMetric(std::move(m));
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::consul
