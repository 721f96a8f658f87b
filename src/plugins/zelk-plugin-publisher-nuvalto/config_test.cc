// The task configuration on its own: decoding over the defaults, the deprecated flat form and
// the checks.
#include "plugins/zelk-plugin-publisher-nuvalto/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Messages(const pkg::log::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.Records()) out.push_back(r.message);
  return out;
}

TEST(ConfigTest, AnEmptyObjectKeepsEveryDefault) {
  Config c;
  ASSERT_TRUE(DecodeConfig("{}", c));
  EXPECT_EQ(c.Endpoint.URL, kDefaultURL);
  EXPECT_TRUE(c.Endpoint.URL.starts_with("https://"));
  EXPECT_TRUE(c.Endpoint.URL.ends_with("/v1/measurements"));
  EXPECT_EQ(c.Endpoint.Token, "");
  EXPECT_EQ(c.Endpoint.Timeout.chrono(), 15s);
  EXPECT_EQ(c.Endpoint.ProxyURL, "");
  EXPECT_EQ(c.Options.EC2.CheckTimeout.chrono(), 1s);
  EXPECT_EQ(c.Options.EC2.CheckRetries, 3);
  EXPECT_EQ(c.Options.HostCheckTimeout.chrono(), 5s);
  EXPECT_EQ(c.Options.IgnoreInitTag, "");
  EXPECT_EQ(c.Options.Prefix, "");
  EXPECT_EQ(c.Options.Period, 60);
  EXPECT_EQ(c.Options.FloorSeconds, 60);
  EXPECT_EQ(c.GlobalTags, "");
  EXPECT_EQ(c.ZelkVersion, "3.0.0");
  EXPECT_FALSE(c.V1Config.has_value());
  EXPECT_TRUE(validateConfig(c));
}

TEST(ConfigTest, KeysInAnyCaseAndDurationsAsTextOrSeconds) {
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({
      "Endpoint": {"URL": "https://127.0.0.1:1/v1/measurements", "TOKEN": "t0k",
                   "timeout": "1m30s", "Proxy_Url": "http://127.0.0.1:3128",
                   "proxy_user": "u", "proxy_password": "p"},
      "options": {"hostname_alias": "web-1", "EC2": {"check_timeout": 0.5, "check_retries": 0},
                  "host_check_timeout": 2, "ignore_init_tag": "init", "prefix": "host.",
                  "period": 30, "floor_seconds": 10, "unknown": true},
      "global_tags": "env:prod", "zelk_version": "4.1.0", "other": [1, 2]})",
                           c));
  EXPECT_EQ(c.Endpoint.URL, "https://127.0.0.1:1/v1/measurements");
  EXPECT_EQ(c.Endpoint.Token, "t0k");
  EXPECT_EQ(c.Endpoint.Timeout.chrono(), 90s);
  EXPECT_EQ(c.Endpoint.ProxyURL, "http://127.0.0.1:3128");
  EXPECT_EQ(c.Endpoint.ProxyUser, "u");
  EXPECT_EQ(c.Endpoint.ProxyPassword, "p");
  EXPECT_EQ(c.Options.HostnameAlias, "web-1");
  EXPECT_EQ(c.Options.EC2.CheckTimeout.chrono(), 500ms);
  EXPECT_EQ(c.Options.EC2.CheckRetries, 0);
  EXPECT_EQ(c.Options.HostCheckTimeout.chrono(), 2s);
  EXPECT_EQ(c.Options.IgnoreInitTag, "init");
  EXPECT_EQ(c.Options.Prefix, "host.");
  EXPECT_EQ(c.Options.Period, 30);
  EXPECT_EQ(c.Options.FloorSeconds, 10);
  EXPECT_EQ(c.GlobalTags, "env:prod");
  EXPECT_EQ(c.ZelkVersion, "4.1.0");
}

TEST(ConfigTest, BadValuesAreTheReadersErrors) {
  struct Case {
    std::string raw;
    std::string error_part;
  };
  for (const Case& tc : std::vector<Case>{
           {R"({"endpoint": {"timeout": "soon"}})", "soon"},
           {R"({"endpoint": {"timeout": true}})", "invalid duration"},
           {R"({"options": {"period": "60"}})", "cannot unmarshal string"},
           {R"({"options": {"ec2": {"check_retries": 1.5}}})", "cannot unmarshal number"},
           {R"({"endpoint": )", ""},
       }) {
    Config c;
    auto r = DecodeConfig(tc.raw, c);
    ASSERT_FALSE(r) << tc.raw;
    EXPECT_NE(r.error().Text().find(tc.error_part), std::string::npos)
        << tc.raw << ": " << r.error().Text();
  }
}

