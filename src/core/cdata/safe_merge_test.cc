/*
 * Checks merging a list of nodes in which the earlier node wins, by comparing the merged text, the
 * JSON tree and the error. Nodes are read from JSON text, except for a NaN, which JSON cannot
 * express. The cases cover precedence in nested objects, absent nodes, integers a double cannot
 * hold exactly, the nesting limit, and what the result still holds after a failure.
 */
#include "core/cdata/safe_merge.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zelk::core::cdata {
namespace {

std::shared_ptr<ConfigDataNode> Read(std::string_view text) {
  auto n = ConfigDataNode::New();
  EXPECT_TRUE(n->UnmarshalJSON(text).has_value()) << text;
  return n;
}

// In the three-node case p stays 1 from the first node although the third says 9; q comes from the
// second and r from the third.
TEST(SafeMergeAndMarshal, EarlierNodeWinsAtEveryDepth) {
  struct Case {
    std::vector<std::shared_ptr<const ConfigDataNode>> nodes;
    std::string want;
  } cases[] = {
      {{Read(R"({"a":{"b":1}})"), Read(R"({"a":{"b":2,"c":3},"d":4})")},
       R"({"a":{"b":1,"c":3},"d":4})"},
      {{}, "{}"},
      {{nullptr}, "{}"},
      {{Read(R"({"a":1})"), nullptr}, R"({"a":1})"},
      {{nullptr, Read(R"({"a":1})")}, R"({"a":1})"},
      // An object only replaces or is replaced by a non-object.
      {{Read(R"({"a":{"b":1}})"), Read(R"({"a":5})")}, R"({"a":{"b":1}})"},
      {{Read(R"({"a":5})"), Read(R"({"a":{"b":1}})")}, R"({"a":5})"},
      {{Read(R"({"a":{"x":{"p":1}}})"), Read(R"({"a":{"x":{"q":2}}})"),
        Read(R"({"a":{"x":{"p":9,"r":3}}})")},
       R"({"a":{"x":{"p":1,"q":2,"r":3}}})"},
      // Numbers pass through: whole floats lose their fraction, integers keep all their digits.
      {{Read(R"({"f":2.0,"g":1.5,"h":{"n":1.0,"m":1e2}})")},
       R"({"f":2,"g":1.5,"h":{"m":100,"n":1}})"},
      {{Read(
           R"({"n":9007199254740993,"min":-9223372036854775808,"o":{"u":18446744073709551615}})")},
       R"({"min":-9223372036854775808,"n":9007199254740993,"o":{"u":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    auto r = SafeMergeAndMarshal(c.nodes);
    ASSERT_FALSE(r.error.has_value()) << c.want << ": " << r.error->Text();
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(SafeMergeAndMarshal, TreeKeepsIntegers) {
  auto r = SafeMergeAndMarshal({Read(R"({"n":9007199254740993})"), Read(R"({"m":2})")});
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.text, R"({"m":2,"n":9007199254740993})");
  ASSERT_TRUE(r.tree["n"].is_number_integer());
  EXPECT_EQ(r.tree["n"].get<int64_t>(), 9007199254740993);
  // The tree holds plain numbers only; plain nlohmann code may read it.
  EXPECT_EQ(r.tree.dump(), R"({"m":2,"n":9007199254740993})");
}

// Builds `depth` nested objects with `leaf` in the innermost: depth 3 with "x":1 gives
// {"l":{"l":{"x":1}}}.
std::string Nest(int depth, const std::string& leaf) {
  std::string s = "{" + leaf + "}";
  for (int i = 1; i < depth; i++) s = R"({"l":)" + s + "}";
  return s;
}

TEST(SafeMergeAndMarshal, SharedNestingIsLimited) {
  // The value of a is already level 1 below the tables, so a nest of 32 has its innermost object
  // at level 32, the last that is merged. With 33, LayOver would have to descend from depth 32,
  // and it fails on the key l.
  auto ok = SafeMergeAndMarshal({Read(R"({"a":)" + Nest(kMaxMergeDepth, R"("x":1)") + "}"),
                                 Read(R"({"a":)" + Nest(kMaxMergeDepth, R"("y":2)") + "}")});
  ASSERT_FALSE(ok.error.has_value()) << ok.error->Text();
  EXPECT_EQ(ok.text, R"({"a":)" + Nest(kMaxMergeDepth, R"("x":1,"y":2)") + "}");

  auto first = Read(R"({"a":)" + Nest(kMaxMergeDepth + 1, R"("x":1)") + "}");
  auto deep =
      SafeMergeAndMarshal({first, Read(R"({"a":)" + Nest(kMaxMergeDepth + 1, R"("y":2)") + "}")});
  ASSERT_TRUE(deep.error.has_value());
  EXPECT_EQ(deep.error->Text(),
            "configuration merge: objects nested deeper than 32 levels under \"l\"");
  EXPECT_TRUE(deep.text.empty());
  // LayOver writes into the later node's tree, so a merge that fails halfway leaves the first
  // node's tree as it was.
  EXPECT_EQ(deep.tree.dump(), R"({"a":)" + Nest(kMaxMergeDepth + 1, R"("x":1)") + "}");

  // Deep nesting on one side only is no sharing.
  auto one_sided = SafeMergeAndMarshal({first, Read(R"({"b":1})")});
  // The second node lacks a, so its value is copied whole and LayOver never descends into it.
  EXPECT_FALSE(one_sided.error.has_value());
}

TEST(SafeMergeAndMarshal, ErrorsStopTheMerge) {
  auto bad = ConfigDataNode::New();
  bad->AddItem("f", ctypes::ConfigValueFloat{NAN});

  auto r = SafeMergeAndMarshal({bad, Read(R"({"a":1})")});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "json: unsupported value: NaN");
  EXPECT_TRUE(r.text.empty());
  // The first node fails before anything is merged, so the tree keeps its initial empty object.
  EXPECT_TRUE(r.tree.empty());

  r = SafeMergeAndMarshal({Read(R"({"a":1})"), Read(R"({"b":2})"), bad});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.text.empty());
  EXPECT_EQ(r.tree.dump(), R"({"a":1,"b":2})");

  // A nested number beyond float64 cannot be read back as a plain number.
  r = SafeMergeAndMarshal({Read(R"({"a":1})"), Read(R"({"o":[1e400]})")});
  // Inside a list, 1e400 survives UnmarshalJSON as its literal and fails only when the merge reads
  // the text back as native numbers; as a direct item of the node it would have been dropped.
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_EQ(r.tree.dump(), R"({"a":1})");
}

}  // namespace
}  // namespace zelk::core::cdata
