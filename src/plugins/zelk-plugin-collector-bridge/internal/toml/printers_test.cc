#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

namespace zelk::plugins::bridge::toml {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Blue(std::string_view rule, std::string_view quoted) {
  return "\33[34m" + std::string(rule) + "\33[m " + std::string(quoted);
}

// A document that exercises every kind of walk step: tables, arrays, inline tables, strings of
// all four kinds, comments and blank lines.
constexpr std::string_view kDocument =
    "# head\n"
    "title = \"x\\ty\"\n"
    "\n"
    "[server] # s\n"
    "  hosts = [\"a\", 'b',\n  \"c\"]\n"
    "  ports = [[1, 2], [3]]\n"
    "  t = {k = 1, m = {n = true}}\n"
    "[[item]]\n"
    "ml = \"\"\"\nline \\\n  joined\"\"\"\n"
    "ll = '''\nraw'''\n"
    "when = 1979-05-27T07:32:00Z\n";

TEST(Printers, ZeroToken) { EXPECT_EQ(token32{}.String(), "\33[34mUnknown\33[m 0 0 0"); }

TEST(Printers, SyntaxTreeOfOnePair) {
  tomlParser p("a = 1");
  ASSERT_FALSE(p.Parse());
  std::ostringstream out;
  p.PrintSyntaxTree(out);
  std::vector<std::string> lines = Lines(out.str());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], Blue("TOML", "\"a = 1\""));
  EXPECT_EQ(lines[1], " " + Blue("Expression", "\"a = 1\""));
  EXPECT_EQ(lines[2], "  " + Blue("ws", "\"\""));
  EXPECT_EQ(lines[3], "  " + Blue("keyval", "\"a = 1\""));
  EXPECT_EQ(lines[4], "   " + Blue("key", "\"a\""));
  EXPECT_EQ(lines[5], "    " + Blue("bareKey", "\"a\""));
  // The text between tokens shows as a piece of its own.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   " + Blue("_In_", "\"=\"")), lines.end());
}

TEST(Printers, HighlightNeverPrintsANegativePosition) {
  for (std::string_view text : {kDocument, std::string_view("a = 1"), std::string_view("")}) {
    tomlParser p(text);
    ASSERT_FALSE(p.Parse()) << text;
    std::ostringstream out;
    p.Highlighter(out);
    std::vector<std::string> lines = Lines(out.str());
    if (!text.empty()) {
      ASSERT_FALSE(lines.empty());
    }
    // Every character of the text is listed, and no position below 0.
    std::vector<bool> listed(text.size(), false);
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      std::string_view rest = line;
      const bool skipped = rest.starts_with("skip ");
      if (skipped || rest.starts_with("dupe ")) rest.remove_prefix(5);
      ASSERT_TRUE(rest[0] >= '0' && rest[0] <= '9') << line;
      const auto pos = static_cast<size_t>(std::stoll(std::string(rest)));
      if (pos < listed.size() && (skipped || line.find(" \33[34m") != std::string::npos)) {
        listed[pos] = true;
      }
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), false), 0) << text;
  }
}

TEST(Printers, TokensAndAst) {
  tomlParser p("a = 1\n[t]\nb = [2]\n");
  ASSERT_FALSE(p.Parse());
  std::ostringstream tokens;
  p.tokens().Print(tokens);
  std::vector<std::string> lines = Lines(tokens.str());
  EXPECT_EQ(static_cast<int64_t>(lines.size()), p.tokens().Length());
  EXPECT_EQ(lines.back(), "\33[34mTOML\33[m 0 18 0");

  std::unique_ptr<node32> root = p.tokens().AST();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->token.rule, ruleTOML);
  EXPECT_FALSE(root->next);
  ASSERT_TRUE(root->up);
  EXPECT_EQ(root->up->token.rule, ruleExpression);
  std::ostringstream out;
  root->Print(out, p.buffer());
  std::vector<std::string> tree = Lines(out.str());
  ASSERT_GE(tree.size(), 3u);
  EXPECT_EQ(tree[0], Blue("TOML", "\"a = 1\\n[t]\\nb = [2]\\n\""));
  EXPECT_EQ(tree[1], " " + Blue("Expression", "\"a = 1\""));
  EXPECT_NE(std::find(tree.begin(), tree.end(), "    " + Blue("bareKey", "\"a\"")), tree.end());
}

// After a failed parse the list still holds what abandoned attempts left; the walks over it end
// and stay within it. Every text here is the document with one character cut out.
TEST(Printers, WalksOfFailedParsesEnd) {
  int failed = 0;
  for (size_t cut = 0; cut < kDocument.size(); cut++) {
    std::string text(kDocument.substr(0, cut));
    text += kDocument.substr(cut + 1);
    tomlParser p(text);
    if (!p.Parse()) continue;
    failed++;
    std::ostringstream sink;
    p.PrintSyntaxTree(sink);
    p.Highlighter(sink);
    std::unique_ptr<node32> root = p.tokens().AST();
    ASSERT_TRUE(root);
    root->Print(sink, p.buffer());
  }
  EXPECT_GT(failed, 10);
}

// The walks and printers run on the calling thread over long and deep lists without recursing
// per token or per sibling.
TEST(Printers, LongAndDeepDocuments) {
  std::string pairs;
  for (int i = 0; i < 10000; i++) pairs += "k" + std::to_string(i) + " = \"v\"\n";
  const std::string deep = "a = " + std::string(tomlParser::kMaxNesting, '[') +
                           std::string(tomlParser::kMaxNesting, ']') + "\n";
  for (const std::string& text : {pairs, deep}) {
    tomlParser p(text);
    ASSERT_FALSE(p.Parse());
    std::ostringstream sink;
    p.PrintSyntaxTree(sink);
    // The listing names every level above each position, so that of the deep document grows with
    // the square of its depth; the long one stands for it here.
    if (&text == &pairs) p.Highlighter(sink);
    p.tokens().Print(sink);
    std::unique_ptr<node32> root = p.tokens().AST();
    ASSERT_TRUE(root);
    root->Print(sink, p.buffer());
    EXPECT_EQ(root->token.rule, ruleTOML);
  }
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
