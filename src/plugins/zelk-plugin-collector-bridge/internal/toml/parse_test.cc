/*
 * Checks the TOML reader end to end: tests hand a text to Parse and look at the tree or the exact
 * error message, and a few drive tomlParser directly to see its token list or to set a length
 * limit. Pair, Sub and List each pick one kind of entry out of a table's Fields, while ValueOf and
 * ErrorOf reduce a result to a string, so that a mismatch shows up as readable text. Line numbers
 * in the expected messages count every CR and every LF.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

namespace zelk::plugins::bridge::toml {
namespace {

// Null both for a missing key and for a key that holds a table or a list of tables, so a test can
// tell a stored pair from the other kinds.
std::shared_ptr<ast::KeyValue> Pair(const ast::Table& t, const std::string& key) {
  auto it = t.Fields.find(key);
  if (it == t.Fields.end()) return nullptr;
  auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&it->second);
  return kv ? *kv : nullptr;
}

std::shared_ptr<ast::Table> Sub(const ast::Table& t, const std::string& key) {
  auto it = t.Fields.find(key);
  if (it == t.Fields.end()) return nullptr;
  auto* sub = std::get_if<std::shared_ptr<ast::Table>>(&it->second);
  return sub ? *sub : nullptr;
}

// The pointer leads into the table's own Fields, so it is valid only as long as that table; Pair
// and Sub return shared pointers instead.
const ast::TableList* List(const ast::Table& t, const std::string& key) {
  auto it = t.Fields.find(key);
  return it == t.Fields.end() ? nullptr : std::get_if<ast::TableList>(&it->second);
}

// The `Value` text of a scalar pair.
std::string ValueOf(const ast::Table& t, const std::string& key) {
  auto kv = Pair(t, key);
  // The placeholder names the key, so a failed comparison says which pair was absent instead of
  // crashing on a null pointer.
  if (!kv) return "<no pair " + key + ">";
  switch (kv->Value->kind()) {
    case ast::Kind::kString:
      return static_cast<const ast::String&>(*kv->Value).Value;
    case ast::Kind::kInteger:
      return static_cast<const ast::Integer&>(*kv->Value).Value;
    case ast::Kind::kFloat:
      return static_cast<const ast::Float&>(*kv->Value).Value;
    case ast::Kind::kBoolean:
      return static_cast<const ast::Boolean&>(*kv->Value).Value;
    case ast::Kind::kDatetime:
      return static_cast<const ast::Datetime&>(*kv->Value).Value;
    case ast::Kind::kArray:
      return kv->Value->Source();
  }
  return "";
}

// A text that parses yields a marker instead of a message, so an expected failure that does not
// happen shows up in the comparison.
std::string ErrorOf(std::string_view text) {
  auto r = Parse(text);
  return r ? std::string("<parsed>") : r.error().Text();
}

TEST(Parse, ConflictsAreRefusedWithTheLineOfBoth) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a = 1\na = 2\n", "toml: line 2: key `a' is in conflict with line 1"},
      {"[a]\n[a]\n", "toml: line 2: table `a' is in conflict with normal table in line 1"},
      {"a = 1\r\nb = 2\r\nb = 3\r\n", "toml: line 5: key `b' is in conflict with line 3"},
      {"a = 1\n[a.b]\n", "toml: line 2: key `a' is in conflict with line 1"},
      {"[[a]]\n[a]\n", "toml: line 2: table `a' is in conflict with array table in line 1"},
      {"[a]\n[[a]]\n", "toml: line 2: table `a' is in conflict with normal table in line 1"},
      {"t = {a = 1}\n[t]\n", "toml: line 2: table `t' is in conflict with normal table in line 1"},
      {"[a.b]\n[a]\nb = 1\n", "toml: line 3: key `b' is in conflict with normal table in line 1"},
      {"[[a.b]]\n[a]\nb = 1\n",
       "toml: line 3: BUG: key `b' is in conflict but it's unknown type `[]*ast.Table'"},
      {"a = 1\n[[a]]\n", "toml: line 2: key `a' is in conflict with line 1"},
      {"[a.b]\nx = 1\n[a.b]\nx = 2\n", "toml: line 4: key `x' is in conflict with line 2"},
      {"t = {a = 1, a = 2}\n", "toml: line 1: key `a' is in conflict with line 1"},
      {"t = {}\n\nt = {}\n", "toml: line 3: table `t' is in conflict with normal table in line 1"},
      {"t = 1\nt = {}\n", "toml: line 2: key `t' is in conflict with line 1"},
      {"k = [{a = 1}]\n[k]\n", "toml: line 2: table `k' is in conflict with array table in line 1"},
      {"[s]\nk = [{a = 1}]\nk = {}\n",
       "toml: line 3: table `k' is in conflict with array table in line 2"},
      {"[s]\nk = {}\nk = [{a = 1}]\n",
       "toml: line 3: table `k' is in conflict with normal table in line 2"},
      {"[a.t.x]\n[a]\nt = {y = 1}\n",
       "toml: line 3: table `t' is in conflict with normal table in line 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

TEST(Parse, StringsThatDoNotDecodeAreInvalidSyntax) {
  // The grammar takes all three, as it checks only the shape of an escape; decoding then refuses
  // the slash, the lone surrogate and the code point above U+10FFFF. That is why the message is
  // not the one of a parse error.
  for (std::string text : {"s = \"a\\/b\"", "s = \"\\uD800\"", "s = \"\\U00110000\""}) {
    EXPECT_EQ(ErrorOf(text), "toml: line 1: invalid syntax") << text;
  }
  EXPECT_EQ(ErrorOf("a = 1\n\ns = \"\\/\"\n"), "toml: line 3: invalid syntax");
  // A multi-line string is decoded at its end, after its line breaks were counted.
  EXPECT_EQ(ErrorOf("s = \"\"\"\nx\\/\"\"\""), "toml: line 2: invalid syntax");
}

TEST(Parse, TablesAndArraysOfTables) {
  auto root = Parse(
      "[[a]]\nx = 1\n[[a]]\nx = 2\n[b.c]\ny = 3\n[b]\nz = 4\n"
      "[\"q.r\" . s]\nw = 5\n[d . e]\nv = 6\n");
  ASSERT_TRUE(root) << root.error().Text();
  const ast::TableList* a = List(**root, "a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(ValueOf(*(*a)[0], "x"), "1");
  EXPECT_EQ(ValueOf(*(*a)[1], "x"), "2");
  EXPECT_EQ((*a)[1]->Type, ast::TableType::kArray);
  EXPECT_EQ((*a)[1]->Line, 3);
  // A header for a.b, then one for a: the second fills the table the first made on its way.
  auto b = Sub(**root, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(ValueOf(*b, "z"), "4");
  EXPECT_EQ(ValueOf(*Sub(*b, "c"), "y"), "3");
  EXPECT_EQ(b->Line, 5);
  // A quoted segment keeps its dot; blanks around the dots are dropped.
  auto qr = Sub(**root, "q.r");
  ASSERT_TRUE(qr);
  EXPECT_EQ(ValueOf(*Sub(*qr, "s"), "w"), "5");
  EXPECT_EQ(ValueOf(*Sub(*Sub(**root, "d"), "e"), "v"), "6");
}

TEST(Parse, InlineTablesBecomeTables) {
  auto root = Parse("t = {a = 1, b = {c = \"x\"}}\n[s]\nk = [{n = 1}, {n = 2}]\n");
  ASSERT_TRUE(root) << root.error().Text();
  auto t = Sub(**root, "t");
  ASSERT_TRUE(t);
  EXPECT_EQ(ValueOf(*t, "a"), "1");
  EXPECT_EQ(ValueOf(*Sub(*t, "b"), "c"), "x");
  EXPECT_TRUE(t->Data.empty());
  // An array of inline tables is an array of tables in the enclosing table; the pair itself is
  // not stored.
  auto s = Sub(**root, "s");
  ASSERT_TRUE(s);
  const ast::TableList* k = List(*s, "k");
  ASSERT_TRUE(k);
  ASSERT_EQ(k->size(), 2u);
  EXPECT_EQ(ValueOf(*(*k)[1], "n"), "2");
  EXPECT_EQ(s->Fields.size(), 1u);
}

// Inline tables of different tables may share a key: each is checked against its own parent.
TEST(Parse, InlineTablesOfDifferentTablesShareKeys) {
  // Names come back under other parents: tags in both elements of i, t in x, in y and at the root,
  // k as a list in x and as a table at the root. In z, the table b even holds a pair named b.
  auto root = Parse(
      "[[i]]\ntags = {a = 1}\n[[i]]\ntags = {b = 2}\n"
      "[x]\nt = {c = 3}\nk = [{n = 1}]\n[y]\nt = {d = 4}\n[t]\ne = 5\n[k]\nf = 6\n"
      "[z]\na = {b = {b = 7}}\n");
  ASSERT_TRUE(root) << root.error().Text();
  const ast::TableList* i = List(**root, "i");
  ASSERT_TRUE(i && i->size() == 2u);
  EXPECT_EQ(ValueOf(*Sub(*(*i)[0], "tags"), "a"), "1");
  EXPECT_EQ(ValueOf(*Sub(*(*i)[1], "tags"), "b"), "2");
  EXPECT_EQ(ValueOf(*Sub(*Sub(**root, "y"), "t"), "d"), "4");
  EXPECT_EQ(ValueOf(*Sub(**root, "t"), "e"), "5");
  EXPECT_EQ(ValueOf(*Sub(**root, "k"), "f"), "6");
  EXPECT_EQ(ValueOf(*Sub(*Sub(*Sub(**root, "z"), "a"), "b"), "b"), "7");
}

TEST(Parse, AcceptedTexts) {
  // Some of these lean on optional separators: in {a = 1b = 2} the number ends at b, which starts
  // the next key, and in [1[2]] the bracket starts the next value. Pairs may share the header's
  // line, as the gap before a pair need not hold a line break.
  for (std::string text : {
           "",
           "# only a comment",
           "# comment\n",
           "\n\n  \t\n",
           "  a = 1\n\t[t]\n  b = 2",
           "t = {a = 1,}",
           "t = {}",
           "t = {a = 1 , b = 2}",
           "t = {a = 1b = 2}",
           "a = [1[2]]",
           "a = [\n1\n2\n]",
           "a = [\n  1,\n  2,\n]",
           "a = [1, # one\n2]",
           "a = [1# one\n]",
           "a = 1\rb = 2\r",
           "a = 0\nb = -0\nc = +1_000",
           "a = 1e5\nb = 1.5e-3\nc = -0.0\nd = 1_0.0_1E+1_0",
           "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T07:32:00.5+01:00",
           "a = true\nb = false",
           "[t] a = 1 b = 2",
           "s = 'C:\\path'\nm = '''\nl1\nl2'''",
           "s = \"\"\"\na \\\n   b\"\"\"",
           "s = \"del\x7f\"\n# del\x7f",
           "s = \"\xff\"",
           "\"quoted key\" = 1",
       }) {
    auto r = Parse(text);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(r) << text << ": " << r.error().Text();
  }
}

TEST(Parse, RefusedTexts) {
  for (std::string text : {
           "x = [1 2]",
           "a = 0x1F",
           "a = 0o17",
           "a = 0b1",
           "a = inf",
           "a = nan",
           "k = True",
           "a.b = 1",
           "t = {a = 1 b = 2}",
           "s = '''ab''''",
           "a = [ # c\n1]",
           "a = [1 # one\n]",
           "a = 01",
           "a = 1__0",
           "a = 1_",
           "a = 1.",
           "a = .5",
           "a = 1979-05-27T07:32:00",
           "a = 1979-05-27t07:32:00Z",
           "a = 1979-05-27 07:32:00Z",
           "a = 1979-05-27T07:32:00z",
           "a = 1979-05-27",
           "s = \"\"\"a\"b\"\"\"",
           "s = \"\"\"a \\ \nb\"\"\"",
           "s = \"a\tb\"",
           "s = \"a\x04\"",
           "'lit' = 1",
           "\"\" = 1",
           "a = 1 b = 2",
       }) {
    EXPECT_EQ(ErrorOf(text), "toml: line 1: parse error") << text;
  }
  // The line is the furthest one the parse reached.
  EXPECT_EQ(ErrorOf("a = 1\nb = 2\n\nc = = 3\n"), "toml: line 4: parse error");
  EXPECT_EQ(ErrorOf("a = [1,  # c\n  2]"), "toml: line 2: parse error");
  // The line break after 1 ends that item, and a comma cannot start the next one.
  EXPECT_EQ(ErrorOf("a = [1\n, 2]"), "toml: line 2: parse error");
  EXPECT_EQ(ErrorOf("a = 1\n[t]]"), "toml: line 2: parse error");
}

TEST(Parse, ValuesAndTheirSource) {
  auto root = Parse(
      "n = +1_000\nf = 1_0.5\ns = \"a\\tb\\u00e9\"\nl = 'raw\\n'\n"
      "m = \"\"\"\n\nline1\nline2\"\"\"\nml = '''\r\n\r\nx\ny'''\n"
      "d = 1979-05-27T07:32:00.5+01:00\nb = true\n\"k\\n\" = 1\narr = [ 1, [2] ]\n");
  ASSERT_TRUE(root) << root.error().Text();
  const ast::Table& t = **root;
  EXPECT_EQ(ValueOf(t, "n"), "+1000");
  EXPECT_EQ(Pair(t, "n")->Value->Source(), "+1_000");
  EXPECT_EQ(*static_cast<const ast::Integer&>(*Pair(t, "n")->Value).Int(), 1000);
  EXPECT_EQ(ValueOf(t, "f"), "10.5");
  EXPECT_EQ(ValueOf(t, "s"), "a\tb\xc3\xa9");
  EXPECT_EQ(Pair(t, "s")->Value->Source(), "\"a\\tb\\u00e9\"");
  EXPECT_EQ(ValueOf(t, "l"), "raw\\n");
  // Every line break at the start of a multi-line body goes, not only the first.
  EXPECT_EQ(ValueOf(t, "m"), "line1\nline2");
  // A body line ending in a backslash is joined to the next, without the blanks that open it.
  auto joined = Parse("j = \"\"\"a \\\n   \t b\\n\"\"\"");
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(ValueOf(**joined, "j"), "a b\n");
  EXPECT_EQ(ValueOf(t, "ml"), "x\ny");
  EXPECT_EQ(ValueOf(t, "d"), "1979-05-27T07:32:00.5+01:00");
  EXPECT_EQ(ValueOf(t, "b"), "true");
  // A quoted key keeps its escapes as written.
  EXPECT_TRUE(Pair(t, "k\\n"));
  EXPECT_EQ(ValueOf(t, "arr"), "[ 1, [2] ]");
  const auto& arr = static_cast<const ast::Array&>(*Pair(t, "arr")->Value);
  ASSERT_EQ(arr.Value.size(), 2u);
  EXPECT_EQ(arr.Value[1]->kind(), ast::Kind::kArray);
  // Line counts count CR and LF alike: the CR LF pairs of ml add two each.
  EXPECT_EQ(Pair(t, "arr")->Line, 18);
}

TEST(Parse, PositionsCountCodePointsAndDataIsShared) {
  const std::string text = "# \xc3\xa9\xc3\xa9\nk = \"\xc3\xa9\"\n[t]\nx = 1\n\n# c\ny = 2\n";
  std::shared_ptr<ast::KeyValue> k;
  std::shared_ptr<ast::Table> t;
  {
    auto root = Parse(text);
    ASSERT_TRUE(root) << root.error().Text();
    // The marker the parser appends to its buffer is not part of the root's source.
    EXPECT_EQ((*root)->Source(), text);
    k = Pair(**root, "k");
    t = Sub(**root, "t");
  }
  // The nodes outlive the root and keep their view of the document.
  ASSERT_TRUE(k && t);
  // Counted in code points, the opening quote is at 9 and the end, one past the closing quote, at
  // 12. In bytes the quote would be at 11, as each of the two accented letters before it takes
  // two.
  EXPECT_EQ(k->Value->Pos(), 9);
  EXPECT_EQ(k->Value->End(), 12);
  EXPECT_EQ(k->Value->Source(), "\"\xc3\xa9\"");
  // A header's table holds the header and its key/value lines up to the comment line; the pair
  // after that line still belongs to it.
  EXPECT_EQ(t->Source(), "[t]\nx = 1");
  EXPECT_EQ(ValueOf(*t, "y"), "2");
}

TEST(Parse, TheEndOfTextMarkerEndsTheDocument) {
  auto root = Parse("a = 1\x04 this = = is not read");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ((*root)->Fields.size(), 1u);
  EXPECT_TRUE(Parse("a = 1\n\x04[[[").has_value());
  // Inside a string, or after a key without its value, the marker comes too early: what precedes
  // it is no complete pair.
  EXPECT_EQ(ErrorOf("a = \"x\x04\"\n"), "toml: line 1: parse error");
  EXPECT_EQ(ErrorOf("a\x04 = 1\n"), "toml: line 1: parse error");
}

TEST(Parse, TenThousandPairsGrowTheTokenList) {
  std::string text;
  for (int i = 0; i < 10000; i++)
    text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  tomlParser p(text);
  ASSERT_FALSE(p.Parse());
  // A successful parse trims the list to the tokens written, so this bounds their number and not a
  // reserved size. Twice the starting 32767 is 65534, the first length of the 32-bit form.
  EXPECT_GE(p.tokens().Length(), 65534);
  EXPECT_EQ(p.tokens().Width(), 32);
  ASSERT_TRUE(p.Execute());
  const ast::Table& root = *p.Root();
  EXPECT_EQ(root.Fields.size(), 10000u);
  EXPECT_EQ(ValueOf(root, "key9999"), "9999");
  EXPECT_EQ(Pair(root, "key9999")->Line, 10000);
}

std::string Nested(int depth) {
  return "a = " + std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']') + "\n";
}

TEST(Parse, NestingIsBounded) {
  for (int depth : {100, tomlParser::kMaxNesting}) {
    auto root = Parse(Nested(depth));
    ASSERT_TRUE(root) << depth << ": " << root.error().Text();
    const ast::Value* v = Pair(**root, "a")->Value.get();
    int levels = 0;
    // Follows the only element of each array down to the number, so levels ends up as the number
    // of brackets opened.
    while (v->kind() == ast::Kind::kArray) {
      levels++;
      const auto& a = static_cast<const ast::Array&>(*v);
      ASSERT_EQ(a.Value.size(), 1u);
      v = a.Value[0].get();
    }
    EXPECT_EQ(levels, depth);
  }
  // The limit itself is accepted above and one level more is refused, which pins the exact bound.
  EXPECT_EQ(ErrorOf(Nested(tomlParser::kMaxNesting + 1)), "toml: line 1: parse error");
  // Far deeper text fails at once, without a deep recursion.
  EXPECT_EQ(ErrorOf("a = " + std::string(100000, '[')), "toml: line 1: parse error");
  EXPECT_EQ(ErrorOf(Nested(100000)), "toml: line 1: parse error");
  // Arrays and inline tables count together.
  std::string mixed = "a = ";
  for (int i = 0; i < 600; i++) mixed += "[{k" + std::to_string(i) + " = ";
  EXPECT_EQ(ErrorOf(mixed + "1"), "toml: line 1: parse error");
  std::string inline_tables = "a = ";
  for (int i = 0; i < tomlParser::kMaxNesting; i++)
    inline_tables += "{k" + std::to_string(i) + " = ";
  inline_tables += "1" + std::string(tomlParser::kMaxNesting, '}');
  EXPECT_TRUE(Parse(inline_tables).has_value());
}

TEST(Parse, TextsLongerThanTheLimitFail) {
  // The text has 12 characters against a limit of 8, so it is refused before any matching; with no
  // token to look at, the error falls back to the builder's line, 1.
  tomlParser p("a = 1\nb = 2\n", 8);
  auto err = p.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Line(), 1);
  EXPECT_TRUE(tomlParser("a = 1\n", 8).Parse() == std::nullopt);
  // The limit counts characters, not bytes.
  EXPECT_TRUE(tomlParser("s = \"\xc3\xa9\xc3\xa9\"", 8).Parse() == std::nullopt);
  // Three accented letters make 9 characters; the text with two has 8 characters in 10 bytes and
  // passes.
  EXPECT_TRUE(tomlParser("s = \"\xc3\xa9\xc3\xa9\xc3\xa9\"", 8).Parse());
}

TEST(Parse, Accessors) {
  auto root = Parse(
      "i = 9223372036854775807\nbig = 99999999999999999999\nf = 1.5e3\nhuge = 1e400\n"
      "b = false\nd = 1979-05-27T07:32:00Z\nbad = 1979-13-27T07:32:00Z\n");
  ASSERT_TRUE(root) << root.error().Text();
  // The raw pointer is owned by the tree, so it may be used only while root lives.
  auto node = [&](const char* key) { return Pair(**root, key)->Value.get(); };
  EXPECT_EQ(*static_cast<const ast::Integer*>(node("i"))->Int(), INT64_MAX);
  // The digits are kept as text while parsing, so a number too large for 64 bits fails only when
  // it is converted.
  auto big = static_cast<const ast::Integer*>(node("big"))->Int();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  EXPECT_EQ(*static_cast<const ast::Float*>(node("f"))->Float64(), 1500.0);
  auto huge = static_cast<const ast::Float*>(node("huge"))->Float64();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(*static_cast<const ast::Boolean*>(node("b"))->Bool(), false);
  auto d = static_cast<const ast::Datetime*>(node("d"))->Time();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d->time_since_epoch()).count(),
            296638320);
  // Month 13 passes the grammar, which asks only for two digits, and is refused on conversion.
  EXPECT_FALSE(static_cast<const ast::Datetime*>(node("bad"))->Time());
  // Built by hand, as the grammar matches no boolean but true and false.
  ast::Boolean odd({0, 0}, "yes", ast::Text(U"yes"));
  ASSERT_FALSE(odd.Bool());
  EXPECT_EQ(odd.Bool().error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace zelk::plugins::bridge::toml
