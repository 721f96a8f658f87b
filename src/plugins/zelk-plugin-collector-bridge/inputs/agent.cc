#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "pkg/netutil/netutil.h"
#include "pkg/netutil/port.h"

namespace zelk::plugins::bridge::inputs {
namespace {

constexpr int kMaxDepth = 32;

void Add(const nlohmann::json& v, const std::string& name, std::string_view delimiter,
         Fields& fields, int depth) {
  if (v.is_object()) {
    if (depth >= kMaxDepth) return;
    for (const auto& [key, member] : v.items()) {
      Add(member, name.empty() ? key : name + std::string(delimiter) + key, delimiter, fields,
          depth + 1);
    }
    return;
  }
  const std::string key = name.empty() ? "value" : name;
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fields[key] = static_cast<int64_t>(u);
      } else {
        fields[key] = u;
      }
      return;
    }
    case nlohmann::json::value_t::number_integer:
      fields[key] = v.get<int64_t>();
      return;
    case nlohmann::json::value_t::number_float:
      fields[key] = v.get<double>();
      return;
    case nlohmann::json::value_t::string:
      fields[key] = v.get<std::string>();
      return;
    case nlohmann::json::value_t::boolean:
      fields[key] = v.get<bool>();
      return;
    default:
      return;
  }
}

}  // namespace

Result<std::string> HostPort(std::string_view host, std::string_view port) {
  const std::string shown = pkg::netutil::JoinHostPort(host, port);
  if (host.empty()) return Fail(fmt::format("invalid server address \"{}\": no host", shown));
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
        c != ':' && c != '%') {
      return Fail(fmt::format(
          "invalid server address \"{}\": a server is a host name or IP address and a port",
          shown));
    }
  }
  auto p = pkg::netutil::ParsePort(port);
  if (!p) {
    return Fail(fmt::format("invalid server address \"{}\": the port must be 1 to 65535", shown));
  }
  return pkg::netutil::JoinHostPort(host, std::to_string(*p));
}

Result<std::string> CheckAddress(std::string_view host_port) {
  // User information is no part of an address, and an error text never shows it.
  if (const size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    return Fail(fmt::format("invalid server address \"<user>@{}\": a server is host:port only",
                            host_port.substr(at + 1)));
  }
  auto hp = pkg::netutil::SplitHostPort(host_port);
  if (!hp) return Fail(fmt::format("invalid server address: {}", hp.error().Text()));
  return HostPort(hp->host, hp->port);
}

Result<std::unique_ptr<pkg::httpclient::Client>> NewAgentClient(
    const AgentLimits& limits, const settings::ClientTLS& tls, const std::shared_ptr<Logger>& log) {
  pkg::httpclient::Options o;
  o.timeout = limits.timeout;
  o.connect_timeout = limits.connect_timeout;
  o.max_body = limits.max_body;
  o.max_redirects = 5;
  tls.Apply(o);
  if (tls.insecure_skip_verify && log) {
    log->Warn("insecure_skip_verify is on: the servers' certificates are not verified");
  }
  return pkg::httpclient::Client::New(std::move(o));
}

void ForEachAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  std::vector<std::jthread> others;
  others.reserve(n > 0 ? n - 1 : 0);
  for (size_t i = 1; i < n; ++i) others.emplace_back([&fn, i] { fn(i); });
  if (n > 0) fn(0);
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

void AddJSONFields(const nlohmann::json& value, const std::string& name, std::string_view delimiter,
                   Fields& fields) {
  Add(value, name, delimiter, fields, 0);
}

}  // namespace zelk::plugins::bridge::inputs
