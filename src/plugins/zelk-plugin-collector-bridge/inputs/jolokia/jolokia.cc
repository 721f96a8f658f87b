/*
 * Polls Jolokia agents over HTTP for JMX values and reports one "jolokia" measurement per server
 * that yielded fields. Init checks the settings and derives the URL parts; Gather runs it when
 * needed, creates the shared HTTP client once and then calls GatherServer for the configured
 * servers. Each request is a JSON list with one read per configured metric, and replies are
 * matched to metrics by position alone. In proxy mode the request goes to the proxy and names the
 * real server as its target.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/jolokia/jolokia.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

namespace zelk::plugins::bridge::inputs::jolokia {

// The description is built on the first call and shared by later ones; the keys given here are the
// names a configuration must use.
const toml::Type& TomlType(toml::Tag<Server>) {
  static const toml::Type& t = toml::Record<Server>("jolokia.Server")
                                   .Field("Name", &Server::name, {.toml = "name"})
                                   .Field("Host", &Server::host, {.toml = "host"})
                                   .Field("Port", &Server::port, {.toml = "port"})
                                   .Field("Username", &Server::username, {.toml = "username"})
                                   .Field("Password", &Server::password, {.toml = "password"})
                                   .Done();
  return t;
}

const toml::Type& TomlType(toml::Tag<MetricSpec>) {
  static const toml::Type& t =
      toml::Record<MetricSpec>("jolokia.Metric")
          .Field("Name", &MetricSpec::name, {.toml = "name"})
          .Field("Mbean", &MetricSpec::mbean, {.toml = "mbean"})
          .Field("Attribute", &MetricSpec::attribute, {.toml = "attribute"})
          .Field("Path", &MetricSpec::path, {.toml = "path"})
          .Done();
  return t;
}

const toml::Type& TomlType(toml::Tag<Settings>) {
  // Empty lists of tables and an empty proxy are left out of the written defaults, so the policy
  // of plugin library v1 shows no rule for what it cannot set.
  static const toml::Type& t =
      toml::Record<Settings>("jolokia.Jolokia")
          .Field("Context", &Settings::context, {.toml = "context"})
          .Field("Mode", &Settings::mode, {.toml = "mode"})
          .Field("Proxy", &Settings::proxy, {.toml = "proxy,omitempty"})
          .Field("Delimiter", &Settings::delimiter, {.toml = "delimiter"})
          .Field("ResponseHeaderTimeout", &Settings::response_header_timeout,
                 {.toml = "response_header_timeout"})
          .Field("ClientTimeout", &Settings::client_timeout, {.toml = "client_timeout"})
          .Field("Servers", &Settings::servers, {.toml = "servers,omitempty"})
          .Field("Metrics", &Settings::metrics, {.toml = "metrics,omitempty"})
          .Done();
  return t;
}

// Dereferences the address without a check, so the server must have passed Init, which refuses
// hosts and ports that HostPort does not accept.
std::string TargetURL(const Server& server) {
  return "service:jmx:rmi:///jndi/rmi://" + *HostPort(server.host, std::to_string(server.port)) +
         "/jmxrmi";
}

// Keeps the order of `metrics`, on which GatherServer relies to pair the replies. An attribute
// "A,B" is sent as the list ["A","B"], and an empty attribute or path is left out. `target` is
// null in local mode; otherwise it is copied into each read.
std::string RequestBody(const std::vector<MetricSpec>& metrics, const nlohmann::json* target) {
  nlohmann::json body = nlohmann::json::array();
  for (const MetricSpec& m : metrics) {
    nlohmann::json r = {{"type", "read"}, {"mbean", m.mbean}};
    if (m.attribute.find(',') != std::string::npos) {
      // Several attributes at once: the agent takes them as a list.
      nlohmann::json names = nlohmann::json::array();
      for (std::string_view a : Split(m.attribute, ',')) names.push_back(std::string(a));
      r["attribute"] = std::move(names);
    } else if (!m.attribute.empty()) {
      r["attribute"] = m.attribute;
    }
    if (!m.path.empty()) r["path"] = m.path;
    if (target != nullptr) r["target"] = *target;
    body.push_back(std::move(r));
  }
  return body.dump();
}

namespace {

// `what` says which setting is at fault, since the caller passes either a named server or the
// proxy.
Result<std::string> CheckedAddress(const Server& s, std::string_view what) {
  auto a = HostPort(s.host, std::to_string(s.port));
  if (!a) return Fail(fmt::format("{}: {}", what, a.error().Text()));
  return a;
}

}  // namespace

// Servers are checked in both modes, because their addresses are later used unchecked in URLs and
// messages. `ready_` is set last, so after a failed first Init the next Gather tries again.
Result<void> Jolokia::Init() {
  if (settings_.mode != "local" && settings_.mode != "proxy") {
    return Fail(fmt::format("mode must be local or proxy, not \"{}\"", settings_.mode));
  }
  for (const Server& s : settings_.servers) {
    if (auto a = CheckedAddress(s, "server " + s.name); !a) return Fail(a.error());
  }
  // "jolokia" and "/jolokia" give the same path. It is escaped once here and then appended to each
  // agent's address.
  std::string path =
      settings_.context.starts_with('/') ? settings_.context : "/" + settings_.context;
  pkg::netutil::Url u;
  u.path = path;
  path_ = u.EscapedPath();
  // Cleared first so that a repeated Init in local mode keeps no URL from an earlier proxy setup.
  proxy_url_.clear();
  if (settings_.mode == "proxy") {
    auto a = CheckedAddress(settings_.proxy, "proxy");
    if (!a) return Fail(a.error());
    proxy_url_ = "http://" + *a + path_;
  }
  ready_ = true;
  return {};
}

Result<void> Jolokia::Gather(Accumulator& acc) {
  if (!ready_) {
    if (auto r = Init(); !r) return r;
  }
  if (settings_.servers.empty() || settings_.metrics.empty()) {
    // The exchange lets only the first caller log, so an idle task does not repeat the warning at
    // every poll.
    if (log_ && !warned_.exchange(true)) {
      log_->Warn(
          "no servers or metrics configured: they are lists of tables, which a task of plugin "
          "library v2 (task version 2) sets");
    }
    return {};
  }
  {
    // Guards the creation of the client, so that overlapping gathers end up with one. The lock is
    // released before requests are sent.
    std::lock_guard lock(mu_);
    if (!client_) {
      // A client timeout of zero or less means 4 seconds. The connect limit never exceeds the
      // total: with no client timeout, a response header timeout of 10 seconds is cut to 4, while
      // one of 3 seconds stays.
      const auto total = settings_.client_timeout.value.count() > 0 ? settings_.client_timeout.value
                                                                    : std::chrono::seconds(4);
      const auto connect = settings_.response_header_timeout.value.count() > 0
                               ? std::min(settings_.response_header_timeout.value, total)
                               : total;
      auto c = NewAgentClient({.timeout = total, .connect_timeout = connect, .max_body = kMaxBody},
                              {}, log_);
      if (!c) return Fail(c.error());
      client_ = std::move(*c);
    }
  }
  // A server that fails becomes an error in `acc` and does not fail the gather. The lambda refers
  // to `acc` by reference, so its calls must end before Gather returns.
  ForEachAtOnce(settings_.servers.size(), [&](size_t i) {
    if (auto r = GatherServer(settings_.servers[i], acc); !r) acc.AddError(r.error());
  });
  return {};
}

// Returns an error when the answer as a whole is unusable. A failed single metric is reported to
// `acc` instead, and the server's other values are kept.
Result<void> Jolokia::GatherServer(const Server& server, Accumulator& acc) {
  const std::string address = *HostPort(server.host, std::to_string(server.port));
  pkg::httpclient::Request req{.method = "POST", .headers = {{"Content-Type", "application/json"}}};
  // Whoever receives the HTTP request gets its own login: the server itself, or the proxy in proxy
  // mode. There the server's credentials travel inside the target.
  const Server* login = &server;
  if (settings_.mode == "proxy") {
    nlohmann::json target = {{"url", TargetURL(server)}};
    if (!server.username.empty()) target["user"] = server.username;
    if (!server.password.empty()) target["password"] = server.password;
    req.url = proxy_url_;
    req.body = RequestBody(settings_.metrics, &target);
    login = &settings_.proxy;
  } else {
    req.url = "http://" + address + path_;
    req.body = RequestBody(settings_.metrics, nullptr);
  }
  if (!login->username.empty()) {
    req.basic_auth = pkg::httpclient::BasicAuth{login->username, login->password};
  }
  const std::string shown = fmt::format("server {} ({})", server.name, address);
  auto r = client_->Do(req);
  if (!r) {
    // The client's error text is not composed here, so it goes through the redaction step before
    // it is reported.
    return Fail(pkg::redact::Obfuscate(fmt::format("{}: {}", shown, r.error().Text())));
  }
  if (r->status != 200) return Fail(fmt::format("{}: HTTP status {}", shown, r->status));
  if (r->truncated)
    return Fail(fmt::format("{}: the answer is larger than {} bytes", shown, kMaxBody));
  // Exceptions are off, so malformed JSON gives a discarded value, which is not an array and fails
  // the next check as well.
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_array()) return Fail(fmt::format("{}: the answer is not a list of replies", shown));
  Metric m;
  m.name = "jolokia";
  m.tags = {{"jolokia_name", server.name},
            {"jolokia_host", server.host},
            {"jolokia_port", std::to_string(server.port)}};
  // Bounds both indexes. With three metrics and two replies, the first two are paired and the
  // mismatch is reported after the loop.
  const size_t n = std::min(doc.size(), settings_.metrics.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& reply = doc[i];
    const MetricSpec& metric = settings_.metrics[i];
    // A reply that is no object or has no status counts as 0 and so takes the error path.
    const auto status = reply.is_object() ? reply.value("status", int64_t{0}) : int64_t{0};
    if (status != 200) {
      std::string error = reply.is_object() && reply.contains("error") && reply["error"].is_string()
                              ? reply["error"].get<std::string>()
                              : std::string("no status");
      acc.AddError(Error(pkg::redact::Obfuscate(
          fmt::format("{}: metric {}: status {}: {}", shown, metric.name, status, error))));
      continue;
    }
    if (auto v = reply.find("value"); v != reply.end()) {
      // Values of all metrics gather in the same field map, so metric name and delimiter are
      // passed along to build the field names.
      AddJSONFields(*v, metric.name, settings_.delimiter, m.fields);
    }
  }
  if (doc.size() != settings_.metrics.size()) {
    acc.AddError(Error(
        fmt::format("{}: {} replies to {} requests", shown, doc.size(), settings_.metrics.size())));
  }
  // When no reply gave a field, no measurement is sent. The time is taken once, after the replies
  // were read, and covers all fields.
  if (!m.fields.empty()) {
    m.time = TimePoint::clock::now();
    acc.AddMetric(std::move(m));
  }
  return {};
}

}  // namespace zelk::plugins::bridge::inputs::jolokia
