/*
 * Exercises the tree with a small value type, a table of named integers whose merge returns a new
 * table. Because that merge leaves both sides alone, the cases can check that lookups change
 * nothing stored. They cover lookup and merging, refused and repeated additions, walk order, the
 * JSON, printed and binary forms, and copying.
 */
#include "pkg/ctree/tree.h"

#include <map>

#include <gtest/gtest.h>

#include "pkg/json/writer.h"

namespace zelk::pkg::ctree {
namespace {

// A tree value holding a small table; Merge gives a new value in which `other` wins.
class Items : public Node {
 public:
  // Inside the initializer's parentheses `items` is the parameter, which hides the member of the
  // same name.
  explicit Items(std::map<std::string, int> items) : items(std::move(items)) {}
  std::shared_ptr<Node> Merge(const std::shared_ptr<Node>& other) override {
    auto out = std::make_shared<Items>(items);
    // The cast is unchecked, so a tree in these tests must hold Items only.
    for (const auto& [k, v] : static_cast<const Items&>(*other).items) out->items[k] = v;
    return out;
  }
  // The map is sorted by key, so the output doesn't depend on insertion order.
  void WriteJson(json::Writer& w) const override { w.Put(items); }
  void EncodeBinary(BinaryWriter& w) const override {
    w.Map(items.size());
    for (const auto& [k, v] : items) {
      w.String(k);
      w.Int(v);
    }
  }
  // Mirrors EncodeBinary: a map header, then a text and an integer per entry. Any failed read is
  // passed up, which the truncation test depends on.
  static Result<std::shared_ptr<Node>> Decode(BinaryReader& r) {
    auto n = r.Map();
    if (!n) return Unexpected(n.error());
    std::map<std::string, int> items;
    for (size_t i = 0; i < *n; i++) {
      auto k = r.String();
      if (!k) return Unexpected(k.error());
      auto v = r.Int();
      if (!v) return Unexpected(v.error());
      items[*k] = static_cast<int>(*v);
    }
    return std::make_shared<Items>(std::move(items));
  }
  std::map<std::string, int> items;
};

std::shared_ptr<Items> Make(std::map<std::string, int> items) {
  return std::make_shared<Items>(std::move(items));
}

// A null value becomes a marker entry, so a failed lookup shows up as a readable mismatch instead
// of a null dereference.
std::map<std::string, int> ItemsOf(const std::shared_ptr<Node>& n) {
  if (!n) return {{"<none>", 0}};
  return static_cast<const Items&>(*n).items;
}

TEST(ConfigTree, GetMergesFromTheRootDown) {
  ConfigTree t;
  auto x = Make({{"i", 1}, {"j", 1}});
  auto y = Make({{"j", 2}});
  ASSERT_TRUE(t.Add({"a", "b"}, x).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "c"}, y).has_value());

  // The unknown last element "d" is ignored. On the way lie x {i:1, j:1} and y {j:2}; y is deeper,
  // so j becomes 2 and i stays 1.
  EXPECT_EQ(ItemsOf(t.Get({"a", "b", "c", "d"})), (std::map<std::string, int>{{"i", 1}, {"j", 2}}));
  EXPECT_EQ(ItemsOf(t.Get({"a", "b", "c"})), (std::map<std::string, int>{{"i", 1}, {"j", 2}}));
  // The node "a" exists only as a step towards "b" and holds no value.
  EXPECT_EQ(t.Get({"a"}), nullptr);
  EXPECT_EQ(t.Get({"a", "b"}), x);  // a single value is the stored value itself
  EXPECT_EQ(t.Get({"x", "b"}), nullptr);
  EXPECT_EQ(t.Get({}), nullptr);
  // The lookups changed nothing stored.
  EXPECT_EQ(x->items, (std::map<std::string, int>{{"i", 1}, {"j", 1}}));
  EXPECT_EQ(y->items, (std::map<std::string, int>{{"j", 2}}));
}

