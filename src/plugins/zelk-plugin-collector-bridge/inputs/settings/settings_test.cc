/*
 * Checks the shared setting types both through the TOML decoder and encoder and by calling their
 * hooks directly. A small record with a duration and the embedded TLS keys stands for the settings
 * of a real input.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/settings/settings.h"

#include <gtest/gtest.h>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"

namespace zelk::plugins::bridge::inputs::settings {
namespace {

using namespace std::chrono_literals;

// The 5 s default matters: the encoding check at the end of the test expects to see it written
// out.
struct Sample {
  Duration timeout{5s};
  ClientTLS tls;
};
const toml::Type& TomlType(toml::Tag<Sample>) {
  static const toml::Type& t = toml::Record<Sample>("settings.Sample")
                                   .Field("Timeout", &Sample::timeout, {.toml = "timeout"})
                                   .Embed(&Sample::tls)
                                   .Done();
  return t;
}

// Durations decode from texts and from nanoseconds and write themselves back as texts; the TLS
// keys are found under their own names, and skipping verification is off until asked for.
TEST(SettingsTest, DurationAndTLSKeys) {
  struct Case {
    std::string toml;
    std::chrono::nanoseconds want;
  };
  for (const auto& c : std::vector<Case>{{"timeout = \"1m30s\"", 90s},
                                         {"timeout = \"250ms\"", 250ms},
                                         {"timeout = 2000000000", 2s}}) {
    // Names the failing case in the output, since the three share the same assertions.
    SCOPED_TRACE(c.toml);
    Sample s;
    auto r = toml::Unmarshal(c.toml, &s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(s.timeout.value, c.want);
  }
  Sample bad;
  // "soon" is neither an integer nor a duration, so the error has to travel from the hook out
  // through Unmarshal.
  EXPECT_FALSE(toml::Unmarshal("timeout = \"soon\"", &bad));
  // The bridges may hand the bare text.
  Duration bare;
  ASSERT_TRUE(bare.UnmarshalTOML("0s"));
  EXPECT_EQ(bare.value, 0s);
  ASSERT_TRUE(bare.UnmarshalTOML("5s"));
  EXPECT_EQ(bare.value, 5s);
  EXPECT_FALSE(bare.UnmarshalTOML("5 parsecs"));

  // A fresh sample, so that the default of insecure_skip_verify is seen before any decoding
  // touches it.
  Sample s;
  EXPECT_FALSE(s.tls.insecure_skip_verify);
  auto r = toml::Unmarshal(
      "tls_ca = \"/ca.pem\"\ntls_cert = \"/c.pem\"\ntls_key = \"/k.pem\"\ninsecure_skip_verify = "
      "true",
      &s);
  ASSERT_TRUE(r) << r.error().Text();
  pkg::httpclient::Options o;
  s.tls.Apply(o);
  EXPECT_EQ(o.ca_file, "/ca.pem");
  EXPECT_EQ(o.cert_file, "/c.pem");
  EXPECT_EQ(o.key_file, "/k.pem");
  EXPECT_TRUE(o.insecure_skip_verify);

  // The search text has no spaces around the equals sign, so this also pins how the encoder lays
  // out a key.
  auto text = toml::Marshal(Sample{});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("timeout=\"5s\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::settings
