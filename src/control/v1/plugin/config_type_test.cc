/*
 * Checks that the wrapper and its node stay one object under edits, and that a read replaces the
 * node only on success. The failure cases compare Node() before and after, since equal tables
 * alone would not prove that the old node was kept.
 */
#include "control/v1/plugin/config_type.h"

#include <gtest/gtest.h>

#include "pkg/ctree/binary.h"

namespace zelk::control::v1::plugin {
namespace {

using core::ctypes::ConfigValue;
using core::ctypes::ConfigValueFloat;
using core::ctypes::ConfigValueInt;
using core::ctypes::ConfigValueStr;

TEST(ConfigTypeTest, JsonReadKeepsWholeNumbersIntegersAndAFailureKeepsTheOldNode) {
  ConfigType config;
  ASSERT_TRUE(config.UnmarshalJSON(R"({"port":8080,"ratio":0.5,"big":3.0,"host":"h"})"));
  auto table = config.Table();
  EXPECT_EQ(table.at("port"), ConfigValue(ConfigValueInt{8080}));
  EXPECT_EQ(table.at("ratio"), ConfigValue(ConfigValueFloat{0.5}));
  // 3.0 is not written as an integer literal, so it stays a float.
  EXPECT_EQ(table.at("big"), ConfigValue(ConfigValueFloat{3.0}));
  EXPECT_EQ(table.at("host"), ConfigValue(ConfigValueStr{"h"}));

  const auto held = config.Node();
  // The text ends where a value should start, so the reader fails after it has already accepted a
  // key.
  auto bad = config.UnmarshalJSON(R"({"port":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unexpected EOF");
  EXPECT_EQ(config.Node(), held);
  EXPECT_EQ(config.Table().size(), 4u);
  // Keys come out sorted, and the float 3.0 is written as 3; reading this text again would
  // therefore make "big" an integer.
  EXPECT_EQ(*config.MarshalJSON(), R"({"big":3,"host":"h","port":8080,"ratio":0.5})");
}

TEST(ConfigTypeTest, ForwardsToTheHeldNode) {
  auto node = core::cdata::ConfigDataNode::New();
  ConfigType config(node);
  config.AddItem("a", ConfigValueInt{1});
  // Defaults fill only missing keys: "a" stays 1 and "b" is added.
  config.ApplyDefaults({{"a", ConfigValueInt{9}}, {"b", ConfigValueStr{"x"}}});
  EXPECT_EQ(node->TableCopy().size(), 2u);
  EXPECT_EQ(node->TableCopy().at("a"), ConfigValue(ConfigValueInt{1}));
  config.DeleteItem("b");

  auto other =
      core::cdata::ConfigDataNode::New({{"a", ConfigValueInt{2}}, {"c", ConfigValueInt{3}}});
  // The held "a" = 1 wins over 2 and "c" comes from `other`, giving two items; the held node keeps
  // its single one.
  auto reversed = config.ReverseMerge(*other);
  EXPECT_EQ(reversed->TableCopy().at("a"), ConfigValue(ConfigValueInt{1}));
  EXPECT_EQ(reversed->TableCopy().size(), 2u);
  EXPECT_EQ(node->TableCopy().size(), 1u);
  // Merge has the opposite precedence and changes the held node: "a" becomes 2.
  config.Merge(*other);
  EXPECT_EQ(node->TableCopy().at("a"), ConfigValue(ConfigValueInt{2}));
  EXPECT_EQ(ConfigType(nullptr).Table().size(), 0u);
}

TEST(ConfigTypeTest, BinaryFormRoundTripsAndABadInputKeepsTheOldNode) {
  ConfigType config;
  config.AddItem("port", ConfigValueInt{-5});
  config.AddItem("name", ConfigValueStr{"n"});
  const std::string data = config.EncodeBinary();
  EXPECT_EQ(data[0], 'y');  // one bytes value of the codec

  ConfigType read;
  ASSERT_TRUE(read.DecodeBinary(data));
  EXPECT_EQ(read.Table(), config.Table());

  const auto held = read.Node();
  // One byte short and then one byte too many: both must fail and leave the node in place.
  EXPECT_FALSE(read.DecodeBinary(std::string_view(data).substr(0, data.size() - 1)));
  EXPECT_FALSE(read.DecodeBinary(data + "x"));
  EXPECT_EQ(read.Node(), held);
  EXPECT_EQ(read.Table(), config.Table());
}

}  // namespace
}  // namespace zelk::control::v1::plugin
