#include "zelk-plugin-lib/v1/plugin/metric.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zelk::plugin_lib::v1::plugin {
namespace {

TEST(NamespaceTest, TextFormChoosesTheFirstFreeSeparatorFromValuesOnly) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  };
  const std::string all_candidates = "/|%:-;_^><+=&\u32BD\u00C4\u5927\u5C0F\u1D79\u260D\u30D2";
  const Case cases[] = {
      {{}, "/"},
      {{"cpu", "total"}, "/cpu/total"},
      {{"a/b"}, "|a/b"},
      {{"a/b", "c|d"}, "%a/b%c|d"},
      {{"/|%:-;_^><+=&"}, "\u32BD/|%:-;_^><+=&"},
      {{all_candidates}, "\U0001F422" + all_candidates},
      // Invalid UTF-8 is one replacement character and takes no candidate.
      {{"\xff/"}, "|\xff/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewNamespace(c.values).String(), c.want) << c.want;
  }
  // A "/" in a description or a name does not count.
  Namespace ns = NewNamespace({"a"}).AddDynamicElement("x/y", "the / description");
  EXPECT_EQ(ns.String(), "/a/*");
}

TEST(NamespaceTest, BuildersLeaveTheReceiverUnchanged) {
  const Namespace base = NewNamespace({"a"});
  Namespace longer = base.AddStaticElements({"b", "c"}).AddDynamicElement("host", "the host name");
  EXPECT_EQ(base.size(), 1u);
  ASSERT_EQ(longer.size(), 4u);
  EXPECT_EQ(longer[3], (NamespaceElement{"*", "the host name", "host"}));
  EXPECT_EQ(longer.AddStaticElement("d")[4], (NamespaceElement{"d", "", ""}));
  EXPECT_EQ(longer.Strings(), (std::vector<std::string>{"a", "b", "c", "*"}));

  EXPECT_EQ(longer.Element(-1), NamespaceElement{});
  EXPECT_EQ(longer.Element(4), NamespaceElement{});
  EXPECT_EQ(longer.Element(0).Value, "a");

  Namespace mixed = NewNamespace({"a"})
                        .AddDynamicElement("host", "")
                        .AddStaticElement("b")
                        .AddDynamicElement("id", "");
  auto [dynamic, positions] = mixed.IsDynamic();
  EXPECT_TRUE(dynamic);
  EXPECT_EQ(positions, (std::vector<int>{1, 3}));
  auto [none, empty] = NewNamespace({"a", "b"}).IsDynamic();
  EXPECT_FALSE(none);
  EXPECT_TRUE(empty.empty());
}

TEST(DataTest, KindsTypeNamesAndTexts) {
  struct Case {
    Data data;
    Data::Kind kind;
    std::string type, text;
  };
  const Case cases[] = {
      {Data(), Data::Kind::kNone, "<nil>", "<nil>"},
      {Data("x"), Data::Kind::kString, "string", "x"},
      {Data(0.1f), Data::Kind::kFloat32, "float32", "0.1"},
      {Data(1e6), Data::Kind::kFloat64, "float64", "1e+06"},
      {Data(1.5), Data::Kind::kFloat64, "float64", "1.5"},
      {Data(-std::numeric_limits<double>::infinity()), Data::Kind::kFloat64, "float64", "-inf"},
      {Data(std::numeric_limits<double>::quiet_NaN()), Data::Kind::kFloat64, "float64", "nan"},
      {Data(std::numeric_limits<float>::infinity()), Data::Kind::kFloat32, "float32", "inf"},
      {Data(int32_t{-3}), Data::Kind::kInt32, "int32", "-3"},
      {Data(int64_t{7}), Data::Kind::kInt64, "int64", "7"},
      {Data(7LL), Data::Kind::kInt64, "int64", "7"},
      {Data::Int(9), Data::Kind::kInt, "int", "9"},
      {Data(Bytes{1, 2, 3}), Data::Kind::kBytes, "[]uint8", "[1 2 3]"},
      {Data(true), Data::Kind::kBool, "bool", "true"},
      {Data(uint32_t{4}), Data::Kind::kUint32, "uint32", "4"},
      {Data(uint64_t{18446744073709551615u}), Data::Kind::kUint64, "uint64",
       "18446744073709551615"},
      {Data(int8_t{5}), Data::Kind::kOther, "int8", "5"},
      {Data(uint16_t{6}), Data::Kind::kOther, "uint16", "6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.data.kind(), c.kind) << c.type;
    EXPECT_EQ(c.data.TypeName(), c.type);
    EXPECT_EQ(c.data.Text(), c.text) << c.type;
  }
  EXPECT_EQ(Data(int64_t{5}), Data(int64_t{5}));
  EXPECT_FALSE(Data(int64_t{5}) == Data::Int(5));
  EXPECT_EQ(Data(int8_t{5}), Data(int8_t{5}));
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
