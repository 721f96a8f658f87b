// Setting types several inputs share: a duration written as a duration text ("5s", "1m30s"),
// and the TLS keys of an input that dials a server.
//
//   struct Settings { settings::Duration timeout{std::chrono::seconds(5)}; settings::ClientTLS tls;
//   };
//   ...Record<Settings>(...).Field("Timeout", &Settings::timeout, {.toml = "timeout"})
//                           .Embed(&Settings::tls)
//
// A Duration decodes from a quoted duration text or from an integer of nanoseconds, and writes
// itself back as a duration text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/record.h"

namespace zelk::plugins::bridge::inputs::settings {

namespace toml = ::zelk::plugins::bridge::toml;

struct Duration {
  std::chrono::nanoseconds value{0};

  Result<void> UnmarshalTOML(std::string_view text);
  Result<std::string> MarshalTOML() const;
};
const toml::Type& TomlType(toml::Tag<Duration>);

// tls_ca, tls_cert, tls_key, insecure_skip_verify.
struct ClientTLS {
  std::string tls_ca{};
  std::string tls_cert{};
  std::string tls_key{};
  bool insecure_skip_verify = false;

  // Copies the keys into HTTP client options.
  void Apply(pkg::httpclient::Options& options) const;
};
const toml::Type& TomlType(toml::Tag<ClientTLS>);

}  // namespace zelk::plugins::bridge::inputs::settings
