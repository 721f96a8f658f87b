#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zelk::plugins::bridge::toml {
namespace {

std::string Tokens(const tomlParser& p) {
  std::ostringstream out;
  p.tokens().Print(out);
  return out.str();
}

// Every token of `a = 1`: rule, span and the depth it was recorded at, each after the tokens
// recorded inside it; the abandoned first alternative of Expression left nothing.
TEST(Parser, RecordsOneTokenPerMatchCaptureAndAction) {
  tomlParser p("a = 1\n");
  ASSERT_FALSE(p.Parse());
  std::string expected;
  for (const char* t :
       {"ws 0 0 2",      "PegText 0 1 5",    "Action5 1 1 5", "bareKey 0 1 4", "key 0 1 3",
        "ws 1 2 3",      "ws 3 4 3",         "digit 4 5 7",   "int 4 5 6",     "integer 4 5 5",
        "PegText 4 5 4", "Action9 5 5 4",    "val 4 5 3",     "Action4 5 5 3", "keyval 0 5 2",
        "ws 5 5 2",      "Expression 0 5 1", "PegText 5 6 2", "Action2 6 6 2", "newline 5 6 1",
        "ws 6 6 2",      "Expression 6 6 1", "Action0 6 6 1", "TOML 0 6 0"}) {
    std::string s = t;
    expected += "\33[34m" + s.substr(0, s.find(' ')) + "\33[m" + s.substr(s.find(' ')) + "\n";
  }
  EXPECT_EQ(Tokens(p), expected);
  EXPECT_EQ(p.tokens().Length(), 24);
}

TEST(Parser, EmptyTextReplaysNothing) {
  tomlParser p("");
  ASSERT_FALSE(p.Parse());
  ASSERT_TRUE(p.Execute());
  EXPECT_TRUE(p.Root()->Fields.empty());
  EXPECT_EQ(p.builder().Line(), 1);
  for (int64_t i = 0; i < p.tokens().Length(); i++) {
    EXPECT_LT(p.tokens().At(i).rule, ruleAction1) << i;
  }
}

TEST(Parser, ReplayCountsEveryCarriageReturnAndLineFeed) {
  tomlParser p("a = 1\r\nb = 2");
  ASSERT_FALSE(p.Parse());
  ASSERT_TRUE(p.Execute());
  auto it = p.Root()->Fields.find("b");
  ASSERT_NE(it, p.Root()->Fields.end());
  EXPECT_EQ(std::get<std::shared_ptr<ast::KeyValue>>(it->second)->Line, 3);
}

TEST(Parser, ReplayEndsAtTheFirstFailure) {
  tomlParser p("a = 1\na = 2\nb = \"\\/\"\n");
  ASSERT_FALSE(p.Parse());
  auto r = p.Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "toml: line 2: key `a' is in conflict with line 1");
  EXPECT_EQ(p.builder().Line(), 2);
}

TEST(Parser, TokenListGrowsByDoubling) {
  tokenList list;
  EXPECT_EQ(list.Length(), 32767);
  EXPECT_EQ(list.Width(), 16);
  list.Add(ruleTOML, 1, 2, 3, 32766);
  EXPECT_EQ(list.Length(), 32767);
  list.Add(ruledigit, 4, 5, 6, 32767);
  EXPECT_EQ(list.Length(), 65534);
  EXPECT_EQ(list.Width(), 32);
  list.Add(rulekey, 7, 8, 9, 65534);
  EXPECT_EQ(list.Length(), 131068);
  // Nothing recorded is lost, and the slots never written read as zero tokens.
  EXPECT_EQ(list.At(32766).String(), "\33[34mTOML\33[m 1 2 3");
  EXPECT_EQ(list.At(32767).String(), "\33[34mdigit\33[m 4 5 6");
  EXPECT_EQ(list.At(65534).String(), "\33[34mkey\33[m 7 8 9");
  EXPECT_EQ(list.At(100).rule, ruleUnknown);
  list.trim(32767);
  EXPECT_EQ(list.Length(), 32767);
  EXPECT_EQ(list.At(32767).rule, ruleUnknown);
}

