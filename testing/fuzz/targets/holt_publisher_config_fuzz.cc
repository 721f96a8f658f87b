// The holt publisher's task configuration (holt/config Parse): the JSON a task loads the publisher
// with, keys in any case, the holt path's certificates in standard Base64 with "=" fill. The
// input is read whole as a configuration and, on its own, as a Base64 text.
//
// Promises checked: a refused configuration says why; a holt path always has a destination; an
// OTLP section has its defaults filled in; a read configuration, written again with its
// certificates encoded and its keys in another case, reads back as itself; a Base64 text that
// decodes, encoded again, decodes to the same bytes, three bytes for every four characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base64/base64.h"
#include "pkg/json/writer.h"
#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"
#include "testing/fuzz/fuzz_support.h"

namespace base64 = zelk::pkg::base64;
namespace config = zelk::plugins::holt::config;

namespace {

// The written form of `c`, its keys in upper case where `upper`.
std::string Write(const config::Config& c, bool upper) {
  auto key = [upper](std::string_view k) {
    std::string s(k);
    if (upper) {
      for (char& ch : s) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
    }
    return s;
  };
  zelk::pkg::json::Writer w;
  w.BeginObject();
  w.Key(key("metrics_destination")).String(c.MetricsDestination);
  w.Key(key("destination")).String(c.Destination);
  if (c.HOLTClient) {
    const config::HOLTClientConfig& h = *c.HOLTClient;
    w.Key(key("holtclient")).BeginObject();
    w.Key(key("endpoint")).String(h.Endpoint);
    w.Key(key("plugin_id")).String(h.PluginID);
    w.Key(key("timeout")).Int(h.Timeout);
    w.Key(key("certs")).BeginObject();
    w.Key(key("CaPublic")).String(base64::EncodeStd(h.Certs.CaPublic));
    w.Key(key("ClientPublic")).String(base64::EncodeStd(h.Certs.ClientPublic));
    w.Key(key("ClientPrivate")).String(base64::EncodeStd(h.Certs.ClientPrivate));
    w.EndObject().EndObject();
  }
  if (c.OTEL) {
    w.Key(key("otel")).BeginObject();
    w.Key(key("host")).String(c.OTEL->Host);
    w.Key(key("port")).Int(c.OTEL->Port);
    w.Key(key("token")).String(c.OTEL->Token);
    w.Key(key("authority")).String(c.OTEL->Authority);
    w.Key(key("disable_tls")).Bool(c.OTEL->DisableTLS);
    w.EndObject();
  }
  w.EndObject();
  auto text = std::move(w).Finish();
  ZELK_FUZZ_CHECK(text.has_value(), "a read configuration can be written");
  return *text;
}

bool Same(const config::Config& a, const config::Config& b) {
  if (a.MetricsDestination != b.MetricsDestination || a.Destination != b.Destination) return false;
  if (a.HOLTClient.has_value() != b.HOLTClient.has_value()) return false;
  if (a.HOLTClient) {
    const auto& x = *a.HOLTClient;
    const auto& y = *b.HOLTClient;
    if (x.Endpoint != y.Endpoint || x.PluginID != y.PluginID || x.Timeout != y.Timeout ||
        x.Certs.CaPublic != y.Certs.CaPublic || x.Certs.ClientPublic != y.Certs.ClientPublic ||
        x.Certs.ClientPrivate != y.Certs.ClientPrivate) {
      return false;
    }
  }
  if (a.OTEL.has_value() != b.OTEL.has_value()) return false;
  if (a.OTEL) {
    const auto& x = *a.OTEL;
    const auto& y = *b.OTEL;
    if (x.Host != y.Host || x.Port != y.Port || x.Token != y.Token || x.Authority != y.Authority ||
        x.DisableTLS != y.DisableTLS) {
      return false;
    }
  }
  return true;
}

void CheckBase64(std::string_view text) {
  auto decoded = base64::DecodeStd(text);
  if (!decoded) {
    ZELK_FUZZ_CHECK(decoded.error().Text().starts_with("illegal base64 data at input byte "),
                    "a refused Base64 text names the byte");
    return;
  }
  size_t chars = 0;
  size_t fill = 0;
  for (char c : text) {
    if (c == '=') {
      ++fill;
    } else if (c != '\n' && c != '\r') {
      ++chars;
    }
  }
  ZELK_FUZZ_CHECK((chars + fill) % 4 == 0 && decoded->size() == (chars + fill) / 4 * 3 - fill,
                  "four characters decode to three bytes, less one for each fill");
  auto again = base64::DecodeStd(base64::EncodeStd(*decoded));
  ZELK_FUZZ_CHECK(again.has_value() && *again == *decoded,
                  "encoded again, the bytes decode to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  CheckBase64(text);

  auto cfg = config::Parse(text);
  if (!cfg) {
    ZELK_FUZZ_CHECK(!cfg.error().Text().empty(), "a refused configuration says why");
    return 0;
  }
  if (cfg->HOLTClient) {
    ZELK_FUZZ_CHECK(!cfg->Destination.empty(), "the holt path has a destination");
  }
  if (cfg->OTEL) {
    ZELK_FUZZ_CHECK(
        !cfg->OTEL->Host.empty() && cfg->OTEL->Port != 0 && !cfg->OTEL->Authority.empty(),
        "the OTLP section has its defaults filled in");
  }
  for (bool upper : {false, true}) {
    auto back = config::Parse(Write(*cfg, upper));
    ZELK_FUZZ_CHECK(back.has_value() && Same(*back, *cfg),
                    "the written configuration reads back as itself");
  }
  return 0;
}
