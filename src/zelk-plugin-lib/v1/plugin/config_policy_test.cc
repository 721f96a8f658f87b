/*
 * Exercises typed reads of a Config and the way a ConfigPolicy stores its rules and yields their
 * defaults. Rules go in through the builders and are read back from one map per kind, first by
 * joined path and then by configuration key. The defaults are then flattened into a Config, whose
 * typed getters show both the value and the kind that won. Failures are matched by error identity,
 * so callers can rely on comparing against the shared error objects.
 */
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

#include <gtest/gtest.h>

#include "zelk-plugin-lib/v1/plugin/config.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using pkg::value::Value;

TEST(ConfigTest, GettersReadExactlyOneKindAndReturnSharedErrors) {
  Config cfg;
  cfg["s"] = "text";
  cfg["b"] = true;
  cfg["f"] = 1.5;
  cfg["i"] = int64_t{5};
  cfg["f32"] = 1.5f;
  cfg["i32"] = int32_t{5};
  // A named value is refused by GetString even though it wraps plain text.
  cfg["named"] = Value::Named(Value("x"), "plugin.Mode");

  EXPECT_EQ(cfg.GetString("s").value(), "text");
  EXPECT_EQ(cfg.GetBool("b").value(), true);
  EXPECT_EQ(cfg.GetFloat("f").value(), 1.5);
  EXPECT_EQ(cfg.GetInt("i").value(), 5);

  struct Failure {
    Result<void> got;
    const Error& want;
  };
  // Reduces results of different value types to Result<void>, so that they fit one array. The
  // error is carried over as it is, which the identity check below depends on; a read that wrongly
  // succeeds becomes an empty success and trips ASSERT_FALSE.
  auto drop = [](auto r) -> Result<void> {
    if (r) return {};
    return Unexpected(r.error());
  };
  const Failure failures[] = {
      {drop(cfg.GetString("missing")), ErrConfigNotFound()},
      {drop(cfg.GetString("i")), ErrConfigNotString()},
      {drop(cfg.GetString("named")), ErrConfigNotString()},
      {drop(cfg.GetBool("s")), ErrConfigNotBool()},
      {drop(cfg.GetFloat("f32")), ErrConfigNotFloat()},
      {drop(cfg.GetFloat("i")), ErrConfigNotFloat()},
      {drop(cfg.GetInt("i32")), ErrConfigNotInt()},
      {drop(cfg.GetInt("s")), ErrConfigNotInt()},
      {drop(cfg.GetInt("nothing")), ErrConfigNotFound()},
  };
  for (const Failure& f : failures) {
    ASSERT_FALSE(f.got);
    EXPECT_TRUE(f.got.error().SameIdentity(f.want)) << f.got.error().Text();
  }
  // Identity says nothing about wording, so the texts are pinned separately.
  EXPECT_EQ(ErrConfigNotInt().Text(), "config item is not an int64");
  EXPECT_EQ(ErrConfigNotFound().Text(), "config item not found");
  EXPECT_EQ(ErrConfigNotBool().Text(), "config item is not a boolean");
  EXPECT_EQ(ErrConfigNotFloat().Text(), "config item is not a float64");
  EXPECT_EQ(ErrConfigNotString().Text(), "config item is not a string");
}

