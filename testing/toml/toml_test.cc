// zelk-test-toml run as a process over files of a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace {

using zelk::testing::process::Output;
namespace process = zelk::testing::process;

// Each test gets its own fixture and so its own folder. Drive writes the same doc.toml each time,
// so a later call in a test replaces the earlier text.
class TomlDriver : public ::testing::Test {
 protected:
  // Runs the driver on a file holding `text`, with `flags` before its name.
  Output Drive(const std::string& text, std::vector<std::string> flags = {}) {
    const std::string path = dir_.path() + "/doc.toml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(path, std::ios::binary) << text;
    std::vector<std::string> argv{ZELK_TEST_TOML};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(path);
    auto r = process::Run(argv, {.search_path = false});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; when the run fails, the caller gets an empty Output.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Output{};
  }

  zelk::testing::support::TempDir dir_;
};

TEST_F(TomlDriver, PrintsEveryPairWithItsPathKindAndValue) {
  Output out = Drive(
      "name = \"a\\\"b\"\n"
      "n = +1_000\n"
      "[server]\n"
      "hosts = [\"x\", 'y']\n"
      "[[item]]\n"
      "f = 1.5\n"
      "[[item]]\n"
      "b = true\n"
      "d = 1979-05-27T07:32:00Z\n"
      "[\"a.b\" . c]\n"
      "t = {k = 1}\n");
  EXPECT_EQ(out.status, 0) << out.err;
  // The order is by key, not by place in the document: the root's own pairs come first, n before
  // name, then the tables a, item and server, though a is written last.
  EXPECT_EQ(out.out,
            "n\tInteger\t\"+1000\"\n"
            "name\tString\t\"a\\\"b\"\n"
            "a.b.c.t.k\tInteger\t\"1\"\n"
            "item[0].f\tFloat\t\"1.5\"\n"
            "item[1].b\tBoolean\t\"true\"\n"
            "item[1].d\tDatetime\t\"1979-05-27T07:32:00Z\"\n"
            "server.hosts\tArray\t\"[\\\"x\\\", 'y']\"\n");
}

TEST_F(TomlDriver, ErrorsOnOneLineWithStatusOne) {
  struct Case {
    std::string text;
    std::string out;
  };
  // The last case nests 100000 arrays: the program must refuse it with an ordinary error, where
  // running out of stack would end it without status 1.
  for (const Case& c : std::vector<Case>{
           {"a = 1\na = 2\n", "toml: line 2: key `a' is in conflict with line 1\n"},
           {"x = [1 2]\n", "toml: line 1: parse error\n"},
           {"a = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
            "toml: line 1: parse error\n"},
       }) {
    Output out = Drive(c.text);
    // The label is cut to 20 characters because the nested case is over 200000 long.
    EXPECT_EQ(out.status, 1) << c.text.substr(0, 20);
    EXPECT_EQ(out.out, c.out);
  }
}

TEST_F(TomlDriver, SyntaxTreeTokensAndHighlight) {
  Output tree = Drive("a = 1", {"--syntax-tree"});
  EXPECT_EQ(tree.status, 0);
  // The expected text is 133 bytes long and both sides are cut at 120, so the comparison stops
  // after the first two letters of bareKey and leaves the rest of the tree open.
  EXPECT_EQ(tree.out.substr(0, 120), std::string("\33[34mTOML\33[m \"a = 1\"\n"
                                                 " \33[34mExpression\33[m \"a = 1\"\n"
                                                 "  \33[34mws\33[m \"\"\n"
                                                 "  \33[34mkeyval\33[m \"a = 1\"\n"
                                                 "   \33[34mkey\33[m \"a\"\n"
                                                 "    \33[34mbareKey\33[m \"a\"\n")
                                         .substr(0, 120));

  Output tokens = Drive("a = 1", {"--tokens"});
  EXPECT_EQ(tokens.status, 0);
  EXPECT_TRUE(tokens.out.ends_with("\33[34mTOML\33[m 0 5 0\n")) << tokens.out;

  Output highlight = Drive("a = [1, {b = 'c'}]\n", {"--highlight"});
  EXPECT_EQ(highlight.status, 0);
  EXPECT_TRUE(highlight.out.starts_with("0 \33[36mTOML\33[m")) << highlight.out;
  // The input has no hyphen, so one found here would come from the listing itself.
  EXPECT_EQ(highlight.out.find("-"), std::string::npos);
}

TEST_F(TomlDriver, CommandLine) {
  auto help = process::Run({ZELK_TEST_TOML, "--help"}, {.search_path = false});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 0);
  EXPECT_TRUE(help->out.starts_with("Usage: zelk-test-toml")) << help->out;

  auto missing = process::Run({ZELK_TEST_TOML, dir_.path() + "/none.toml"}, {.search_path = false});
  ASSERT_TRUE(missing);
  // Status 1, not 2: the arguments are right and only opening the file fails.
  EXPECT_EQ(missing->status, 1);
  EXPECT_NE(missing->err.find("cannot open"), std::string::npos);

  // Each of these is refused before a file is opened, so none of the named files has to exist: no
  // FILE, an unknown flag, a second FILE, two different listings.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {ZELK_TEST_TOML},
           {ZELK_TEST_TOML, "--bogus", "x.toml"},
           {ZELK_TEST_TOML, "a.toml", "b.toml"},
           {ZELK_TEST_TOML, "--tokens", "--highlight", "a.toml"},
       }) {
    auto r = process::Run(argv, {.search_path = false});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 2) << argv.back();
    EXPECT_NE(r->err.find("Usage:"), std::string::npos);
  }
}

}  // namespace
