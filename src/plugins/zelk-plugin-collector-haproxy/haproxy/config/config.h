// The HAProxy collector's configuration: the policy it announces ("endpoint", "timeout" under
// haproxy) and the reading of a task's configuration into endpoints, each a URL with its
// time-out and the client creator its scheme selects.
//
//   auto endpoints = config::Parse(requested[0].Config);
//   for (const client::Config& ep : *endpoints) ep.Factory->Create(ep)->Fetch();
//
// "endpoint" is either a YAML document listing endpoints with their own credentials and
// time-outs:
//
//   list:
//     - endpoint: http://127.0.0.1:8404/stats;csv
//       username: admin
//       password: secret
//       timeout: 3s
//     - endpoint: unix:///run/haproxy/admin.sock
//
// or, when it does not read as one, one URL a line (credentials inside the URL). Entries without
// a time-out of their own take "timeout" (default 5s).
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugins::haproxy::haproxy::config {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// Debian's stats socket: what a task without "endpoint" reads.
inline constexpr std::string_view kDefaultEndpoint = "unix:///run/haproxy/admin.sock";
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(5);

struct CollectorConfig {
  std::vector<client::Config> Clients;

  // Appends the endpoint with the creator of its scheme (http, https, unix, mock); any other
  // scheme fails with "unsupported endpoint scheme: '<scheme>'".
  Result<void> AddEndpoint(pkg::netutil::Url url, std::chrono::nanoseconds timeout);
};

plugin::ConfigPolicy Policy();

// The endpoints of a task's configuration, in order. Errors: the getters' ("config item not
// found", "config item is not a string"), the duration reader's for a bad "timeout", the URL
// reader's (passwords masked) and "unsupported endpoint scheme: '<scheme>'".
Result<std::vector<client::Config>> Parse(const plugin::Config& cfg);

}  // namespace zelk::plugins::haproxy::haproxy::config