TEST(ConfigPolicyTest, BuildersFileRulesByPathAndKind) {
  ConfigPolicy p;
  ASSERT_TRUE(p.AddNewIntRule({"collector", "demo"}, "period", false, SetDefaultInt(60)));
  ASSERT_TRUE(p.AddNewStringRule({"collector", "demo"}, "token", true));
  ASSERT_TRUE(p.AddNewBoolRule({"collector", "demo"}, "period", true));

  ASSERT_EQ(p.integer_rules().count("collector.demo"), 1u);
  const IntegerPolicy& ints = p.integer_rules().at("collector.demo");
  EXPECT_EQ(ints.key, (std::vector<std::string>{"collector", "demo"}));
  // Refers into the policy's own map and is no snapshot; the checks after the rule is replaced
  // look it up afresh.
  const IntegerRule& period = ints.rules.at("period");
  EXPECT_FALSE(period.required);
  EXPECT_EQ(period.default_value, 60);
  EXPECT_TRUE(period.has_default);
  EXPECT_FALSE(period.has_min || period.has_max || period.minimum || period.maximum);
  // Same key in another kind lives in its own map.
  EXPECT_TRUE(p.bool_rules().at("collector.demo").rules.at("period").required);
  const StringRule& token = p.string_rules().at("collector.demo").rules.at("token");
  EXPECT_TRUE(token.required);
  EXPECT_FALSE(token.has_default);

  // A second rule of the same kind and key replaces the first.
  ASSERT_TRUE(p.AddNewIntRule({"collector", "demo"}, "period", true));
  EXPECT_TRUE(p.integer_rules().at("collector.demo").rules.at("period").required);
  // Replacement does not merge: the default of 60 set by the first call is gone, not inherited.
  EXPECT_FALSE(p.integer_rules().at("collector.demo").rules.at("period").has_default);

  // ["a.b"] and ["a", "b"] share one path key; the first call's list stays.
  ASSERT_TRUE(p.AddNewFloatRule({"a.b"}, "x", false, SetDefaultFloat(1.5)));
  ASSERT_TRUE(p.AddNewFloatRule({"a", "b"}, "y", false));
  EXPECT_EQ(p.float_rules().at("a.b").key, (std::vector<std::string>{"a.b"}));
  // Both x and y land in the one node "a.b", although their paths were given differently.
  EXPECT_EQ(p.float_rules().at("a.b").rules.size(), 2u);

  // An empty path files under the empty key with an empty list.
  ASSERT_TRUE(p.AddNewStringRule({}, "root", false, SetDefaultString("r")));
  EXPECT_TRUE(p.string_rules().at("").key.empty());
}

TEST(ConfigPolicyTest, EmptyKeyChangesNothing) {
  ConfigPolicy p;
  // The braced list runs all four builders before the first check.
  for (auto r :
       {p.AddNewIntRule({"a"}, "", false, SetDefaultInt(1)), p.AddNewBoolRule({"a"}, "", true),
        p.AddNewFloatRule({"a"}, "", true), p.AddNewStringRule({"a"}, "", true)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrEmptyKey()));
    EXPECT_EQ(r.error().Text(), "Key cannot be Empty");
  }
  // Not even a node for path "a" may be left behind, since a node without rules would already make
  // its map non-empty.
  EXPECT_TRUE(p.bool_rules().empty() && p.float_rules().empty() && p.integer_rules().empty() &&
              p.string_rules().empty());
}

TEST(ConfigPolicyTest, DefaultsAreFlatWithIntegerWinningOverFloatOverBoolOverString) {
  ConfigPolicy p;
  // For "k" the text "x" is written first and the integer 5 replaces it, although they sit under
  // different paths. GetInt would fail if the text had won.
  ASSERT_TRUE(p.AddNewStringRule({"x"}, "k", false, SetDefaultString("x")));
  ASSERT_TRUE(p.AddNewIntRule({"y"}, "k", false, SetDefaultInt(5)));
  ASSERT_TRUE(p.AddNewBoolRule({"z"}, "b", false, SetDefaultBool(false)));
  ASSERT_TRUE(p.AddNewFloatRule({"z"}, "b", false, SetDefaultFloat(2.5)));
  ASSERT_TRUE(p.AddNewStringRule({"x"}, "token", true));
  ASSERT_TRUE(p.AddNewStringRule({"x"}, "port", false, SetDefaultString("80")));

  Config d = p.GetDefaults();
  EXPECT_EQ(d.GetInt("k").value(), 5);
  EXPECT_EQ(d.GetFloat("b").value(), 2.5);
  // A required rule without a default adds no entry, not even an empty text.
  EXPECT_EQ(d.count("token"), 0u);

  Config cfg;
  cfg["port"] = int64_t{8080};
  ApplyDefaults(cfg, p);
  EXPECT_EQ(cfg.GetInt("port").value(), 8080);  // present keys keep their value and kind
  EXPECT_EQ(cfg.GetInt("k").value(), 5);
  // The three entries are port, which was there before, plus k and b from the defaults.
  EXPECT_EQ(cfg.size(), 3u);
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
