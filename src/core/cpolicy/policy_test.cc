/*
 * Checks the policy store from outside: lookup by path, the JSON form in both directions and the
 * binary form. NodeWith builds the stored nodes, and Keys reduces a node to names and types so
 * that one comparison shows which rules a merge kept. Round trips are judged by comparing JSON
 * text.
 */
#include "core/cpolicy/policy.h"

#include <gtest/gtest.h>

namespace zelk::core::cpolicy {
namespace {

std::shared_ptr<ConfigPolicyNode> NodeWith(std::vector<RulePtr> rules) {
  auto n = ConfigPolicyNode::New();
  n->Add(rules);
  return n;
}

std::vector<std::string> Keys(const std::shared_ptr<ConfigPolicyNode>& n) {
  std::vector<std::string> out;
  // Gives entries such as "a:integer", in the key order of the rows.
  for (const auto& row : n->RulesAsTable()) out.push_back(row.Name + ":" + row.Type);
  return out;
}

TEST(ConfigPolicy, Get) {
  ConfigPolicy p;
  auto top = NodeWith({*IntRule::New("a", false), *IntRule::New("b", false)});
  // b is a string here and an integer in the node above, so its type tells which node won the
  // merge.
  auto below = NodeWith({*StringRule::New("b", false), *BoolRule::New("c", false)});
  ASSERT_TRUE(p.Add({"p"}, top).has_value());
  ASSERT_TRUE(p.Add({"p", "q"}, below).has_value());

  // No node is stored at r; the lookup still gathers those at p and at p, q on the way.
  auto merged = p.Get({"p", "q", "r"});
  EXPECT_NE(merged.get(), top.get());
  EXPECT_NE(merged.get(), below.get());
  EXPECT_EQ(Keys(merged), (std::vector<std::string>{"a:integer", "b:string", "c:bool"}));
  // The merge must not write into the stored node, or later lookups would see rules from below it.
  EXPECT_EQ(Keys(top), (std::vector<std::string>{"a:integer", "b:integer"}));

  auto none = p.Get({"x"});
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->HasRules());
  // Only one node lies on this path, so the stored node itself comes back and no merge is made.
  EXPECT_EQ(p.Get({"p"}).get(), top.get());

  // The first Add made p the root, so a path that starts with x is refused.
  auto r = p.Add({"x", "y"}, NodeWith({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Can't add a new root namespace");

  auto all = p.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Key, (std::vector<std::string>{"p"}));
  EXPECT_EQ(all[0].node.get(), top.get());
  EXPECT_EQ(all[1].Key, (std::vector<std::string>{"p", "q"}));
}

TEST(ConfigPolicy, JsonForms) {
  ConfigPolicy p;
  auto port = *IntRule::New("port", true);
  port->SetMinimum(1);
  ASSERT_TRUE(p.Add({"a", "b"}, NodeWith({port})).has_value());
  ASSERT_TRUE(p.Add({"a", "c"}, NodeWith({*StringRule::New("s", false, "x")})).has_value());
  auto text = p.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  // No node was added at a itself, so the root is written with "node":null and serves only to hold
  // its two children.
  EXPECT_EQ(*text, R"({"config":{"root":{"nodes":[)"
                   R"({"nodes":null,"keys":["b"],"keysbytes":"Yg==","node":{"rules":{"port":)"
                   R"({"key":"port","required":true,"minimum":1,"type":"integer"}}}},)"
                   R"({"nodes":null,"keys":["c"],"keysbytes":"Yw==","node":{"rules":{"s":)"
                   R"({"key":"s","required":false,"default":"x","type":"string"}}}}],)"
                   R"("keys":["a"],"keysbytes":"YQ==","node":null}}})");

  ConfigPolicy back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).has_value());
  EXPECT_EQ(*back.MarshalJSON(), *text);
  // The root without a policy node is not listed, which leaves two entries for three tree nodes.
  auto all = back.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Key, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[1].Key, (std::vector<std::string>{"a", "c"}));
}

TEST(ConfigPolicy, JsonReading) {
  // A hand-written form: a root a with children b and c; keysbytes is not read.
  ConfigPolicy p;
  // The last member of "nodes" is a string; it is skipped without ending the reading.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"config":{"root":{"keys":["a"],"nodes":[
      {"keys":["b"],"node":{"rules":{"x":{"type":"bool"}}}},
      {"keys":["c"],"node":{"rules":{"y":{"type":"float","maximum":2}}}},
      "not a node"]}}})")
                  .has_value());
  auto all = p.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Key, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all[1].Key, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Keys(p.Get({"a", "c", "z"})), std::vector<std::string>{"y:float"});

  // Reading replaces what was there; without a root the policy is empty.
  ASSERT_TRUE(p.UnmarshalJSON(R"({"config":{}})").has_value());
  EXPECT_TRUE(p.GetAll().empty());

  EXPECT_FALSE(p.UnmarshalJSON("{").has_value());

  auto bad = p.UnmarshalJSON(R"({"config":{"root":{"keys":["a"],"nodes":[
      {"keys":["b"],"node":{"rules":{"x":{"type":"bool"}}}},
      {"keys":["c"],"node":{"rules":{"y":{"type":"nope"}}}}]}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown type");
  // b was stored before the unknown type in c ended the reading. The rules of c failed before its
  // node could be added, so one node remains.
  EXPECT_EQ(p.GetAll().size(), 1u);

  // Under a root without keys each child starts a root of its own: the second is refused and
  // ends the reading.
  bad = p.UnmarshalJSON(R"({"config":{"root":{"keys":[],"nodes":[
      {"keys":["b"],"node":{"rules":{}}},
      {"keys":["c"],"node":{"rules":{}}}]}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Can't add a new root namespace");
  // b was taken as the root and stays. Each reading starts with a new tree, so this is not the
  // node left by the reading above.
  EXPECT_EQ(p.GetAll().size(), 1u);
}

TEST(ConfigPolicy, BinaryRoundTrip) {
  ConfigPolicy p;
  auto f = *FloatRule::New("f", false, 0.5);
  // A minimum without a maximum checks that each bound's presence is stored separately.
  f->SetMinimum(-1);
  ASSERT_TRUE(p.Add({"a"}, NodeWith({f})).has_value());
  // Unlike in the JSON test, the root and its child both hold a node here.
  ASSERT_TRUE(p.Add({"a", "b"}, NodeWith({*StringRule::New("s", true)})).has_value());
  ConfigPolicy back;
  ASSERT_TRUE(back.DecodeBinary(p.EncodeBinary()).has_value());
  EXPECT_EQ(*back.MarshalJSON(), *p.MarshalJSON());
}

}  // namespace
}  // namespace zelk::core::cpolicy
