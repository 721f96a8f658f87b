// The v1 settings table read into the publisher's settings: defaults, the kinds a key must have,
// the texts of bad values, the proxy's environment, and the policy the daemon checks.
#include "plugins/zelk-plugin-publisher-nuvalto/v1/config/config.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/config.h"

namespace zelk::plugins::nuvalto::v1::config {
namespace {

using namespace std::chrono_literals;
using pkg::value::Value;

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
    ::unsetenv("ALL_PROXY");
    ::unsetenv("NO_PROXY");
  }
  void TearDown() override { pkg::log::Default()->SetLevel(pkg::log::Level::kInfo); }

  // The entry with `message`, which must be the only one.
  pkg::log::Record Only(std::string_view message) {
    auto found = sink_->WithMessage(message);
    EXPECT_EQ(found.size(), 1u) << message;
    return found.empty() ? pkg::log::Record{} : found[0];
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
};

TEST_F(ParseTest, TheTokenAloneGivesTheDefaults) {
  auto c = Parse(plugin::Config{{"token", Value("tk")}}, "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Prefix, "");
  EXPECT_EQ(c->FloorSeconds, 60);
  EXPECT_EQ(c->Period, 60);
  EXPECT_EQ(c->IgnoreInitTag, "");
  EXPECT_EQ(c->EC2CheckTimeout, 1s);
  EXPECT_EQ(c->HostCheckTimeout, 5s);
  // Without the key the retry count reads as 0.
  EXPECT_EQ(c->EC2CheckRetries, 0);
  const client::ClientConfig& cc = c->ClientConfig;
  EXPECT_EQ(cc.Token, "tk");
  EXPECT_EQ(cc.Url, kDefaultURL);
  EXPECT_EQ(cc.Timeout, 15s);
  EXPECT_EQ(cc.AgentVersion, "3.0.0");
  EXPECT_EQ(cc.OverrideHost, "");
  EXPECT_EQ(cc.GlobalTags, "");
  EXPECT_EQ(cc.UrlProxy, "");
  EXPECT_EQ(cc.NoProxy, "");
  EXPECT_EQ(cc.UserProxy, "");
  EXPECT_EQ(cc.PasswordProxy, "");
  for (const auto& r : sink_->Records()) {
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("block")), "ParseV1") << r.message;
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("_module")), "publisher-nuvalto") << r.message;
  }
  EXPECT_EQ(pkg::value::Sprint(Only("Agent version").fields.at("agent_version")), "3.0.0");
}

TEST_F(ParseTest, EverySettingOfItsKindIsTaken) {
  auto c = Parse(plugin::Config{{"token", Value("tk")},
                                {"prefix", Value("host.")},
                                {"floor_seconds", Value(int64_t{30})},
                                {"period", Value(int64_t{10})},
                                {"ignore_init_tag", Value("init")},
                                {"ec2_check_timeout", Value("250ms")},
                                {"host_check_timeout", Value("1m")},
                                {"ec2_check_retries", Value(int64_t{5})},
                                {"url", Value("https://127.0.0.1:9/v1/measurements")},
                                {"timeout", Value(int64_t{30})},
                                {"hostname_alias", Value("web-1")},
                                {"zelk_version", Value("9.9.9")},
                                {"global_tags", Value("env:prod\nteam:core")}},
                 "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Prefix, "host.");
  EXPECT_EQ(c->FloorSeconds, 30);
  EXPECT_EQ(c->Period, 10);
  EXPECT_EQ(c->IgnoreInitTag, "init");
  EXPECT_EQ(c->EC2CheckTimeout, 250ms);
  EXPECT_EQ(c->HostCheckTimeout, 60s);
  EXPECT_EQ(c->EC2CheckRetries, 5);
  EXPECT_EQ(c->ClientConfig.Url, "https://127.0.0.1:9/v1/measurements");
  EXPECT_EQ(c->ClientConfig.Timeout, 30s);
  EXPECT_EQ(c->ClientConfig.OverrideHost, "web-1");
  EXPECT_EQ(c->ClientConfig.AgentVersion, "9.9.9");
  EXPECT_EQ(c->ClientConfig.GlobalTags, "env:prod\nteam:core");
  EXPECT_EQ(pkg::value::Sprint(Only("Read global tags").fields.at("global_tags")),
            "env:prod\nteam:core");

  // The installed agent's version wins over the daemon's.
  c = Parse(plugin::Config{{"token", Value("tk")}, {"zelk_version", Value("9.9.9")}}, "4.14.10");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.AgentVersion, "4.14.10");
  c = Parse(plugin::Config{{"token", Value("tk")}, {"zelk_version", Value("")}}, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.AgentVersion, "3.0.0");
}

