// The settings of the metrics-service publisher on plugin API v1: the configuration policy the
// daemon checks a task's settings against, and the reading of the flat settings table that comes
// with every publish request.
//
//   plugin::ConfigPolicy policy = GetPolicy();          // under "nuvalto" / "publisher-nuvalto"
//   Result<ParsedConfig> c = Parse(cfg, agentVersion);  // "Nuvalto token required" without token
//   factory.FromConfig(c->ClientConfig);
//
// A key counts only with the kind its setting has: `timeout` written as a text reads as absent.
// Bad durations and negative retry counts are logged and replaced by their defaults; only a
// missing token fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugins::nuvalto::v1::config {

namespace plugin = plugin_lib::v1::plugin;

// The name the publisher's log entries carry in "_module".
inline constexpr std::string_view kModule = "publisher-nuvalto";

struct ParsedConfig {
  std::string Prefix;
  int64_t FloorSeconds = 60;
  int64_t Period = 60;
  std::string IgnoreInitTag;
  std::chrono::nanoseconds EC2CheckTimeout = std::chrono::seconds(1);
  int EC2CheckRetries = 3;
  std::chrono::nanoseconds HostCheckTimeout = std::chrono::seconds(5);
  client::ClientConfig ClientConfig;
};

// The rules, all under the path "nuvalto" / "publisher-nuvalto": `token` (text, required),
// `period` (integer, 60), `timeout` (integer), `debug` (bool), `hostname_alias`,
// `ignore_init_tag`, `zelk_version` (text, required, "3.0.0"), `ec2_check_timeout` ("1s"),
// `ec2_check_retries` (integer, 3), `host_check_timeout` ("5s"), `url` (the service's
// measurements address), `prefix`, `floor_seconds` (integer, 60).
plugin::ConfigPolicy GetPolicy();

// Reads `cfg` over the defaults (entries "block" = "ParseV1"): the bucket and name settings, the
// host look-up time-outs and retries, then the client's settings (`url`, `timeout` in seconds,
// 15 s when absent or 0, `hostname_alias`, `global_tags`, the agent version: `agentVersion`, else
// `zelk_version`, else "3.0.0") and the proxy: ALL_PROXY and, only with it, NO_PROXY from the
// environment, `proxy_url` over them, `proxy_user` and `proxy_password` when a proxy is set.
// Proxy addresses are logged without their passwords; the token is never logged.
Result<ParsedConfig> Parse(const plugin::Config& cfg, std::string_view agentVersion);

}  // namespace zelk::plugins::nuvalto::v1::config
