/*
 * Checks how YAML text becomes resolved scalars, JSON trees and JSON text, mostly through tables
 * of inputs and exact results. The scalar tests call ResolveScalar directly and compare both the
 * tag and the held value. The document tests either go through Convert, which gives one string for
 * success and failure alike, or call ToJSON when the tree or the bare error text matters. Messages
 * are compared whole, so a change of wording, line or column in an error fails a row here.
 */
#include "pkg/yaml/yaml.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::yaml {
namespace {

using V = decltype(Scalar::value);

// Rows sit on the edges between types. 9223372036854775807 is the last value held as int64,
// 18446744073709551615 still fits uint64, and one more turns into a float. 0777 is octal, 7*64 +
// 7*8 + 7 = 511, while 0888 has digits octal lacks and becomes 888.0. 1e400 overflows a double and
// stays text, as does 2001-02-30, a day that does not exist.
TEST(ResolveScalar, PlainScalarTable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    const char* tag;
    // Variants are equal only when they hold the same alternative, so a row pins the C++ type as
    // well as the number: int64_t{42} does not match a uint64_t 42 or a double 42.0. New rows need
    // the exact type spelled out.
    V value;
  } cases[] = {
      {"", "!!null", std::monostate{}},
      {"~", "!!null", std::monostate{}},
      {"null", "!!null", std::monostate{}},
      {"Null", "!!null", std::monostate{}},
      {"NULL", "!!null", std::monostate{}},
      {"nULL", "!!str", std::string("nULL")},
      {"y", "!!bool", true},
      {"Y", "!!bool", true},
      {"yes", "!!bool", true},
      {"Yes", "!!bool", true},
      {"YES", "!!bool", true},
      {"true", "!!bool", true},
      {"True", "!!bool", true},
      {"TRUE", "!!bool", true},
      {"on", "!!bool", true},
      {"On", "!!bool", true},
      {"ON", "!!bool", true},
      {"n", "!!bool", false},
      {"N", "!!bool", false},
      {"no", "!!bool", false},
      {"No", "!!bool", false},
      {"NO", "!!bool", false},
      {"false", "!!bool", false},
      {"False", "!!bool", false},
      {"FALSE", "!!bool", false},
      {"off", "!!bool", false},
      {"Off", "!!bool", false},
      {"OFF", "!!bool", false},
      {"tRUE", "!!str", std::string("tRUE")},
      {"yEs", "!!str", std::string("yEs")},
      {"0", "!!int", int64_t{0}},
      {"42", "!!int", int64_t{42}},
      {"-17", "!!int", int64_t{-17}},
      {"+17", "!!int", int64_t{17}},
      {"1_000_000", "!!int", int64_t{1000000}},
      {"0x1F", "!!int", int64_t{31}},
      {"0X1f", "!!int", int64_t{31}},
      {"-0x10", "!!int", int64_t{-16}},
      {"0x_1F", "!!int", int64_t{31}},
      {"0777", "!!int", int64_t{511}},
      {"0o17", "!!int", int64_t{15}},
      {"0b1010", "!!int", int64_t{10}},
      {"-0b11", "!!int", int64_t{-3}},
      {"9223372036854775807", "!!int", int64_t{9223372036854775807}},
      {"-9223372036854775808", "!!int", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", "!!int", uint64_t{18446744073709551615ULL}},
      {"0xFFFFFFFFFFFFFFFF", "!!int", uint64_t{18446744073709551615ULL}},
      {"18446744073709551616", "!!float", 18446744073709551616.0},
      {"0888", "!!float", 888.0},  // not octal, but a float
      {"1.5", "!!float", 1.5},
      {"-1.5", "!!float", -1.5},
      {"1.", "!!float", 1.0},
      {".5", "!!float", 0.5},
      {"+.5", "!!float", 0.5},
      {"1e3", "!!float", 1000.0},
      {"1E-3", "!!float", 0.001},
      {"1_000.5", "!!float", 1000.5},
      {".inf", "!!float", kInf},
      {".Inf", "!!float", kInf},
      {".INF", "!!float", kInf},
      {"+.inf", "!!float", kInf},
      {"-.inf", "!!float", -kInf},
      {"-.Inf", "!!float", -kInf},
      {"-.INF", "!!float", -kInf},
      {".iNf", "!!str", std::string(".iNf")},
      {"1e400", "!!str", std::string("1e400")},
      {"0x", "!!str", std::string("0x")},
      {"-", "!!str", std::string("-")},
      {"1.2.3.4", "!!str", std::string("1.2.3.4")},
      {"190:20:30", "!!str", std::string("190:20:30")},
      {"12:30", "!!str", std::string("12:30")},
      {"123abc", "!!str", std::string("123abc")},
      {"<<", "!!str", std::string("<<")},
      {"hello world", "!!str", std::string("hello world")},
      {"2001-12-14", "!!timestamp", std::string("2001-12-14")},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp", std::string("2001-12-14t21:59:43.10-05:00")},
      {"2001-12-14 21:59:43.10", "!!timestamp", std::string("2001-12-14 21:59:43.10")},
      {"2001-02-30", "!!str", std::string("2001-02-30")},
  };
  for (const auto& c : cases) {
    // Uses the default arguments: a plain scalar with no explicit tag.
    auto r = ResolveScalar(c.in);
    // Must be an ASSERT, since the next lines dereference the result. A failure here also skips
    // the rows that follow.
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->tag, c.tag) << c.in;
    EXPECT_EQ(r->value, c.value) << c.in;
  }
  // NaN compares unequal to itself, so it cannot be a row of the table and is checked with isnan.
  auto nan = ResolveScalar(".NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->tag, "!!float");
  EXPECT_TRUE(std::isnan(std::get<double>(nan->value)));
}

// Plain style matters only while no tag is given: quoted 12 is text, yet quoted 12 tagged !!int is
// the integer 12. A tag can also change the type of a plain scalar, as !!float makes 12 the double
// 12.0.
TEST(ResolveScalar, QuotedAndTagged) {
  struct Case {
    const char* in;
    bool plain;
    const char* tag;
    // Kept apart from the given tag because the two may differ: the long form
    // tag:yaml.org,2002:str comes back as !!str, and !!binary comes back as !!str with the decoded
    // bytes. A local tag such as !local is returned unchanged with its text.
    const char* want_tag;
    V value;
  } cases[] = {
      {"yes", false, "", "!!str", std::string("yes")},
      {"12", false, "", "!!str", std::string("12")},
      {"12", true, "!!str", "!!str", std::string("12")},
      {"~", true, "tag:yaml.org,2002:str", "!!str", std::string("~")},
      {"12", false, "!!int", "!!int", int64_t{12}},
      {"12", true, "!!float", "!!float", 12.0},
      {"yes", true, "!!bool", "!!bool", true},
      {"", true, "!!null", "!!null", std::monostate{}},
      {"2001-12-14", true, "!!timestamp", "!!timestamp", std::string("2001-12-14")},
      {"aGVsbG8=", true, "!!binary", "!!str", std::string("hello")},
      {"x", true, "!local", "!local", std::string("x")},
  };
  for (const auto& c : cases) {
    auto r = ResolveScalar(c.in, c.plain, c.tag);
    ASSERT_TRUE(r.has_value()) << c.in << " " << c.tag << ": " << r.error().Text();
    EXPECT_EQ(r->tag, c.want_tag) << c.in;
    EXPECT_EQ(r->value, c.value) << c.in;
  }
  // The message names the type the text would have had without the tag, so 1.5 is reported as
  // !!float and 1 as !!int. A date is the exception: 2001-12-14 under !!int is reported as !!str,
  // not !!timestamp.
  struct Bad {
    const char* in;
    const char* tag;
    const char* err;
  } bad[] = {
      {"abc", "!!int", "yaml: cannot decode !!str `abc` as a !!int"},
      {"1.5", "!!int", "yaml: cannot decode !!float `1.5` as a !!int"},
      {"1", "!!bool", "yaml: cannot decode !!int `1` as a !!bool"},
      {"foo", "!!null", "yaml: cannot decode !!str `foo` as a !!null"},
      {"2001-12-14", "!!int", "yaml: cannot decode !!str `2001-12-14` as a !!int"},
      {"a$b", "!!binary", "yaml: !!binary value contains invalid base64 data"},
  };
  for (const auto& b : bad) {
    auto r = ResolveScalar(b.in, true, b.tag);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Text(), b.err);
  }
}

