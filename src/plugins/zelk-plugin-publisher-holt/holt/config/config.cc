#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"

#include <array>
#include <utility>

#include "pkg/json/bind.h"

namespace zelk::plugins::holt::config {

namespace {

namespace json = ::zelk::pkg::json;
namespace otel = ::zelk::plugins::holt::client::otel;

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

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> DecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Result<void> DecodeCert(std::string& field, std::string_view name) {
  auto decoded = DecodeBase64(field);
  if (!decoded) {
    return Unexpected(Wrapf(decoded.error(), "failed to decode HOLT Certs.{}: {}", name));
  }
  field = std::move(*decoded);
  return {};
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view src) {
  static constexpr std::array<uint8_t, 256> kMap = DecodeMap();
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    // One quantum of four characters, the last one possibly shortened by "=" fill.
    std::array<uint8_t, 4> q{};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Unexpected(Corrupt(si - j));  // the fill is required
      }
      const char in = src[si++];
      const uint8_t v = kMap[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return Unexpected(Corrupt(si - 1));
      if (j < 2) return Unexpected(Corrupt(si - 1));
      if (j == 2) {
        // "==": the first one is read already.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Unexpected(Corrupt(src.size()));
        if (src[si] != '=') return Unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Unexpected(Corrupt(si));
      len = j;
      end = true;
      break;
    }
    const uint32_t bits =
        (uint32_t{q[0]} << 18) | (uint32_t{q[1]} << 12) | (uint32_t{q[2]} << 6) | uint32_t{q[3]};
    out.push_back(static_cast<char>(bits >> 16));
    if (len > 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (len > 3) out.push_back(static_cast<char>(bits & 0xff));
    if (end) break;
    // Line breaks after the last quantum end the text as well.
    while (si < src.size() && IsLineBreak(src[si])) ++si;
  }
  return out;
}

Result<Config> Parse(std::string_view bytes) {
  Config config;
  if (auto decoded = json::Decode(bytes, config, ConfigRecord()); !decoded) {
    return Unexpected(Wrapf(decoded.error(), "invalid configuration: {}"));
  }
  if (config.HOLTClient) {
    HOLTCerts& certs = config.HOLTClient->Certs;
    if (auto r = DecodeCert(certs.ClientPrivate, "ClientPrivate"); !r) return Unexpected(r.error());
    if (auto r = DecodeCert(certs.ClientPublic, "ClientPublic"); !r) return Unexpected(r.error());
    if (auto r = DecodeCert(certs.CaPublic, "CaPublic"); !r) return Unexpected(r.error());
    if (config.Destination.empty()) config.Destination = config.MetricsDestination;
    if (config.Destination.empty()) return Fail("missing data destination");
  }
  if (config.OTEL) client::otel::FillDefaults(*config.OTEL);
  return config;
}

}  // namespace zelk::plugins::holt::config
