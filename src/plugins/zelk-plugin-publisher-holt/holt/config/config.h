// The task configuration of the holt publisher, read from the JSON a task loads the publisher
// with. Keys are matched without regard to case; keys not listed are ignored.
//
//   {"destination": "api-poller",
//    "holtclient": {"endpoint": "127.0.0.1:9443",
//                   "certs": {"CaPublic": "<Base64 PEM>", "ClientPublic": "...",
//                             "ClientPrivate": "..."}}}
//
//   auto cfg = config::Parse(ctx.RawConfig());
//   if (!cfg) return Unexpected(cfg.error());
//   cfg->HOLTClient->Certs.ClientPrivate;   // the PEM text itself, decoded
//
// A `holtclient` section chooses the holt path (its certificates arrive in standard Base64 with
// "=" fill and are kept decoded) and needs a destination; an `otel` section without one chooses
// the OTLP path, with its defaults filled in. A configuration with both uses the holt path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/otel/otel.h"

namespace zelk::plugins::holt::config {

// The three PEM texts of the holt path's mutual TLS.
struct HOLTCerts {
  std::string CaPublic;
  std::string ClientPublic;
  std::string ClientPrivate;
};

// The "holtclient" section.
struct HOLTClientConfig {
  std::string Endpoint;  // "endpoint": "host:port" of the holt service
  HOLTCerts Certs;       // "certs"
  std::string PluginID;  // "plugin_id": accepted, not used
  int64_t Timeout = 0;   // "timeout": accepted, not used
};

struct Config {
  std::string MetricsDestination;              // "metrics_destination"
  std::string Destination;                     // "destination"
  std::optional<HOLTClientConfig> HOLTClient;  // "holtclient"
  std::optional<client::otel::Config> OTEL;    // "otel"
};

// Reads `bytes`. Errors: "invalid configuration: <JSON error>", "failed to decode HOLT
// Certs.ClientPrivate: illegal base64 data at input byte <n>" (then ClientPublic, then CaPublic:
// the first bad one is named), "missing data destination" (holt path without `destination` or
// `metrics_destination`).
Result<Config> Parse(std::string_view bytes);

}  // namespace zelk::plugins::holt::config