TEST(ConfigTree, SecondRootIsRefusedAndTheTreeIsUnchanged) {
  ConfigTree t;
  ASSERT_TRUE(t.Add({"a", "b"}, Make({{"i", 1}})).has_value());
  auto r = t.Add({"b", "c"}, Make({{"k", 1}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Can't add a new root namespace");
  EXPECT_EQ(ItemsOf(t.Get({"a", "b"})), (std::map<std::string, int>{{"i", 1}}));
  EXPECT_EQ(t.Get({"b", "c"}), nullptr);
  // The refused addition left no node with a value behind.
  EXPECT_EQ(t.GetAll().size(), 1u);
}

TEST(ConfigTree, EmptyPathAndReplacement) {
  ConfigTree t;
  ASSERT_TRUE(t.Add({}, Make({{"i", 1}})).has_value());
  // An empty path succeeds but doesn't create a root.
  EXPECT_TRUE(t.empty());
  ASSERT_TRUE(t.Add({"a"}, Make({{"i", 1}})).has_value());
  ASSERT_TRUE(t.Add({"a"}, Make({{"i", 2}})).has_value());
  EXPECT_EQ(ItemsOf(t.Get({"a"})), (std::map<std::string, int>{{"i", 2}}));
  EXPECT_EQ(t.GetAll().size(), 1u);
}

TEST(ConfigTree, GetAllIsDepthFirstWithOwnPaths) {
  ConfigTree t;
  // Listed in the order GetAll must return them, so the index serves for both the additions and
  // the check.
  const std::vector<std::vector<std::string>> paths = {
      {"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "b", "c", "e"}};
  // The deepest first: parents come before children whatever the order of the additions
  // (children keep the order they were created in).
  ASSERT_TRUE(t.Add(paths[3], Make({{"n", 4}})).has_value());
  ASSERT_TRUE(t.Add(paths[4], Make({{"n", 4}})).has_value());
  // Fills in the values of the nodes that the first addition created empty, going from "c" up to
  // "a". Each value holds its path's length.
  for (int i = 2; i >= 0; i--) {
    ASSERT_TRUE(t.Add(paths[i], Make({{"n", static_cast<int>(paths[i].size())}})).has_value());
  }
  auto all = t.GetAll();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].Key, paths[i]);
    EXPECT_EQ(ItemsOf(all[i].node).at("n"), static_cast<int>(paths[i].size()));
  }
}

TEST(ConfigTree, SiblingLookupsDoNotSeeEachOther) {
  ConfigTree t;
  auto common = Make({{"x", 1}});
  ASSERT_TRUE(t.Add({"a", "b"}, common).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "c"}, Make({{"c", 1}})).has_value());
  ASSERT_TRUE(t.Add({"a", "b", "e"}, Make({{"e", 1}})).has_value());
  // The value at "a", "b" is merged into both lookups, but "e" must not show up under "c", nor "c"
  // under "e".
  EXPECT_EQ(ItemsOf(t.Get({"a", "b", "c"})), (std::map<std::string, int>{{"c", 1}, {"x", 1}}));
  EXPECT_EQ(ItemsOf(t.Get({"a", "b", "e"})), (std::map<std::string, int>{{"e", 1}, {"x", 1}}));
  EXPECT_EQ(common->items, (std::map<std::string, int>{{"x", 1}}));
}

TEST(ConfigTree, ElementsAreComparedWhole) {
  // "ab" is one element; the path a, b must not reach it, nor a path with "a" reach "ab".
  ConfigTree t;
  // The element under test sits below the root, so it is the child comparison that decides, not
  // the root's.
  ASSERT_TRUE(t.Add({"r", "ab"}, Make({{"ab", 1}})).has_value());
  EXPECT_EQ(t.Get({"r", "a", "b"}), nullptr);
  EXPECT_EQ(t.Get({"r", "a"}), nullptr);
  EXPECT_NE(t.Get({"r", "ab"}), nullptr);
}

