#include "plugins/zelk-plugin-collector-bridge/inputs/cassandra/cassandra.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/netutil/netutil.h"
#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

namespace zelk::plugins::bridge::inputs::cassandra {

const toml::Type& TomlType(toml::Tag<Settings>) {
  static const toml::Type& t = toml::Record<Settings>("cassandra.Cassandra")
                                   .Field("Context", &Settings::context, {.toml = "context"})
                                   .Field("Servers", &Settings::servers, {.toml = "servers"})
                                   .Field("Metrics", &Settings::metrics, {.toml = "metrics"})
                                   .Done();
  return t;
}

Result<Server> ParseServer(std::string_view text) {
  Server s;
  std::string_view address = text;
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    address = text.substr(at + 1);
    const size_t colon = user.find(':');
    s.user = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) s.password = std::string(user.substr(colon + 1));
  }
  auto checked = CheckAddress(address);
  if (!checked) return Fail(checked.error());
  s.address = *checked;
  s.host = pkg::netutil::SplitHostPort(s.address)->host;
  return s;
}

std::string EscapePart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == '!' || c == '/' || c == '"') out += '!';
    out += c;
  }
  return out;
}

Result<MetricPath> ParseMetric(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail(fmt::format("invalid metric \"{}\": {}", text, why));
  };
  if (!text.starts_with('/')) return refuse("it must be /<mbean>/<attribute>");
  std::vector<std::string_view> parts = Split(text.substr(1), '/');
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  MetricPath m;
  m.mbean = std::string(parts[0]);
  if (m.mbean.find(':') == std::string::npos || m.mbean.starts_with(':')) {
    return refuse("the MBean must be <domain>:<key>=<value>,...");
  }
  std::string path = "/" + EscapePart(m.mbean);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
      return refuse("an attribute or path part is empty, \".\" or \"..\"");
    }
    path += "/" + EscapePart(parts[i]);
    if (i == 1) {
      m.attribute = std::string(parts[i]);
    } else {
      m.attribute += "_" + std::string(parts[i]);
    }
  }
  m.path = std::move(path);
  return m;
}

namespace {

// Domain and properties of an MBean name ("java.lang:type=Memory").
struct MBeanName {
  std::string domain;
  std::vector<std::pair<std::string, std::string>> properties;

  std::string Type() const {
    for (const auto& [k, v] : properties) {
      if (k == "type") return v;
    }
    return "";
  }
};

MBeanName SplitMBean(std::string_view name) {
  MBeanName out;
  const size_t colon = name.find(':');
  out.domain = std::string(name.substr(0, colon));
  if (colon == std::string_view::npos) return out;
  for (std::string_view prop : Split(name.substr(colon + 1), ',')) {
    const size_t eq = prop.find('=');
    if (eq != std::string_view::npos) {
      out.properties.emplace_back(std::string(prop.substr(0, eq)),
                                  std::string(prop.substr(eq + 1)));
    }
  }
  return out;
}

Metric Measurement(std::string_view mbean, const std::string& host) {
  const MBeanName name = SplitMBean(mbean);
  Metric m;
  m.name = (name.domain == "java.lang" ? "java" : "cassandra") + name.Type();
  m.tags["host"] = host;
  for (const auto& [k, v] : name.properties) {
    if (k != "type" && k != "host") m.tags[k] = v;
  }
  m.time = TimePoint::clock::now();
  return m;
}

bool IsPattern(std::string_view mbean) {
  return mbean.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

Result<std::vector<Metric>> ParseReply(const nlohmann::json& reply, const MetricPath& metric,
                                       const std::string& host) {
  if (!reply.is_object()) return Fail("the answer is not a read reply");
  const auto status = reply.find("status");
  if (status == reply.end() || !status->is_number_integer()) {
    return Fail("the answer is not a read reply");
  }
  if (status->get<int64_t>() != 200) {
    std::string error;
    if (auto e = reply.find("error"); e != reply.end() && e->is_string())
      error = e->get<std::string>();
    return Fail(
        pkg::redact::Obfuscate(fmt::format("status {}: {}", status->get<int64_t>(), error)));
  }
  const auto value = reply.find("value");
  if (value == reply.end()) return Fail("the answer has no value");
  std::vector<Metric> out;
  if (IsPattern(metric.mbean)) {
    if (!value->is_object()) return Fail("the answer to an MBean pattern is not a map of MBeans");
    for (const auto& [name, attributes] : value->items()) {
      Metric m = Measurement(name, host);
      AddJSONFields(attributes, "", "_", m.fields);
      if (!m.fields.empty()) out.push_back(std::move(m));
    }
    return out;
  }
  Metric m = Measurement(metric.mbean, host);
  // Several attributes at once ("a,b") answer a map keyed by attribute.
  const bool several = metric.attribute.find(',') != std::string::npos;
  AddJSONFields(*value, several ? "" : metric.attribute, "_", m.fields);
  if (!m.fields.empty()) out.push_back(std::move(m));
  return out;
}

Result<void> Cassandra::Init() {
  servers_.clear();
  metrics_.clear();
  for (const auto& s : settings_.servers) {
    auto server = ParseServer(s);
    if (!server) return Fail(server.error());
    servers_.push_back(std::move(*server));
  }
  for (const auto& text : settings_.metrics) {
    auto m = ParseMetric(text);
    if (!m) return Fail(m.error());
    metrics_.push_back(std::move(*m));
  }
  ready_ = true;
  return {};
}

Result<void> Cassandra::Gather(Accumulator& acc) {
  if (!ready_) {
    if (auto r = Init(); !r) return r;
  }
  {
    std::lock_guard lock(mu_);
    if (!client_) {
      auto c = NewAgentClient({.timeout = kTimeout, .max_body = kMaxBody}, {}, nullptr);
      if (!c) return Fail(c.error());
      client_ = std::move(*c);
    }
  }
  ForEachAtOnce(servers_.size(), [&](size_t i) {
    for (const MetricPath& metric : metrics_) {
      bool answered = true;
      if (auto r = GatherOne(servers_[i], metric, acc, answered); !r) {
        acc.AddError(r.error());
        // A server that gave no answer (down, or silent until the time limit) is not asked for
        // its other metrics this time, so one collection waits for it once.
        if (!answered) break;
      }
    }
  });
  return {};
}

Result<void> Cassandra::GatherOne(const Server& server, const MetricPath& metric, Accumulator& acc,
                                  bool& answered) {
  pkg::netutil::Url u;
  u.path = settings_.context;
  if (u.path.empty() || u.path.back() != '/') u.path += '/';
  u.path += metric.path.substr(1);
  const std::string url = "http://" + server.address + u.EscapedPath();
  pkg::httpclient::Request req{.url = url};
  if (!server.user.empty())
    req.basic_auth = pkg::httpclient::BasicAuth{server.user, server.password};
  auto r = client_->Do(req);
  if (!r) {
    answered = false;
    return Fail(pkg::redact::Obfuscate(
        fmt::format("error reading {} from {}: {} (its other metrics are skipped this time)",
                    metric.mbean, server.address, r.error().Text())));
  }
  if (r->status != 200) {
    return Fail(fmt::format("{} returned HTTP status {}", url, r->status));
  }
  if (r->truncated)
    return Fail(fmt::format("{}: the answer is larger than {} bytes", url, kMaxBody));
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  auto ms = ParseReply(doc, metric, server.host);
  if (!ms) return Fail(fmt::format("{}: {}", url, ms.error().Text()));
  for (Metric& m : *ms) acc.AddMetric(std::move(m));
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::cassandra