// Folds both outcomes into one string so that a table needs a single expected column. JSON text
// cannot begin with ERROR, so a failure is not mistaken for output.
std::string Convert(std::string_view yaml) {
  auto r = ToJSONText(yaml);
  if (!r) return "ERROR: " + r.error().Text();
  return *r;
}

// Expected texts list keys in byte order, not document order, hence 1, 1.5, 16. Keys are resolved
// before they become texts: 0x10 gives 16, no gives false and 1e6 gives 1e+06. A repeated key
// keeps its last value. An infinite key is accepted as the text .inf, although an infinite value
// is an error. The writer escapes <, > and &, and prints the float 3 without a fraction.
TEST(ToJSON, Documents) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a: 1\nb: yes\nc: ~\nd: 'yes'\ne: \"12\"\nf: 1.5\ng: [1, two, 0x10]\n",
       R"({"a":1,"b":true,"c":null,"d":"yes","e":"12","f":1.5,"g":[1,"two",16]})"},
      {"list:\n  - a\n  - b: 2\n", R"({"list":["a",{"b":2}]})"},
      {"text: |\n  line1\n  line2\n", R"({"text":"line1\nline2\n"})"},
      {"empty:\n", R"({"empty":null})"},
      {"", "null"},
      {"# only a comment\n", "null"},
      {"plain scalar", R"("plain scalar")"},
      {"true: 1\n1: x\n0x10: v\n1.5: z\nno: w\n",
       R"({"1":"x","1.5":"z","16":"v","false":"w","true":1})"},
      // YAML 1.1: the key y is the boolean true, and so is the value y.
      {"x: 1\ny: y\n", R"({"true":true,"x":1})"},
      {"0.1: a\n1e6: b\n.inf: c\n", R"({".inf":"c","0.1":"a","1e+06":"b"})"},
      {"big: 18446744073709551615\nhuge: 1e400\n",
       R"({"big":18446744073709551615,"huge":"1e400"})"},
      {"when: 2001-12-14\n", R"({"when":"2001-12-14"})"},
      {"a: 1\na: 2\n", R"({"a":2})"},
      {"html: <b>&</b>\n", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"s: !!str 12\ni: !!int \"12\"\nf: !!float 3\n", R"({"f":3,"i":12,"s":"12"})"},
      // JSON is read as JSON.
      {R"({"a": [1, 2.50, "x"], "b": {"c": null}})", R"({"a":[1,2.5,"x"],"b":{"c":null}})"},
      {"{\n\t\"tabbed\": true\n}", R"({"tabbed":true})"},
      // Only the first document of a stream.
      {"---\na: 1\n---\nb: 2\n", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.out) << c.in;
}

