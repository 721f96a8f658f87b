/*
 * Checks path lookup and conversion on one sample document, then on top-level arrays and on texts
 * that do not parse. The first test runs a table of paths through Exists, kind, String and Int
 * together, so a path that finds nothing must look empty through all four.
 */
#include "zelk-nvutils/jmapper/json_path.h"

#include <gtest/gtest.h>

namespace zelk::nvutils::jmapper {
namespace {

using Kind = PathResult::Kind;

// The third list element has no "m" and "obj" has a member named "1", which lets the table tell a
// missing member from an index out of range, and an index from a name.
constexpr char kDoc[] = R"({"name":"rabbit@a","port":15672,"rate":1.5,"on":true,"off":false,
  "none":null,"list":[{"m":1},{"m":2},{}],"empty":[],"obj":{"1":"one","deep":{"x":"y"}}})";

// The integer column is 0 for anything but a number, so "true" gives 0 as well; 1.5 gives 1.
TEST(JSONDocument, FindsByDottedKeysIndexesAndCounts) {
  struct Case {
    const char* path;
    bool exists;
    Kind kind;
    const char* text;
    int64_t integer;
  };
  const Case cases[] = {
      {"name", true, Kind::kString, "rabbit@a", 0},
      {"port", true, Kind::kNumber, "15672", 15672},
      {"rate", true, Kind::kNumber, "1.5", 1},
      {"on", true, Kind::kTrue, "true", 0},
      {"off", true, Kind::kFalse, "false", 0},
      // A null is found; its text is empty.
      {"none", true, Kind::kNull, "", 0},
      {"list.1.m", true, Kind::kNumber, "2", 2},
      {"list.2.m", false, Kind::kNull, "", 0},
      {"list.3", false, Kind::kNull, "", 0},
      {"list.#", true, Kind::kNumber, "3", 3},
      {"empty.#", true, Kind::kNumber, "0", 0},
      // "#" counts arrays only, and only as the last key.
      {"obj.#", false, Kind::kNull, "", 0},
      {"list.#.m", false, Kind::kNull, "", 0},
      // A decimal key is a member name on an object.
      {"obj.1", true, Kind::kString, "one", 0},
      {"obj.deep", true, Kind::kJSON, R"({"x":"y"})", 0},
      {"obj.deep.x.y", false, Kind::kNull, "", 0},
      {"list.-1", false, Kind::kNull, "", 0},
      {"missing", false, Kind::kNull, "", 0},
      {"", false, Kind::kNull, "", 0},
  };
  // Declared outside the loop because each result points into it.
  const JSONDocument doc = JSONDocument::Parse(kDoc);
  for (const Case& c : cases) {
    const PathResult r = doc.Get(c.path);
    EXPECT_EQ(r.Exists(), c.exists) << c.path;
    EXPECT_EQ(r.kind(), c.kind) << c.path;
    EXPECT_EQ(r.String(), c.text) << c.path;
    EXPECT_EQ(r.Int(), c.integer) << c.path;
  }
  EXPECT_TRUE(doc.Get("list").IsArray());
  EXPECT_FALSE(doc.Get("obj").IsArray());
  // The path ends at the count, a number, although the value counted is an array.
  EXPECT_FALSE(doc.Get("list.#").IsArray());
}

// The integer port comes back as a float. A null and a missing path both give nil, so only Exists
// tells them apart.
TEST(JSONDocument, ValuesTakeTheirNaturalKinds) {
  const JSONDocument doc = JSONDocument::Parse(kDoc);
  EXPECT_EQ(doc.Get("port").Value().kind(), pkg::value::Value::Kind::kFloat);
  EXPECT_EQ(doc.Get("port").Value().AsFloat(), 15672.0);
  EXPECT_EQ(doc.Get("name").Value().AsString(), "rabbit@a");
  EXPECT_TRUE(doc.Get("on").Value().AsBool());
  EXPECT_TRUE(doc.Get("none").Value().IsNil());
  EXPECT_TRUE(doc.Get("missing").Value().IsNil());
  EXPECT_EQ(doc.Get("list").Value().kind(), pkg::value::Value::Kind::kList);
  EXPECT_EQ(doc.Get("obj").Value().kind(), pkg::value::Value::Kind::kMap);
}

TEST(JSONDocument, TopLevelArraysAndTextsThatAreNotJSON) {
  const JSONDocument array = JSONDocument::Parse(R"([{"messages":5}])");
  EXPECT_EQ(array.Get("#").Int(), 1);
  EXPECT_EQ(array.Get("0.messages").Int(), 5);
  // Both paths would find something in a non-empty array, so "[1," also shows that no partly read
  // array is kept.
  for (const char* bad : {"", "{", "not json", "[1,"}) {
    const JSONDocument doc = JSONDocument::Parse(bad);
    EXPECT_FALSE(doc.Get("#").Exists()) << bad;
    EXPECT_FALSE(doc.Get("0").Exists()) << bad;
  }
  // The temporary document lives until the end of the full expression, so the result is still
  // valid when asked.
  EXPECT_FALSE(JSONDocument().Get("a").Exists());
}

}  // namespace
}  // namespace zelk::nvutils::jmapper