TEST(ConfigTree, JsonForm) {
  ConfigTree t;
  EXPECT_EQ(*t.MarshalJSON(), R"({"root":null})");
  ASSERT_TRUE(t.Add({"a", "bc"}, Make({{"i", 1}})).has_value());
  // "YmM=" is "bc" and "YQ==" is "a" in base64. The root was only passed through, hence its null
  // value.
  EXPECT_EQ(*t.MarshalJSON(),
            R"({"root":{"nodes":[{"nodes":null,"keys":["bc"],"keysbytes":"YmM=","node":{"i":1}}],)"
            R"("keys":["a"],"keysbytes":"YQ==","node":null}})");
}

TEST(ConfigTree, Print) {
  ConfigTree t;
  ASSERT_TRUE(t.Add({"a", "b"}, Make({})).has_value());
  ASSERT_TRUE(t.Add({"a", "c"}, Make({})).has_value());
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  t.Print(f);
  // A stream must be repositioned between writing and reading; this also goes back to the start.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  // The root's parent text is empty, so its line begins with "/". Both children repeat the root's
  // line and hold a value, even though their tables are empty.
  EXPECT_EQ(out, "/[a](false)\n/[a](false)/[b](true)\n/[a](false)/[c](true)\n");
}

TEST(ConfigTree, BinaryRoundTrip) {
  ConfigTree t;
  ASSERT_TRUE(t.Add({"a"}, Make({{"i", 1}})).has_value());
  // "b" gets no value, so the nil marker is covered too, and -3 covers a negative integer.
  ASSERT_TRUE(t.Add({"a", "b", "c"}, Make({{"i", 2}, {"j", -3}})).has_value());
  std::string bytes = t.EncodeBinary();

  ConfigTree back;
  ASSERT_TRUE(back.DecodeBinary(bytes, &Items::Decode).has_value());
  // The JSON text stands in for a comparison of the trees, which have no equality operator.
  EXPECT_EQ(*back.MarshalJSON(), *t.MarshalJSON());
  EXPECT_EQ(ItemsOf(back.Get({"a", "b", "c"})), (std::map<std::string, int>{{"i", 2}, {"j", -3}}));

  // Every truncation fails cleanly and leaves the tree as it was.
  for (size_t n = 0; n < bytes.size(); n++) {
    // A fresh tree for each length, so an earlier round can't hide a change made by this one.
    ConfigTree cut;
    ASSERT_TRUE(cut.Add({"z"}, Make({})).has_value());
    EXPECT_FALSE(cut.DecodeBinary(std::string_view(bytes).substr(0, n), &Items::Decode))
        << "prefix " << n;
    EXPECT_NE(cut.Get({"z"}), nullptr);
  }
  // The tree itself decodes here; the one byte left over makes it fail.
  EXPECT_FALSE(back.DecodeBinary(bytes + "x", &Items::Decode).has_value());
}

TEST(ConfigTree, EmptyTreeRoundTripsAndStaysUsable) {
  ConfigTree empty;
  ConfigTree back;
  ASSERT_TRUE(back.DecodeBinary(empty.EncodeBinary(), &Items::Decode).has_value());
  // The decoded root has no keys, so no path reaches it.
  EXPECT_EQ(back.Get({"a"}), nullptr);
  // A decoded empty root names no namespace yet: the first addition sets it.
  ASSERT_TRUE(back.Add({"a", "b"}, Make({{"i", 1}})).has_value());
  EXPECT_EQ(ItemsOf(back.Get({"a", "b"})), (std::map<std::string, int>{{"i", 1}}));
}

TEST(ConfigTree, CopiesAreIndependent) {
  ConfigTree t;
  ASSERT_TRUE(t.Add({"a"}, Make({{"i", 1}})).has_value());
  // Copies the nodes, while the values stay shared through their pointers. Adding to the copy
  // therefore doesn't reach the first tree, but changing a stored value in place would show in
  // both.
  ConfigTree copy = t;
  ASSERT_TRUE(copy.Add({"a", "b"}, Make({{"i", 2}})).has_value());
  EXPECT_EQ(t.GetAll().size(), 1u);
  EXPECT_EQ(copy.GetAll().size(), 2u);
}

}  // namespace
}  // namespace zelk::pkg::ctree
