/*
 * Checks the type words, JSON text, equality, sharing and binary form of configuration values.
 * Interface values are mostly built from JSON text through one helper that keeps numbers raw, so
 * the expected digits are those of the input. The binary test puts one value of each kind, plus an
 * empty interface value, through a single buffer and reads them back in order.
 */
#include "core/ctypes/ctypes.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/ctree/binary.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::ctypes {
namespace {

// Parses with raw numbers, as DecodeBinary does, so that both sides compare by digits. The result
// is dereferenced unchecked, so the text must be valid JSON.
ConfigValue Tree(std::string_view text) {
  return ConfigValue::Interface(*pkg::json::Parse(text, {.numbers = pkg::json::Numbers::kRaw}));
}

TEST(ConfigValue, TypeWordsAndJsonForms) {
  // The last case depends on raw numbers: as doubles, 1.50 would lose its zero and 1e400 would be
  // out of range. Its keys come out sorted, a before b, though b is read first.
  struct Case {
    ConfigValue v;
    std::string_view type;
    std::string json;
  } cases[] = {
      {ConfigValueInt{5}, "integer", "5"},
      {ConfigValueInt{std::numeric_limits<int64_t>::min()}, "integer", "-9223372036854775808"},
      {ConfigValueStr{"a<b>&\"c\""}, "string", R"("a\u003cb\u003e\u0026\"c\"")"},
      {ConfigValueFloat{1.5}, "float", "1.5"},
      {ConfigValueFloat{2.0}, "float", "2"},
      {ConfigValueFloat{1e21}, "float", "1e+21"},
      {ConfigValueFloat{0.1}, "float", "0.1"},
      {ConfigValueBool{true}, "bool", "true"},
      {ConfigValueInterface{}, "interface{}", "null"},
      {Tree(R"({"b":[1.50,1e400],"a":null})"), "interface{}", R"({"a":null,"b":[1.50,1e400]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Type(), c.type) << c.json;
    auto text = c.v.MarshalJSON();
    ASSERT_TRUE(text.has_value()) << c.json;
    EXPECT_EQ(*text, c.json);
  }
}

TEST(ConfigValue, FloatsWithoutJsonFormFail) {
  auto r = ConfigValue(ConfigValueFloat{std::nan("")}).MarshalJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  EXPECT_FALSE(ConfigValue(ConfigValueFloat{-INFINITY}).MarshalJSON().has_value());
}

TEST(ConfigValue, InterfaceValuesShareTheirTree) {
  ConfigValue a = Tree("[1,2]");
  ConfigValue b = a;
  // Comparing addresses shows that the copy shares the tree; equality alone would also hold for
  // two separate trees.
  EXPECT_EQ(a.Get<ConfigValueInterface>()->Value.get(), b.Get<ConfigValueInterface>()->Value.get());
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.Get<ConfigValueStr>(), nullptr);
}

TEST(ConfigValue, Equality) {
  EXPECT_EQ(ConfigValue(ConfigValueInt{1}), ConfigValue(ConfigValueInt{1}));
  EXPECT_FALSE(ConfigValue(ConfigValueInt{1}) == ConfigValue(ConfigValueFloat{1}));
  EXPECT_EQ(ConfigValue(ConfigValueInterface{}), Tree("null"));
  EXPECT_FALSE(Tree("[1.0]") == Tree("[1]"));  // raw numbers compare by their digits
}

TEST(ConfigValue, BinaryRoundTrip) {
  // The number in the last tree is 2^53 + 1, which a double rounds to 9007199254740992, so the
  // trip fails if it is parsed as a double on the way.
  const ConfigValue values[] = {ConfigValueInt{-42},    ConfigValueStr{"x"},
                                ConfigValueFloat{0.25}, ConfigValueBool{true},
                                ConfigValueInterface{}, Tree(R"({"n":9007199254740993.0})")};
  pkg::ctree::BinaryWriter w;
  for (const auto& v : values) v.EncodeBinary(w);
  std::string bytes = std::move(w).Take();
  pkg::ctree::BinaryReader r(bytes);
  for (const auto& v : values) {
    auto back = ConfigValue::DecodeBinary(r);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->Type(), v.Type());
    EXPECT_EQ(*back, v);
    EXPECT_EQ(*back->MarshalJSON(), *v.MarshalJSON());
  }
  EXPECT_TRUE(r.Finish().has_value());

  // A list tag is none of the tags DecodeBinary accepts, so it lands in the default branch.
  const std::string list_header = "l\x01";
  pkg::ctree::BinaryReader bad(list_header);
  EXPECT_EQ(ConfigValue::DecodeBinary(bad).error().Text(),
            "binary: expected a configuration value");
}

}  // namespace
}  // namespace zelk::core::ctypes
