/*
 * Feeds JSON texts to Parse and checks the resulting Config or the exact error. The cases follow
 * the parse steps: key matching and certificate decoding, the destination rules of the holt path,
 * the order in which bad certificates are reported, and the OTLP defaults together with malformed
 * JSON.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/config/config.h"

#include <string>

#include <gtest/gtest.h>

namespace zelk::plugins::holt::config {
namespace {

TEST(HoltConfigTest, KeysInAnyCaseAndTheCertificatesDecoded) {
  // Key case is mixed throughout, and the unknown key must be ignored. The certificate values are
  // short Base64 words: "Y2E=" decodes to "ca".
  auto cfg = Parse(R"({"Destination": "api-poller", "HOLTCLIENT": {"EndPoint": "127.0.0.1:1",
      "Certs": {"capublic": "Y2E=", "ClientPUBLIC": "Y2VydA==", "clientPrivate": "a2V5"},
      "Plugin_ID": "p", "timeout": 5}, "unknown": [1]})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Destination, "api-poller");
  ASSERT_TRUE(cfg->HOLTClient);
  EXPECT_EQ(cfg->HOLTClient->Endpoint, "127.0.0.1:1");
  EXPECT_EQ(cfg->HOLTClient->Certs.CaPublic, "ca");
  EXPECT_EQ(cfg->HOLTClient->Certs.ClientPublic, "cert");
  EXPECT_EQ(cfg->HOLTClient->Certs.ClientPrivate, "key");
  EXPECT_EQ(cfg->HOLTClient->PluginID, "p");
  EXPECT_EQ(cfg->HOLTClient->Timeout, 5);
  EXPECT_FALSE(cfg->OTEL);
}

TEST(HoltConfigTest, DestinationsOfTheHoltPath) {
  // The empty holtclient section is still present, which is enough to choose the holt path and
  // require a destination.
  auto from_metrics = Parse(R"({"metrics_destination": "api-poller", "holtclient": {}})");
  ASSERT_TRUE(from_metrics) << from_metrics.error().Text();
  EXPECT_EQ(from_metrics->Destination, "api-poller");
  auto own = Parse(R"({"metrics_destination": "a", "destination": "b", "holtclient": {}})");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->Destination, "b");
  // No certificates are given, and the error is about the destination, so missing certificates do
  // not fail the decoding that comes before it.
  auto none = Parse(R"({"holtclient": {"endpoint": "x:1"}})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "missing data destination");
  // The OTLP path needs no destination to load, and neither does a configuration of no path.
  EXPECT_TRUE(Parse(R"({"otel": {}})"));
  EXPECT_TRUE(Parse(R"({})"));
}

// Each row repairs one more value, so the reported name moves from the key to the client
// certificate to the CA. In the last row "Y2E" is refused because it lacks the "=" that would
// complete its group of four characters.
TEST(HoltConfigTest, TheFirstBadCertificateIsNamedInTheOrderKeyCertificateCA) {
  struct Case {
    const char* ca;
    const char* cert;
    const char* key;
    const char* error;
  } cases[] = {
      {"!", "!", "!",
       "failed to decode HOLT Certs.ClientPrivate: illegal base64 data at input byte 0"},
      {"!", "!", "a2V5",
       "failed to decode HOLT Certs.ClientPublic: illegal base64 data at input byte 0"},
      {"Y2E", "Y2VydA==", "a2V5",
       "failed to decode HOLT Certs.CaPublic: illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    // Adds the expected error to any failure message, which tells the rows apart.
    SCOPED_TRACE(c.error);
    auto cfg =
        Parse(std::string(R"({"destination": "d", "holtclient": {"certs": {"CaPublic": ")") + c.ca +
              R"(", "ClientPublic": ")" + c.cert + R"(", "ClientPrivate": ")" + c.key + R"("}}})");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(HoltConfigTest, OtelDefaultsAndBadJSON) {
  // A port of 0 and an empty authority count as not set and become 443 and "metrics-collector",
  // while the host, the token and disable_tls keep the values given.
  auto cfg = Parse(R"({"otel": {"Host": "h", "port": 0, "authority": "", "token": "T",
                              "disable_tls": true}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->OTEL);
  EXPECT_EQ(cfg->OTEL->Host, "h");
  EXPECT_EQ(cfg->OTEL->Port, 443);
  EXPECT_EQ(cfg->OTEL->Authority, "metrics-collector");
  EXPECT_EQ(cfg->OTEL->Token, "T");
  EXPECT_TRUE(cfg->OTEL->DisableTLS);
  auto empty_host = Parse(R"({"otel": {}})");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->OTEL->Host, "localhost");

  auto bad = Parse("{");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // JSON error's wording open.
  EXPECT_EQ(bad.error().Text().rfind("invalid configuration: ", 0), 0u) << bad.error().Text();
  // A number in quotes is an error; it is not converted to a port.
  auto wrong_type = Parse(R"({"otel": {"port": "443"}})");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(
      wrong_type.error().Text().rfind("invalid configuration: json: cannot unmarshal string", 0),
      0u)
      << wrong_type.error().Text();
}

}  // namespace
}  // namespace zelk::plugins::holt::config