// The place of << among the keys decides who wins. In the second case k is first own, then the
// later merge replaces it with a from the first map of the list; the k of the second map is
// ignored, but its q is still added.
TEST(ToJSON, AnchorsAliasesAndMergeKeys) {
  // Here the merge comes first, so the explicit z: 3 that follows replaces the merged 2, while x
  // is kept from the base.
  EXPECT_EQ(Convert("base: &b {x: 1, z: 2}\nm:\n  <<: *b\n  z: 3\n"),
            R"({"base":{"x":1,"z":2},"m":{"x":1,"z":3}})");
  // A merge after an explicit key replaces it; earlier maps of a merge list win.
  EXPECT_EQ(Convert("a: &a {k: a, p: 1}\nb: &b {k: b, q: 2}\nm:\n  k: own\n  <<: [*a, *b]\n"),
            R"({"a":{"k":"a","p":1},"b":{"k":"b","q":2},"m":{"k":"a","p":1,"q":2}})");
  // An alias outside a merge is written out in full, since JSON has no references.
  EXPECT_EQ(Convert("s: &s [1, 2]\nt: *s\n"), R"({"s":[1,2],"t":[1,2]})");
  // The position is that of the offending value, counted from one: the 5 stands after two blanks,
  // the two-character key, a colon and a blank, so at column 7.
  EXPECT_EQ(
      Convert("m:\n  <<: 5\n"),
      "ERROR: yaml: line 2, column 7: map merge requires map or sequence of maps as the value");
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(Convert("\"<<\": 1\n"), R"({"\u003c\u003c":1})");
}

// Covers syntax errors from the parser, scalars that do not fit their tag, keys that cannot become
// texts, and floats that are valid YAML but have no JSON form. Syntax and key errors carry a
// position; tag and float errors do not.
TEST(ToJSON, Errors) {
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"a: [1\nb: 2", "yaml: line 2, column 2: end of sequence flow not found"},
      {"\"a\": b: c", "yaml: line 1, column 7: illegal map value"},
      {"x: .inf\n", "json: unsupported value: +Inf"},
      {"x: -.inf\n", "json: unsupported value: -Inf"},
      {"x: .nan\n", "json: unsupported value: NaN"},
      {"x: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"},
      {"? [a, b]\n: c\n", "yaml: line 1, column 3: invalid map key: a list or a map"},
      {"~: c\n", "yaml: line 1, column 1: unsupported map key: null"},
  };
  for (const auto& c : cases) {
    // Calls ToJSON rather than ToJSONText, so infinities and NaN have to be refused while the tree
    // is built, not later when it is written.
    auto r = ToJSON(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

// Ten short lines describe a huge tree: a holds 10 scalars, b holds 10 aliases of a and so 100,
// and j reaches 10^10. The conversion has to stop with an error before expanding that, or this
// test would exhaust memory.
TEST(ToJSON, ExcessiveAliasingIsRefused) {
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; c++) {
    // With c at b and prev at a, this writes an anchored list b of ten aliases to a.
    doc += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                       c, prev);
    // Chains each line to the one before it. Without this step each list would alias a and hold
    // only 100 scalars.
    prev = c;
  }
  auto r = ToJSON(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "yaml: document contains excessive aliasing");
}

// Both texts go through ToJSON, so this shows that block style and flow style settings can stand
// in for each other.
TEST(ToJSON, SameSettingsInYamlAndJsonGiveTheSameTree) {
  auto y = ToJSON(
      "control:\n  max_running_plugins: 3\n  plugins:\n    collector:\n      cpu:\n        "
      "all:\n          password: secret\n  auto_discover_path: /opt/plugins\nlog_level: 4\n");
  auto j = ToJSON(R"({"control": {"max_running_plugins": 3, "plugins": {"collector": {"cpu":
      {"all": {"password": "secret"}}}}, "auto_discover_path": "/opt/plugins"}, "log_level": 4})");
  ASSERT_TRUE(y.has_value());
  ASSERT_TRUE(j.has_value());
  // Compares trees, not text, so key order and layout play no part.
  EXPECT_EQ(*y, *j);
}

}  // namespace
}  // namespace zelk::pkg::yaml
