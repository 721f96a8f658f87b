/*
 * Checks the name splitter and the escape decoder by tables of cases, then drives a Builder by
 * hand through one array assignment and a duplicate key.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::plugins::bridge::toml {
namespace {

TEST(Builder, SplitTableKey) {
  struct Case {
    std::string name;
    std::vector<std::string> segments;
  };
  // Single quotes are ordinary characters to the splitter, so the dot between them still splits. A
  // backslash inside double quotes is kept undecoded.
  const std::vector<Case> cases = {
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {" a . b\t.c ", {"a", "b", "c"}},
      {"a..b", {"a", "", "b"}},
      {"\"a. b\".c", {"a. b", "c"}},
      {"\"x\"y.z", {"xy", "z"}},
      {"'a.b'", {"'a", "b'"}},
      {"\"a\\tb\"", {"a\\tb"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitTableKey(c.name), c.segments) << c.name;
}

TEST(Builder, Unquote) {
  struct Case {
    std::string quoted;
    std::string text;  // "!" for a failure
  };
  const std::vector<Case> cases = {
      {"\"\"", ""},
      {"\"plain\"", "plain"},
      {"\"\\\" \\\\ \\b \\f \\n \\r \\t\"", "\" \\ \b \f \n \r \t"},
      {"\"\\u00e9\\U0001F600\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\\uD800\"", "!"},
      {"\"\\U00110000\"", "!"},
      {"\"\\u00g0\"", "!"},
      {"\"\\u00\"", "!"},
      {"\"\\/\"", "!"},
      {"\"\\a\"", "!"},
      {"\"a\nb\"", "!"},
      {"\"a\"b\"", "!"},
      {"\"tail\\\"", "!"},
      {"noquotes", "!"},
  };
  for (const auto& c : cases) {
    auto r = Unquote(c.quoted);
    if (c.text == "!") {
      // ASSERT ends the test at once, so error() is not read from a result that succeeded, nor the
      // text from a failed one below.
      ASSERT_FALSE(r) << c.quoted;
      EXPECT_EQ(r.error().Text(), "invalid syntax");
    } else {
      ASSERT_TRUE(r) << c.quoted;
      EXPECT_EQ(*r, c.text) << c.quoted;
    }
  }
  // A multi-line body keeps its raw line breaks.
  EXPECT_EQ(*Unquote("\"a\nb\\n\"", true), "a\nb\n");
}

// The operations as the replay calls them, over a document of their own.
TEST(Builder, OperationsBuildTheTree) {
  // The final \x04 stands for the end marker; the root's source leaves it out.
  auto doc = std::make_shared<const std::u32string>(U"k = [1, 2]\x04");
  Builder b(doc);
  EXPECT_EQ(b.Root()->Source(), "k = [1, 2]");
  b.SetKey(0, 1);
  b.StartArray();
  b.SetInt64(5, 6);
  b.AddArrayVal();
  b.SetInt64(8, 9);
  b.AddArrayVal();
  // The range 4 to 10 runs from the opening bracket to just past the closing one, which gives the
  // source "[1, 2]".
  b.SetArray(4, 10);
  ASSERT_TRUE(b.AddKeyValue());
  auto kv = std::get<std::shared_ptr<ast::KeyValue>>(b.Root()->Fields.at("k"));
  EXPECT_EQ(kv->Value->Source(), "[1, 2]");
  EXPECT_EQ(static_cast<const ast::Array&>(*kv->Value).Value.size(), 2u);
  b.AddLineCount(2);
  // key_ still holds "k", so the same pair is added again. The line count is now 1 + 2 = 3, and
  // the message names both lines.
  auto again = b.AddKeyValue();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "toml: line 3: key `k' is in conflict with line 1");
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
