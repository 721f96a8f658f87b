/*
 * Turns a task's JSON into a checked Config in one pass: bind the keys to fields, decode the
 * certificates in place, settle the destination, then fill in the OTLP defaults. The first step
 * that fails ends the parse, and its error is returned with context added. The table that maps
 * keys to fields is built once and shared by later calls.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"

#include <utility>

#include "pkg/base64/base64.h"
#include "pkg/json/bind.h"

namespace zelk::plugins::holt::config {

namespace {

namespace json = ::zelk::pkg::json;
namespace otel = ::zelk::plugins::holt::client::otel;

// Builds the nested records from the inside out, as each section's record needs those of its
// parts. The function-local static is initialised once even with concurrent first calls, and the
// record is never deleted, so it stays valid during program exit.
const json::Record<Config>& ConfigRecord() {
  static const auto* record = [] {
    const json::Record<HOLTCerts> certs = json::Record<HOLTCerts>("Certs")
                                              .Field("CaPublic", &HOLTCerts::CaPublic)
                                              .Field("ClientPublic", &HOLTCerts::ClientPublic)
                                              .Field("ClientPrivate", &HOLTCerts::ClientPrivate);
    const json::Record<HOLTClientConfig> holt = json::Record<HOLTClientConfig>("HOLTClientConfig")
                                                    .Field("endpoint", &HOLTClientConfig::Endpoint)
                                                    .Field("certs", &HOLTClientConfig::Certs, certs)
                                                    .Field("plugin_id", &HOLTClientConfig::PluginID)
                                                    .Field("timeout", &HOLTClientConfig::Timeout);
    const json::Record<otel::Config> otel_record =
        json::Record<otel::Config>("Config")
            .Field("host", &otel::Config::Host)
            .Field("port", &otel::Config::Port)
            .Field("token", &otel::Config::Token)
            .Field("authority", &otel::Config::Authority)
            .Field("disable_tls", &otel::Config::DisableTLS);
    return new json::Record<Config>(
        json::Record<Config>("Config")
            .Field("metrics_destination", &Config::MetricsDestination)
            .Field("destination", &Config::Destination)
            .Field("holtclient", &Config::HOLTClient, json::OptionalOf<HOLTClientConfig>(holt))
            .Field("otel", &Config::OTEL, json::OptionalOf<otel::Config>(otel_record)));
  }();
  return *record;
}

// Replaces the Base64 text with its decoded bytes, and only on success. In the message, the first
// placeholder takes the name and the last the decoder's error. An absent certificate is an empty
// string and passes.
Result<void> DecodeCert(std::string& field, std::string_view name) {
  auto decoded = pkg::base64::DecodeStd(field);
  if (!decoded) {
    return Unexpected(Wrapf(decoded.error(), "failed to decode HOLT Certs.{}: {}", name));
  }
  field = std::move(*decoded);
  return {};
}

}  // namespace

Result<Config> Parse(std::string_view bytes) {
  Config config;
  if (auto decoded = json::Decode(bytes, config, ConfigRecord()); !decoded) {
    return Unexpected(Wrapf(decoded.error(), "invalid configuration: {}"));
  }
  if (config.HOLTClient) {
    HOLTCerts& certs = config.HOLTClient->Certs;
    // The order decides which certificate is named when several are bad: private key, then client
    // certificate, then CA.
    if (auto r = DecodeCert(certs.ClientPrivate, "ClientPrivate"); !r) return Unexpected(r.error());
    if (auto r = DecodeCert(certs.ClientPublic, "ClientPublic"); !r) return Unexpected(r.error());
    if (auto r = DecodeCert(certs.CaPublic, "CaPublic"); !r) return Unexpected(r.error());
    // With metrics_destination "a" and destination "b" the result is "b"; with "a" alone it is
    // "a". This fallback applies to the holt path only.
    if (config.Destination.empty()) config.Destination = config.MetricsDestination;
    if (config.Destination.empty()) return Fail("missing data destination");
  }
  // Runs whenever the section is present, even next to a holtclient section.
  if (config.OTEL) client::otel::FillDefaults(*config.OTEL);
  return config;
}

}  // namespace zelk::plugins::holt::config