TEST(ConfigTest, ChecksInTheirOrder) {
  struct Case {
    std::string raw;
    std::string error;  // empty: accepted
  };
  for (const Case& tc : std::vector<Case>{
           {R"({"options": {"host_check_timeout": 0}})", "invalid value of host_check_timeout"},
           {R"({"options": {"host_check_timeout": "0s"}})", "invalid value of host_check_timeout"},
           {R"({"options": {"host_check_timeout": 0, "ec2": {"check_timeout": 0}}})",
            "invalid value of host_check_timeout"},
           {R"({"options": {"ec2": {"check_timeout": "0s", "check_retries": -1}}})",
            "invalid value of ec2.check_timeout"},
           {R"({"options": {"ec2": {"check_retries": -1}}})", "invalid value of ec2.check_retries"},
           {R"({"options": {"ec2": {"check_retries": 0}}})", ""},
           {R"({"_v1_config_": {"host_check_timeout": 0}})", "invalid value of host_check_timeout"},
           {R"({"_v1_config_": {"ec2_check_retries": -2}})", "invalid value of ec2.check_retries"},
       }) {
    Config c;
    ASSERT_TRUE(DecodeConfig(tc.raw, c)) << tc.raw;
    HandleV1Config(c);
    auto r = validateConfig(c);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.raw << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << tc.raw;
      EXPECT_EQ(r.error().Text(), tc.error) << tc.raw;
    }
  }
}

TEST(ConfigTest, TheDeprecatedFormOverwritesWhatItHoldsWithAWarningEach) {
  auto sink = pkg::log::CaptureForTest();
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"endpoint": {"token": "new", "url": "https://a/v1/measurements"},
      "_v1_config_": {"token": "old", "url": "https://b/v1/measurements", "hostname_alias": "h",
                      "proxy_url": "socks5://127.0.0.1:1080", "proxy_user": "pu",
                      "proxy_password": "pp", "host_check_timeout": "3s",
                      "ec2_check_timeout": 2, "ec2_check_retries": 5, "period": 15,
                      "prefix": "p.", "floor_seconds": 5}})",
                           c));
  HandleV1Config(c);
  EXPECT_EQ(c.Endpoint.Token, "old");
  EXPECT_EQ(c.Endpoint.URL, "https://b/v1/measurements");
  EXPECT_EQ(c.Options.HostnameAlias, "h");
  EXPECT_EQ(c.Endpoint.ProxyURL, "socks5://127.0.0.1:1080");
  EXPECT_EQ(c.Endpoint.ProxyUser, "pu");
  EXPECT_EQ(c.Endpoint.ProxyPassword, "pp");
  EXPECT_EQ(c.Options.HostCheckTimeout.chrono(), 3s);
  EXPECT_EQ(c.Options.EC2.CheckTimeout.chrono(), 2s);
  EXPECT_EQ(c.Options.EC2.CheckRetries, 5);
  EXPECT_EQ(c.Options.Period, 15);
  EXPECT_EQ(c.Options.Prefix, "p.");
  EXPECT_EQ(c.Options.FloorSeconds, 5);

  const std::string tail = " with value from V1 configuration. Please migrate your configuration.";
  std::vector<std::string> want = {
      "V1 configuration is deprecated. Please migrate your "
      "configuration."};
  for (const char* what : {"token", "URL", "hostname alias", "proxy URL", "proxy user",
                           "proxy password", "host check timeout", "ec2 check timeout",
                           "ec2 check retries", "period", "prefix", "floor seconds"}) {
    want.push_back(std::string("Overwriting ") + what + tail);
  }
  EXPECT_EQ(Messages(*sink), want);
  for (const auto& r : sink->Records()) EXPECT_EQ(r.level, pkg::log::Level::kWarning);
}

TEST(ConfigTest, OnlyPresentDeprecatedMembersTakeEffect) {
  auto sink = pkg::log::CaptureForTest();
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"endpoint": {"url": "https://a/v1/measurements"},
      "_v1_config_": {"token": "only"}})",
                           c));
  HandleV1Config(c);
  EXPECT_EQ(c.Endpoint.Token, "only");
  EXPECT_EQ(c.Endpoint.URL, "https://a/v1/measurements");
  EXPECT_EQ(c.Options.Period, 60);
  EXPECT_EQ(Messages(*sink),
            (std::vector<std::string>{
                "V1 configuration is deprecated. Please migrate your configuration.",
                "Overwriting token with value from V1 configuration. Please migrate your "
                "configuration."}));

  // Without the deprecated form, with null, or with none of its settings (the daemon hands every
  // plugin an empty one when it has a plugin configuration for plugin API v1), nothing is said.
  for (const char* raw : {"{}", R"({"_v1_config_": null})", R"({"_v1_config_": {}})",
                          R"({"_v1_config_": {"unknown": 1}})"}) {
    sink->Clear();
    Config plain;
    ASSERT_TRUE(DecodeConfig(raw, plain));
    HandleV1Config(plain);
    EXPECT_TRUE(sink->Records().empty()) << raw;
  }
}

TEST(ConfigTest, TheLoggedRecordHoldsNoSecret) {
  Config c;
  ASSERT_TRUE(DecodeConfig(R"({"endpoint": {"token": "s3cr3t-token",
      "proxy_url": "http://pxuser:pxpass@127.0.0.1:3128", "proxy_user": "u",
      "proxy_password": "s3cr3t-proxy"},
      "_v1_config_": {"token": "s3cr3t-v1", "proxy_password": "s3cr3t-v1p",
                      "proxy_url": "socks5://a:s3cr3t-url@127.0.0.1:1"}})",
                           c));
  const std::string text = value::SprintPlus(LoggableConfig(c));
  for (const char* secret : {"s3cr3t", "pxpass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("http://127.0.0.1:3128"), std::string::npos) << text;
  EXPECT_NE(text.find("ProxyUser:u"), std::string::npos) << text;
  EXPECT_NE(text.find("Timeout:15s"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::plugins::nuvalto
