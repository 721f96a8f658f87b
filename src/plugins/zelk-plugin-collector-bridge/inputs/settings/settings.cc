/*
 * Converts the shared setting types between TOML text and C++ values and describes them to the
 * TOML record layer. Durations go through the text hooks, while the TLS keys are mapped field by
 * field and then copied into HTTP client options.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

#include <charconv>

#include "pkg/duration/duration.h"

namespace zelk::plugins::bridge::inputs::settings {

Result<void> Duration::UnmarshalTOML(std::string_view text) {
  // The bridges hand a value either as TOML source (quoted) or as its bare text.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Only a text that is an integer to its last character counts as nanoseconds: "2000000000" is 2
  // s, while "5s" stops at the "s" and goes on to the duration parser. A failed parse leaves value
  // as it was.
  if (ec == std::errc() && end == text.data() + text.size()) {
    value = std::chrono::nanoseconds(n);
    return {};
  }
  auto d = pkg::duration::ParseChrono(text);
  if (!d) return Fail(fmt::format("invalid duration: {}", text));
  value = *d;
  return {};
}

Result<std::string> Duration::MarshalTOML() const {
  return "\"" + pkg::duration::Format(value) + "\"";
}

const toml::Type& TomlType(toml::Tag<Duration>) {
  static const toml::Type& t = toml::Record<Duration>("config.Duration").Done();
  return t;
}

// Overwrites these four options even when the keys are empty and leaves the others alone.
void ClientTLS::Apply(pkg::httpclient::Options& options) const {
  options.ca_file = tls_ca;
  options.cert_file = tls_cert;
  options.key_file = tls_key;
  options.insecure_skip_verify = insecure_skip_verify;
}

const toml::Type& TomlType(toml::Tag<ClientTLS>) {
  static const toml::Type& t = toml::Record<ClientTLS>("tls.ClientConfig")
                                   .Field("TLSCA", &ClientTLS::tls_ca, {.toml = "tls_ca"})
                                   .Field("TLSCert", &ClientTLS::tls_cert, {.toml = "tls_cert"})
                                   .Field("TLSKey", &ClientTLS::tls_key, {.toml = "tls_key"})
                                   .Field("InsecureSkipVerify", &ClientTLS::insecure_skip_verify,
                                          {.toml = "insecure_skip_verify"})
                                   .Done();
  return t;
}

}  // namespace zelk::plugins::bridge::inputs::settings
