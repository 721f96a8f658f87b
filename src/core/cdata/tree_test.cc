#include "core/cdata/tree.h"

#include <gtest/gtest.h>

namespace zelk::core::cdata {
namespace {

std::shared_ptr<ConfigDataNode> Read(std::string_view text) {
  auto n = ConfigDataNode::New();
  EXPECT_TRUE(n->UnmarshalJSON(text).has_value()) << text;
  return n;
}

std::string Json(const std::shared_ptr<ConfigDataNode>& n) {
  if (!n) return "<none>";
  return *n->MarshalJSON();
}

TEST(ConfigDataTree, GetMergesIntoANewNode) {
  ConfigDataTree t;
  auto x = Read(R"({"i":1,"j":1})");
  auto y = Read(R"({"j":2})");
  ASSERT_TRUE(t.Add({"a", "b"}, x).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "c"}, y).has_value());

  auto got = t.Get({"a", "b", "c", "d"});
  EXPECT_EQ(Json(got), R"({"i":1,"j":2})");
  EXPECT_EQ(Json(t.Get({"a", "b"})), R"({"i":1,"j":1})");
  EXPECT_EQ(t.Get({"a"}), nullptr);
  EXPECT_EQ(t.Get({"x", "b"}), nullptr);

  // The stored nodes are untouched, and the result is the caller's own.
  EXPECT_NE(t.Get({"a", "b"}).get(), x.get());
  got->AddItem("k", ctypes::ConfigValueInt{3});
  EXPECT_EQ(Json(x), R"({"i":1,"j":1})");
  EXPECT_EQ(Json(y), R"({"j":2})");
  EXPECT_EQ(Json(t.Get({"a", "b", "c"})), R"({"i":1,"j":2})");

  auto r = t.Add({"b", "c"}, Read("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Can't add a new root namespace");
  EXPECT_EQ(Json(t.Get({"a", "b", "c", "d"})), R"({"i":1,"j":2})");
}

TEST(ConfigDataTree, SiblingLookupsDoNotLeak) {
  ConfigDataTree t;
  ASSERT_TRUE(t.Add({"a", "b"}, Read(R"({"x":1})")).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "c"}, Read(R"({"c":1})")).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "e"}, Read(R"({"e":1})")).has_value());
  EXPECT_EQ(Json(t.Get({"a", "b", "c"})), R"({"c":1,"x":1})");
  EXPECT_EQ(Json(t.Get({"a", "b", "e"})), R"({"e":1,"x":1})");
  EXPECT_EQ(Json(t.Get({"a", "b"})), R"({"x":1})");
}

TEST(ConfigDataTree, NoNamespace) {
  ConfigDataTree plain;
  ASSERT_TRUE(plain.Add({}, Read(R"({"a":1})")).has_value());
  EXPECT_EQ(plain.Get({}), nullptr);
  EXPECT_EQ(plain.Get({"/"}), nullptr);

  ConfigDataTree t;
  t.SetAllowNoNamespace(true);
  ASSERT_TRUE(t.Add({}, Read(R"({"a":1})")).has_value());
  EXPECT_EQ(Json(t.Get({})), R"({"a":1})");
  EXPECT_EQ(Json(t.Get({"/"})), R"({"a":1})");
}

TEST(ConfigDataTree, BinaryRoundTrip) {
  ConfigDataTree t;
  ASSERT_TRUE(t.Add({"a"}, Read(R"({"i":1,"o":{"n":1.50}})")).has_value());
  ASSERT_TRUE(t.Add({"a", "b"}, Read(R"({"s":"x"})")).has_value());
  ConfigDataTree back;
  ASSERT_TRUE(back.DecodeBinary(t.EncodeBinary()).has_value());
  EXPECT_EQ(Json(back.Get({"a", "b"})), R"({"i":1,"o":{"n":1.50},"s":"x"})");
  EXPECT_FALSE(back.DecodeBinary("junk").has_value());
  EXPECT_EQ(Json(back.Get({"a"})), R"({"i":1,"o":{"n":1.50}})");
}

}  // namespace
}  // namespace zelk::core::cdata