TEST(Parser, OrderGroupsByDepthAndErrorTakesTheLastOfEach) {
  tomlParser p("a = 1\n");
  ASSERT_FALSE(p.Parse());
  const auto& ordered = p.tokens().Order();
  ASSERT_EQ(ordered.size(), 9u);  // depths 0 to 7 and one empty level
  size_t total = 0;
  for (const auto& group : ordered) {
    ASSERT_FALSE(group.empty());
    EXPECT_EQ(group.back().rule, ruleUnknown);
    total += group.size() - 1;
  }
  EXPECT_EQ(total, 24u);
  EXPECT_EQ(ordered[0][0].rule, ruleTOML);
  EXPECT_EQ(ordered[0][0].next, 23);  // its index in the list
  EXPECT_EQ(&ordered, &p.tokens().Order());
  std::vector<token32> errors = p.tokens().Error();
  ASSERT_EQ(errors.size(), 9u);
  EXPECT_EQ(errors.front().rule, ruleUnknown);
  EXPECT_EQ(errors[1].rule, ruledigit);
  EXPECT_EQ(errors.back().rule, ruleTOML);
}

TEST(Parser, StartRules) {
  tomlParser keyval("a = 1");
  EXPECT_FALSE(keyval.Parse(rulekeyval));
  EXPECT_EQ(keyval.tokens().At(keyval.tokens().Length() - 1).rule, rulekeyval);
  // A rule without a function of its own, or no rule at all, cannot start a parse.
  EXPECT_TRUE(tomlParser("a").Parse(rulebareKey));
  EXPECT_TRUE(tomlParser("a").Parse(200));
  EXPECT_TRUE(tomlParser("a").Parse(-1));
  // Reset keeps the tokens and lets the same text be parsed again.
  tomlParser p("a = 1\n");
  ASSERT_FALSE(p.Parse());
  const std::string first = Tokens(p);
  p.Reset();
  ASSERT_FALSE(p.Parse());
  EXPECT_EQ(Tokens(p), first);
}

TEST(Parser, TranslatePositions) {
  std::vector<int64_t> positions = {9, 3, 0, 1, 1, 2, 4, -1};
  textPositionMap map = translatePositions(U"\xe9\nab\r\n", positions);
  EXPECT_EQ(positions, (std::vector<int64_t>{-1, 0, 1, 1, 2, 3, 4, 9}));
  // "line:symbol", or "none" for a position without an entry.
  auto at = [&](int64_t pos) {
    auto it = map.find(pos);
    return it == map.end() ? std::string("none")
                           : fmt::format("{}:{}", it->second.line, it->second.symbol);
  };
  EXPECT_EQ(at(0), "1:1");  // the first character of a line
  EXPECT_EQ(at(1), "2:0");  // a LF is symbol 0 of the next line
  EXPECT_EQ(at(2), "2:1");
  EXPECT_EQ(at(4), "2:3");  // a CR is an ordinary character
  EXPECT_EQ(at(9), "none");
  EXPECT_EQ(at(-1), "none");
  EXPECT_EQ(map.size(), 5u);
}

std::string Description(std::string_view text) {
  tomlParser p(text);
  auto err = p.Parse();
  return err ? err->Error() : "<parsed>";
}

TEST(Parser, ErrorDescription) {
  const std::string zero =
      "\nparse error near \33[34mUnknown\33[m (line 1 symbol 1 - line 1 symbol 1):\n\n";
  for (std::string text : {"x = [1 2]", "a = 0x1F", "= 1", "k = \"\xc3\xa9\xc3\xa9\xc3\xa9\" x"}) {
    EXPECT_EQ(Description(text).substr(0, zero.size()), zero) << text;
  }
  // Symbols count characters, and excerpts hold the characters of a token's span.
  const std::string after_utf8 = Description("k = \"\xc3\xa9\xc3\xa9\xc3\xa9\" x");
  EXPECT_NE(after_utf8.find("parse error near \33[34mbasicString\33[m (line 1 symbol 5 - line 1 "
                            "symbol 10):\n\"\xc3\xa9\xc3\xa9\xc3\xa9\"\n"),
            std::string::npos)
      << after_utf8;
  // A position at the end of the text has no line.
  EXPECT_NE(Description("a = ").find("(line 1 symbol 4 - line 0 symbol 0)"), std::string::npos);
  // A text that begins with a LF puts the zero token on symbol 0 of line 2.
  const std::string lf_first =
      "\nparse error near \33[34mUnknown\33[m (line 2 symbol 0 - line 2 symbol 0):\n\n";
  EXPECT_EQ(Description("\n= 1").substr(0, lf_first.size()), lf_first);
}

TEST(Parser, LineIsTheFurthestLineReached) {
  tomlParser p("a = 1\n\nb = [\n1,\n2 3]\n");
  auto err = p.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Line(), 5);
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