TEST_F(ParseTest, AValueOfAnotherKindCountsAsAbsent) {
  auto c = Parse(plugin::Config{{"token", Value("tk")},
                                {"timeout", Value("30")},
                                {"period", Value(30.0)},
                                {"prefix", Value(true)},
                                {"ec2_check_retries", Value("7")},
                                {"url", Value("")}},
                 "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ClientConfig.Timeout, 15s);
  EXPECT_EQ(c->Period, 60);
  EXPECT_EQ(c->Prefix, "");
  EXPECT_EQ(c->EC2CheckRetries, 0);
  EXPECT_EQ(c->ClientConfig.Url, kDefaultURL);

  c = Parse(plugin::Config{{"token", Value("tk")}, {"timeout", Value(int64_t{0})}}, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.Timeout, 15s);

  // The token must be a text; an empty one is taken.
  for (const plugin::Config& cfg :
       {plugin::Config{}, plugin::Config{{"token", Value(int64_t{1})}}}) {
    auto r = Parse(cfg, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Nuvalto token required");
  }
  c = Parse(plugin::Config{{"token", Value("")}}, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.Token, "");
}

TEST_F(ParseTest, BadDurationsAndRetriesAreLoggedAndKeepTheirDefaults) {
  struct Case {
    std::string key;
    std::string text;
    std::string message;
    std::optional<std::string> error;  // the entry's "error" field, when it has one
  };
  const Case cases[] = {
      {"ec2_check_timeout", "abc", "Could not parse ec2_check_timeout",
       R"(time: invalid duration "abc")"},
      {"ec2_check_timeout", "0s", "Invalid value for ec2_check_timeout", std::nullopt},
      {"host_check_timeout", "5 s", "Could not parse host_check_timeout",
       R"(time: unknown unit " s" in duration "5 s")"},
      {"host_check_timeout", "0", "Invalid value for host_check_timeout", std::nullopt},
  };
  for (const Case& tc : cases) {
    sink_->Clear();
    auto c = Parse(plugin::Config{{"token", Value("tk")}, {tc.key, Value(tc.text)}}, "");
    ASSERT_TRUE(c) << tc.key << "=" << tc.text;
    EXPECT_EQ(c->EC2CheckTimeout, 1s) << tc.text;
    EXPECT_EQ(c->HostCheckTimeout, 5s) << tc.text;
    const pkg::log::Record r = Only(tc.message);
    EXPECT_EQ(r.level, pkg::log::Level::kError);
    ASSERT_EQ(r.fields.contains("error"), tc.error.has_value()) << tc.message;
    if (tc.error) {
      EXPECT_EQ(pkg::value::Sprint(r.fields.at("error")), *tc.error);
    }
  }

  sink_->Clear();
  auto c =
      Parse(plugin::Config{{"token", Value("tk")}, {"ec2_check_retries", Value(int64_t{-1})}}, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->EC2CheckRetries, 3);
  EXPECT_EQ(Only("Invalid value for ec2_check_retries").level, pkg::log::Level::kError);
}

TEST_F(ParseTest, TheProxyComesFromTheEnvironmentAndTheSettings) {
  const plugin::Config with_proxy{{"token", Value("s3cr3t-token")},
                                  {"proxy_url", Value("http://pu:s3cr3t-url@127.0.0.1:3128")},
                                  {"proxy_user", Value("pu")},
                                  {"proxy_password", Value("s3cr3t-pass")}};
  // Without ALL_PROXY, NO_PROXY is not read, even with a proxy of the settings.
  ::setenv("NO_PROXY", "localhost", 1);
  auto c = Parse(with_proxy, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.UrlProxy, "http://pu:s3cr3t-url@127.0.0.1:3128");
  EXPECT_EQ(c->ClientConfig.NoProxy, "");
  EXPECT_EQ(c->ClientConfig.UserProxy, "pu");
  EXPECT_EQ(c->ClientConfig.PasswordProxy, "s3cr3t-pass");
  EXPECT_FALSE(sink_->Contains("read proxy url from ALL_PROXY environment variable"));

  // No proxy at all: the proxy's user and password are not taken.
  c = Parse(
      plugin::Config{
          {"token", Value("tk")}, {"proxy_user", Value("pu")}, {"proxy_password", Value("pp")}},
      "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.UrlProxy, "");
  EXPECT_EQ(c->ClientConfig.UserProxy, "");
  EXPECT_EQ(c->ClientConfig.PasswordProxy, "");

  // ALL_PROXY, and with it NO_PROXY; the user and password of the settings go with it.
  ::setenv("ALL_PROXY", "socks5://eu:s3cr3t-env@127.0.0.1:1080", 1);
  sink_->Clear();
  c = Parse(
      plugin::Config{
          {"token", Value("tk")}, {"proxy_user", Value("pu")}, {"proxy_password", Value("pp")}},
      "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.UrlProxy, "socks5://eu:s3cr3t-env@127.0.0.1:1080");
  EXPECT_EQ(c->ClientConfig.NoProxy, "localhost");
  EXPECT_EQ(c->ClientConfig.UserProxy, "pu");
  EXPECT_EQ(c->ClientConfig.PasswordProxy, "pp");
  EXPECT_EQ(
      pkg::value::Sprint(Only("read list with proxy exceptions from NO_PROXY environment variable")
                             .fields.at("noproxy")),
      "localhost");

  // The settings' proxy wins over ALL_PROXY.
  sink_->Clear();
  c = Parse(with_proxy, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientConfig.UrlProxy, "http://pu:s3cr3t-url@127.0.0.1:3128");
  EXPECT_EQ(c->ClientConfig.NoProxy, "localhost");
  EXPECT_EQ(pkg::value::Sprint(Only("use proxy_url from configuration file").fields.at("proxy")),
            "http://pu:<redacted>@127.0.0.1:3128");
  EXPECT_EQ(pkg::value::Sprint(
                Only("read proxy url from ALL_PROXY environment variable").fields.at("allproxy")),
            "socks5://eu:<redacted>@127.0.0.1:1080");
  // No secret of either reaches the log.
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

TEST(PolicyTest, EveryRuleLivesUnderThePublishersPath) {
  const plugin::ConfigPolicy p = GetPolicy();
  const std::string path = "nuvalto.publisher-nuvalto";
  ASSERT_EQ(p.string_rules().size(), 1u);
  ASSERT_EQ(p.integer_rules().size(), 1u);
  ASSERT_EQ(p.bool_rules().size(), 1u);
  EXPECT_TRUE(p.float_rules().empty());
  const auto& strings = p.string_rules().at(path);
  const auto& ints = p.integer_rules().at(path);
  EXPECT_EQ(strings.key, (std::vector<std::string>{"nuvalto", "publisher-nuvalto"}));

  struct Text {
    std::string key;
    bool required;
    std::optional<std::string> fallback;
  };
  const Text texts[] = {
      {"token", true, std::nullopt},
      {"hostname_alias", false, std::nullopt},
      {"ignore_init_tag", false, std::nullopt},
      {"zelk_version", true, "3.0.0"},
      {"ec2_check_timeout", false, "1s"},
      {"host_check_timeout", false, "5s"},
      {"url", false, std::string(kDefaultURL)},
      {"prefix", false, std::nullopt},
  };
  EXPECT_EQ(strings.rules.size(), std::size(texts));
  for (const Text& t : texts) {
    ASSERT_TRUE(strings.rules.contains(t.key)) << t.key;
    const plugin::StringRule& r = strings.rules.at(t.key);
    EXPECT_EQ(r.required, t.required) << t.key;
    EXPECT_EQ(r.has_default, t.fallback.has_value()) << t.key;
    EXPECT_EQ(r.default_value, t.fallback.value_or("")) << t.key;
  }
  struct Int {
    std::string key;
    std::optional<int64_t> fallback;
  };
  const Int numbers[] = {
      {"period", 60}, {"timeout", std::nullopt}, {"ec2_check_retries", 3}, {"floor_seconds", 60}};
  EXPECT_EQ(ints.rules.size(), std::size(numbers));
  for (const Int& n : numbers) {
    ASSERT_TRUE(ints.rules.contains(n.key)) << n.key;
    const plugin::IntegerRule& r = ints.rules.at(n.key);
    EXPECT_FALSE(r.required) << n.key;
    EXPECT_EQ(r.has_default, n.fallback.has_value()) << n.key;
    EXPECT_EQ(r.default_value, n.fallback.value_or(0)) << n.key;
  }
  const plugin::BoolRule& debug = p.bool_rules().at(path).rules.at("debug");
  EXPECT_FALSE(debug.required);
  EXPECT_FALSE(debug.has_default);

  // The daemon's defaults of the policy read back as the table's own defaults.
  plugin::Config cfg{{"token", Value("tk")}};
  plugin::ApplyDefaults(cfg, p);
  auto c = Parse(cfg, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->EC2CheckRetries, 3);
  EXPECT_EQ(c->EC2CheckTimeout, 1s);
  EXPECT_EQ(c->HostCheckTimeout, 5s);
  EXPECT_EQ(c->ClientConfig.Url, kDefaultURL);
  EXPECT_EQ(c->ClientConfig.AgentVersion, "3.0.0");
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::v1::config
