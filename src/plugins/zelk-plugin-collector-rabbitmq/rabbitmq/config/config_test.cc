#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/config/config.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::plugins::rabbitmq::config {
namespace {

using namespace std::chrono_literals;
using pkg::value::Value;

// Sets DEFAULT_DB_PASSWORD (or removes it) for one test.
class PasswordVariable {
 public:
  explicit PasswordVariable(std::optional<std::string> v) {
    if (v) {
      ::setenv(kPasswordVariable, v->c_str(), 1);
    } else {
      ::unsetenv(kPasswordVariable);
    }
  }
  ~PasswordVariable() { ::unsetenv(kPasswordVariable); }
};

plugin::Config Full() {
  plugin::Config c;
  c["url"] = Value("http://127.0.0.1:15672");
  c["user"] = Value("watcher");
  c["password"] = Value("pw");
  return c;
}

std::string Error(const plugin::Config& cfg) {
  auto r = RabbitConfiguration(cfg);
  return r ? "" : r.error().Text();
}

TEST(Policy, SixRulesWithAnEmptyPasswordDefault) {
  PasswordVariable var("c2VjcmV0");  // "secret"
  const plugin::ConfigPolicy p = Policy();
  const auto& strings = p.string_rules().at("rabbitmq").rules;
  const auto& bools = p.bool_rules().at("rabbitmq").rules;
  EXPECT_EQ(strings.size(), 4u);
  EXPECT_EQ(bools.size(), 2u);
  EXPECT_EQ(strings.at("url").default_value, "http://localhost:15672");
  EXPECT_EQ(strings.at("user").default_value, "guest");
  EXPECT_EQ(strings.at("interval").default_value, "60s");
  // The environment's password never becomes part of the policy the daemon shows.
  EXPECT_TRUE(strings.at("password").has_default);
  EXPECT_EQ(strings.at("password").default_value, "");
  for (const auto& [key, rule] : strings) EXPECT_FALSE(rule.required) << key;
  EXPECT_FALSE(bools.at("autorecover").default_value);
  EXPECT_FALSE(bools.at("collect-system-exchanges").default_value);
}

TEST(RabbitConfiguration, ReadsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<Value> value;  // nothing: removed
    std::string error;
  };
  const Case cases[] = {
      {"no url", "url", std::nullopt, "can't obtain configuration due to: config item not found"},
      {"url not a text", "url", Value(int64_t{1}),
       "can't obtain configuration due to: config item is not a string"},
      {"bad escape", "url", Value("http://u:hunter2@h:1/%zz"),
       R"(wrong format of [url] due to: parse "http://<redacted>@h:1/%zz": invalid URL escape "%zz")"},
      {"no user", "user", std::nullopt,
       "can't obtain user configuration due to: config item not found"},
      {"no password", "password", std::nullopt,
       "can't obtain password configuration due to: config item not found"},
      {"password not a text", "password", Value(true),
       "can't obtain password configuration due to: config item is not a string"},
  };
  for (const Case& c : cases) {
    plugin::Config cfg = Full();
    if (c.value) {
      cfg[c.key] = *c.value;
    } else {
      cfg.erase(c.key);
    }
    EXPECT_EQ(Error(cfg), c.error) << c.name;
  }
  auto ok = RabbitConfiguration(Full());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->url, "http://127.0.0.1:15672");
  EXPECT_EQ(ok->user, "watcher");
  EXPECT_EQ(ok->password, "pw");
}

TEST(RabbitConfiguration, AnEmptyPasswordTakesTheEnvironmentsDecodedOne) {
  auto sink = pkg::log::CaptureForTest();
  plugin::Config cfg = Full();
  cfg["password"] = Value("");
  {
    PasswordVariable var(std::nullopt);
    EXPECT_EQ(RabbitConfiguration(cfg)->password, "");
  }
  {
    PasswordVariable var("c2VjcmV0");
    EXPECT_EQ(RabbitConfiguration(cfg)->password, "secret");
    // A task's own password wins.
    EXPECT_EQ(RabbitConfiguration(Full())->password, "pw");
  }
  EXPECT_TRUE(sink->Records().empty()) << ::testing::PrintToString(sink->Lines());
  {
    PasswordVariable var("c2VjcmV0!");
    EXPECT_EQ(RabbitConfiguration(cfg)->password, "");
  }
  const auto logged =
      sink->WithMessage("Error decoding the default password :illegal base64 data at input byte 8");
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(sink->Lines());
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  EXPECT_TRUE(logged[0].fields.empty());
}

TEST(Getters, FallBackToTheirDefaultsWithALogEntry) {
  auto sink = pkg::log::CaptureForTest();
  struct Case {
    const char* interval;
    std::chrono::nanoseconds want;
    const char* logged;  // nullptr: nothing
  };
  const Case cases[] = {
      {"30s", 30s, nullptr},
      {"1m30s", 90s, nullptr},
      {"90", 60s, "'interval' is given with invalid format."},
      {"abc", 60s, "'interval' is given with invalid format."},
  };
  for (const Case& c : cases) {
    sink->Clear();
    plugin::Config cfg;
    cfg["interval"] = Value(c.interval);
    EXPECT_EQ(IntervalDuration(cfg), c.want) << c.interval;
    if (c.logged == nullptr) {
      EXPECT_TRUE(sink->Records().empty()) << c.interval;
    } else {
      const auto r = sink->WithMessage(c.logged);
      ASSERT_EQ(r.size(), 1u) << c.interval;
      EXPECT_EQ(r[0].fields.at("function").AsString(), "IntervalDuration");
      EXPECT_EQ(r[0].fields.at("module").AsString(), "rabbitmq");
      EXPECT_TRUE(r[0].fields.contains("error"));
    }
  }
  sink->Clear();
  EXPECT_EQ(IntervalDuration(plugin::Config()), 60s);
  EXPECT_TRUE(sink->Contains("failed to fetch 'interval' configuration value."));

  plugin::Config cfg;
  cfg["autorecover"] = Value("true");
  cfg["collect-system-exchanges"] = Value(true);
  EXPECT_FALSE(RecoverStatus(cfg));
  const auto r = sink->WithMessage("failed to fetch 'autorecover' configuration value.");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fields.at("function").AsString(), "RecoverStatus");
  EXPECT_EQ(r[0].fields.at("error").AsString(), "config item is not a boolean");
  EXPECT_TRUE(CollectSystemExchanges(cfg));
  EXPECT_FALSE(CollectSystemExchanges(plugin::Config()));
  EXPECT_TRUE(sink->Contains("failed to fetch 'collect-system-exchanges' configuration value."));
}

}  // namespace
}  // namespace zelk::plugins::rabbitmq::config
