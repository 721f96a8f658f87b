/*
 * Checks the four rule kinds from construction through validation and accessors to their JSON and
 * binary forms. Validation runs from a table in which an empty error text means that the value
 * passes. Two helpers build the number rules for that table and set their bounds before the rule
 * becomes const. The binary test writes several rules into one buffer and reads them back in the
 * same order, comparing them by their JSON text.
 */
#include "core/cpolicy/rule.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/ctree/binary.h"

namespace zelk::core::cpolicy {
namespace {

using ctypes::ConfigValue;
using ctypes::ConfigValueBool;
using ctypes::ConfigValueFloat;
using ctypes::ConfigValueInt;
using ctypes::ConfigValueStr;

// Bounds go in through the mutable pointer before the return converts it to a pointer to const.
// The result of New is dereferenced unchecked, so the key must not be empty.
RulePtr Int(std::string key, std::optional<int64_t> min, std::optional<int64_t> max) {
  auto r = IntRule::New(std::move(key), false);
  if (min) (*r)->SetMinimum(*min);
  if (max) (*r)->SetMaximum(*max);
  return *r;
}

// An omitted bound stays unset, which leaves that side open; integer arguments convert to double
// here.
RulePtr Float(std::string key, std::optional<double> min, std::optional<double> max) {
  auto r = FloatRule::New(std::move(key), false);
  if (min) (*r)->SetMinimum(*min);
  if (max) (*r)->SetMaximum(*max);
  return *r;
}

TEST(Rule, Validate) {
  const ConfigValue iface = ConfigValue::Interface(nlohmann::json::array());
  // A double cannot hold this value: converted, it rounds to 9007199254740992, and the float case
  // just below the bound would then compare equal and pass. The case at the int64 maximum works
  // the same way: 9223372036854775807 converts to 9223372036854775808.0, so only an exact
  // comparison sees that value as over the bound.
  constexpr int64_t kBig = 9007199254740993;  // 2^53 + 1
  struct Case {
    RulePtr rule;
    ConfigValue value;
    std::string error;  // empty: passes
  } cases[] = {
      {*StringRule::New("host", false), ConfigValueInt{5},
       "type mismatch (host wanted type 'string' but provided type 'integer')"},
      {*StringRule::New("host", false), ConfigValueStr{"h"}, ""},
      {*BoolRule::New("on", false), ConfigValueStr{"true"},
       "type mismatch (on wanted type 'bool' but provided type 'string')"},
      {*BoolRule::New("on", false), ConfigValueBool{false}, ""},
      {Int("port", 1, 65535), ConfigValueInt{0}, "value is under minimum (port value 0 < 1)"},
      {Int("port", 1, 65535), ConfigValueInt{70000},
       "value is over maximum (port value 70000 > 65535)"},
      {Int("port", 1, 65535), ConfigValueInt{1}, ""},
      {Int("port", 1, 65535), ConfigValueInt{65535}, ""},
      {Int("port", 1, 65535), ConfigValueStr{"80"},
       "type mismatch (port wanted type 'integer' but provided type 'string')"},
      {Int("n", std::nullopt, std::nullopt), ConfigValueFloat{2.5}, ""},
      // Floats are held to integer bounds too, compared exactly.
      {Int("port", 1, 65535), ConfigValueFloat{0.5}, "value is under minimum (port value 0.5 < 1)"},
      {Int("port", 1, 65535), ConfigValueFloat{65535.5},
       "value is over maximum (port value 65535.5 > 65535)"},
      {Int("port", 1, 65535), ConfigValueFloat{1.0}, ""},
      {Int("port", 1, 65535), ConfigValueFloat{65535.0}, ""},
      {Int("port", 1, std::nullopt), ConfigValueFloat{-1e300},
       "value is under minimum (port value -1e+300 < 1)"},
      {Int("port", std::nullopt, 10), ConfigValueFloat{1e21},
       "value is over maximum (port value 1e+21 > 10)"},
      {Int("big", kBig, std::nullopt), ConfigValueFloat{9007199254740992.0},
       "value is under minimum (big value 9.007199254740992e+15 < 9007199254740993)"},
      {Int("big", std::nullopt, std::numeric_limits<int64_t>::max()),
       ConfigValueFloat{9223372036854775808.0},
       "value is over maximum (big value 9.223372036854776e+18 > 9223372036854775807)"},
      {Float("ratio", std::nullopt, 1.0), ConfigValueFloat{1.5},
       "value is over maximum (ratio value 1.500000 > 1.000000)"},
      {Float("ratio", 0.25, 1.0), ConfigValueFloat{0.125},
       "value is under minimum (ratio value 0.125000 < 0.250000)"},
      {Float("ratio", 0.25, 1.0), ConfigValueFloat{1.0}, ""},
      {Float("ratio", std::nullopt, 1.0), ConfigValueInt{1},
       "type mismatch (ratio wanted type 'float' but provided type 'integer')"},
      {*StringRule::New("k", false), iface,
       "type mismatch (k wanted type 'string' but provided type 'interface{}')"},
      {*BoolRule::New("k", false), iface,
       "type mismatch (k wanted type 'bool' but provided type 'interface{}')"},
      {Int("k", 1, 2), iface,
       "type mismatch (k wanted type 'integer' but provided type 'interface{}')"},
      {Float("k", 1, 2), iface,
       "type mismatch (k wanted type 'float' but provided type 'interface{}')"},
  };
  for (const auto& c : cases) {
    auto r = c.rule->Validate(c.value);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << c.rule->Key() << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(Rule, EmptyKeyIsRefused) {
  EXPECT_EQ(StringRule::New("", false).error().Text(), "key cannot be empty");
  EXPECT_EQ(BoolRule::New("", true).error().Text(), "key cannot be empty");
  EXPECT_EQ(IntRule::New("", false, 1).error().Text(), "key cannot be empty");
  EXPECT_EQ(FloatRule::New("", false).error().Text(), "key cannot be empty");
}

TEST(Rule, AccessorsAndJsonForms) {
  // The default 0 lies below the minimum 1 set next, and the JSON form further down carries both:
  // the setters only store a bound and do not compare it with the default.
  auto port = *IntRule::New("port", true, 0);
  port->SetMinimum(1);
  port->SetMaximum(5);
  port->SetMaximum(65535);  // a later bound replaces the earlier
  EXPECT_EQ(port->Type(), "integer");
  EXPECT_TRUE(port->Required());
  // Equality covers the kind as well as the value, so a float 0 would not match here.
  EXPECT_EQ(*port->Default(), ConfigValue(ConfigValueInt{0}));
  EXPECT_EQ(*port->Maximum(), ConfigValue(ConfigValueInt{65535}));

  auto host = *StringRule::New("host", false, "");
  EXPECT_EQ(*host->Default(), ConfigValue(ConfigValueStr{""}));  // an empty default is a default
  EXPECT_FALSE(host->Minimum().has_value());

  auto ratio = *FloatRule::New("ratio", false);
  ratio->SetMaximum(1.0);
  auto on = *BoolRule::New("on", false, true);

  EXPECT_EQ(*port->MarshalJSON(),
            R"({"key":"port","required":true,"default":0,"minimum":1,"maximum":65535,)"
            R"("type":"integer"})");
  EXPECT_EQ(*host->MarshalJSON(),
            R"({"key":"host","required":false,"default":"","type":"string"})");
  // The float 1.0 is written as 1, and the unset default and minimum leave no member behind.
  EXPECT_EQ(*ratio->MarshalJSON(),
            R"({"key":"ratio","required":false,"maximum":1,"type":"float"})");
  EXPECT_EQ(*on->MarshalJSON(), R"({"key":"on","required":false,"default":true,"type":"bool"})");
  EXPECT_EQ(*(*StringRule::New("s", true))->MarshalJSON(),
            R"({"key":"s","required":true,"type":"string"})");
}

TEST(Rule, BinaryRoundTrip) {
  auto port = *IntRule::New("port", true, -3);
  port->SetMinimum(std::numeric_limits<int64_t>::min());
  auto ratio = *FloatRule::New("ratio", false);
  ratio->SetMaximum(0.5);
  // The last two rules cover a default of false, which must stay distinct from no default, and a
  // rule with no default at all.
  const RulePtr rules[] = {port, ratio, *StringRule::New("s", false, "x"),
                           *BoolRule::New("b", true, false), *StringRule::New("t", false)};
  pkg::ctree::BinaryWriter w;
  for (const auto& r : rules) EncodeRuleBinary(*r, w);
  std::string bytes = std::move(w).Take();
  pkg::ctree::BinaryReader r(bytes);
  for (const auto& want : rules) {
    // The rules follow one another in one buffer, so each decode must consume exactly its own
    // bytes or the next starts in the wrong place.
    auto got = DecodeRuleBinary(r);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Rule has no equality operator, so the JSON text is compared instead; it covers key, required
    // flag, default, bounds and type, but not the description.
    EXPECT_EQ(*(*got)->MarshalJSON(), *want->MarshalJSON());
  }
  EXPECT_TRUE(r.Finish().has_value());

  pkg::ctree::BinaryWriter other;
  // A well-formed string that is none of the four type words, so decoding has to fail on the word
  // itself.
  other.String("list");
  pkg::ctree::BinaryReader bad(other.data());
  EXPECT_EQ(DecodeRuleBinary(bad).error().Text(), "unknown rule type");
}

}  // namespace
}  // namespace zelk::core::cpolicy
