/*
 * Checks the grammar, matching and caching of single elements, mostly with tables of cases run in
 * a loop that names the failing text. The tables go through parseNamespaceElement and so neither
 * read nor fill the process-wide caches. Only the cache test uses ParseElement, after setting a
 * small capacity, and it puts the default back at its end.
 */
#include "zelk-plugin-lib/v2/internal/metrictree/element.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

using ::testing::HasSubstr;

TEST(ElementTest, CharacterClasses) {
  EXPECT_TRUE(isValidIdentifier("Az09-_.+/"));
  EXPECT_FALSE(isValidIdentifier(""));
  EXPECT_FALSE(isValidIdentifier("a b"));
  // The accented letter is two UTF-8 bytes, both above 127 and so outside the allowed table.
  EXPECT_FALSE(isValidIdentifier("caf\xc3\xa9"));
  EXPECT_FALSE(isValidIdentifier("a*"));

  // A group value may hold spaces, "=", brackets and "*"; braces are refused only as first or last
  // character, as the next lines show.
  EXPECT_TRUE(isValidGroupIdentifier("a b=[x]*"));
  EXPECT_TRUE(isValidGroupIdentifier("x}y"));
  EXPECT_FALSE(isValidGroupIdentifier(""));
  EXPECT_FALSE(isValidGroupIdentifier("{x"));
  EXPECT_FALSE(isValidGroupIdentifier("x}"));
  EXPECT_FALSE(isValidGroupIdentifier("caf\xc3\xa9"));

  // These tests look at the outer characters alone: "[]" counts as a group here, and it is the
  // parser that refuses the empty name.
  EXPECT_TRUE(containsGroup("[]"));
  EXPECT_FALSE(containsGroup("["));
  EXPECT_FALSE(containsGroup("]"));
  EXPECT_TRUE(containsRegexp("{}"));
  EXPECT_FALSE(containsRegexp("{"));
}

// One row of the parse table: the input and mode, then the expected kind, text form and IsDynamic.
// In each row the text form equals the input, because trees use it as a key.
struct ParseCase {
  std::string text;
  bool filter;
  ElementKind kind;
  std::string string;
  bool dynamic;
};

TEST(ElementTest, ParsesEveryKindInBothModes) {
  // The pairs with the same text in both modes show what the mode changes: "cpu" and "{^c.u$}" get
  // another kind, while "*" and "[cpu]" keep theirs. "[cpu=cpu0]" is not dynamic, since its value
  // is fixed.
  const std::vector<ParseCase> cases = {
      {"cpu", false, ElementKind::kStaticSpecific, "cpu", false},
      {"cpu", true, ElementKind::kStaticSpecificAcceptingGroup, "cpu", false},
      {"*", false, ElementKind::kStaticAny, "*", false},
      {"*", true, ElementKind::kStaticAny, "*", false},
      {"**", true, ElementKind::kStaticRecursiveAny, "**", false},
      {"{^c.u$}", false, ElementKind::kStaticRegexp, "{^c.u$}", false},
      {"{^c.u$}", true, ElementKind::kStaticRegexpAcceptingGroup, "{^c.u$}", false},
      {"{}", false, ElementKind::kStaticRegexp, "{}", false},
      {"[cpu]", false, ElementKind::kDynamicAny, "[cpu]", true},
      {"[cpu]", true, ElementKind::kDynamicAny, "[cpu]", true},
      {"[cpu=cpu0]", false, ElementKind::kDynamicSpecific, "[cpu=cpu0]", false},
      {"[cpu=a b=c]", true, ElementKind::kDynamicSpecific, "[cpu=a b=c]", false},
      {"[cpu={[0-9]+}]", false, ElementKind::kDynamicRegexp, "[cpu={[0-9]+}]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.filter ? " (filter)" : " (definition)"));
    auto e = parseNamespaceElement(c.text, c.filter);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ((*e)->Kind(), c.kind);
    EXPECT_EQ((*e)->String(), c.string);
    EXPECT_EQ((*e)->IsDynamic(), c.dynamic);
  }
}

TEST(ElementTest, ParseErrors) {
  // Each message quotes the part that failed, not the whole text: "[=x]" reports an empty group
  // name and "[g=]" an empty value. "[g={x]" lacks the closing brace, so it is judged as a plain
  // value and fails on its first character. "[" is too short for a group and falls through to the
  // last error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid character(s) used for group value []"},
      {"[a b]", "invalid character(s) used for group value [a b]"},
      {"[=x]", "invalid character(s) used for group name []"},
      {"[g=]", "invalid character(s) used for group value []"},
      {"[g={x]", "invalid character(s) used for group value [{x]"},
      {"[g=x}]", "invalid character(s) used for group value [x}]"},
      {"[", "invalid character(s) used for element [[]"},
      {"a b", "invalid character(s) used for element [a b]"},
      {"", "invalid character(s) used for element []"},
      {"***", "invalid character(s) used for element [***]"},
  };
  for (const auto& [text, want] : cases) {
    auto e = parseNamespaceElement(text, false);
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().Text(), want);
  }
  auto bad_group_re = parseNamespaceElement("[g={(}]", true);
  ASSERT_FALSE(bad_group_re.has_value());
  // The reason after the colon is RE2's own wording, so only the part before it is compared. The
  // expression is a lone "(", which the message puts in parentheses.
  EXPECT_THAT(bad_group_re.error().Text(), HasSubstr("invalid regular expression ((): "));
  auto bad_re = parseNamespaceElement("{a[}", false);
  ASSERT_FALSE(bad_re.has_value());
  EXPECT_THAT(bad_re.error().Text(), HasSubstr("invalid regular expression (a[): "));
}

// Serves two tables: `match` is the expected result of Match in one test and of Compatible in the
// other.
struct MatchCase {
  std::string element;
  bool filter;
  std::string s;
  bool match;
};

TEST(ElementTest, Match) {
  // Rows with the same element in both modes show that only filter mode looks inside
  // "[group=value]". "[cpu={^c}]" refuses "[cpu={c}]" because the value starts with a brace,
  // before the expression is tried, and refuses "a b c" because ^ ties the search to the first
  // character.
  const std::vector<MatchCase> cases = {
      {"cpu0", false, "cpu0", true},
      {"cpu0", false, "[cpu=cpu0]", false},
      {"cpu0", true, "cpu0", true},
      {"cpu0", true, "[cpu=cpu0]", true},
      {"cpu0", true, "[other=cpu0]", true},
      {"cpu0", true, "[cpu=cpu1]", false},
      {"cpu0", true, "[cpu0]", false},
      {"*", true, "[cpu=cpu0]", true},
      {"*", true, "a b", true},
      {"*", true, "{x}", false},
      {"*", true, "*", false},
      {"**", true, "**", false},
      {"**", true, "x", true},
      {"*", true, "", false},
      {"{^cpu}", false, "cpu0", true},
      {"{^cpu}", false, "[cpu=cpu0]", false},
      {"{^cpu}", false, "cpu 0", false},  // not an identifier
      {"{^cpu}", true, "cpu0", true},
      {"{^cpu}", true, "[g=cpu0]", true},
      {"{^cpu}", true, "[g=xcpu]", false},
      {"{^cpu}", true, "[g]", false},
      {"{^cpu}", true, "*", false},
      {"{}", true, "anything", true},
      {"{0}", true, "a10b", true},  // no implicit anchors
      {"[cpu]", true, "cpu0", true},
      {"[cpu]", true, "[cpu=cpu0]", true},
      {"[cpu]", true, "[core=cpu0]", false},
      {"[cpu]", true, "[cpu={x}]", false},
      {"[cpu]", true, "[cpu]", false},  // bracketed without "=": must be an identifier
      {"[cpu]", true, "a b", false},
      {"[cpu=cpu0]", true, "cpu0", true},
      {"[cpu=cpu0]", true, "[cpu=cpu0]", true},
      {"[cpu=cpu0]", true, "[core=cpu0]", false},
      {"[cpu=cpu0]", true, "[cpu0]", false},
      {"[cpu={^c}]", true, "cpu0", true},
      {"[cpu={^c}]", true, "a b c", false},
      {"[cpu={c}]", true, "a b c", true},  // no character check outside brackets
      {"[cpu={^c}]", true, "[cpu=c1]", true},
      {"[cpu={^c}]", true, "[core=c1]", false},
      {"[cpu={^c}]", true, "[cpu={c}]", false},
  };
  for (const auto& c : cases) {
    auto e = parseNamespaceElement(c.element, c.filter);
    ASSERT_TRUE(e.has_value()) << c.element;
    EXPECT_EQ((*e)->Match(c.s), c.match) << c.element << " against " << c.s;
  }
}

TEST(ElementTest, Compatible) {
  // Only a definition name and "[group]" can agree with something. "[cpu=0]" does not agree even
  // with its own value, nor does the filter-mode "cpu" with the same name. "[cpu]" takes any text
  // without brackets but compares the group of a bracketed one.
  const std::vector<MatchCase> cases = {
      {"cpu", false, "cpu", true},         {"cpu", false, "*", true},
      {"cpu", false, "**", true},          {"cpu", false, "{x}", true},
      {"cpu", false, "mem", false},        {"cpu", false, "[cpu=cpu]", false},
      {"[cpu]", false, "cpu0", true},      {"[cpu]", false, "anything at all", true},
      {"[cpu]", false, "[cpu]", true},     {"[cpu]", false, "[cpu=cpu0]", true},
      {"[cpu]", false, "[core=0]", false}, {"*", false, "cpu", false},
      {"[cpu=0]", false, "0", false},      {"cpu", true, "cpu", false},
  };
  for (const auto& c : cases) {
    auto e = parseNamespaceElement(c.element, c.filter);
    ASSERT_TRUE(e.has_value()) << c.element;
    EXPECT_EQ((*e)->Compatible(c.s), c.match) << c.element << " with " << c.s;
  }
}

TEST(ElementCacheTest, ParsesOncePerTextAndModeAndStaysBounded) {
  // Setting the capacity also empties both caches, so the sizes checked below do not depend on
  // which tests ran before.
  SetElementCacheCapacity(8);
  auto a = ParseElement("cached", false);
  auto b = ParseElement("cached", false);
  auto c = ParseElement("cached", true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  // The same text in the other mode lives in the other cache and is a separate element.
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ((*c)->Kind(), ElementKind::kStaticSpecificAcceptingGroup);
  EXPECT_FALSE(ParseElement("[]", false).has_value());
  EXPECT_EQ(ElementCacheSize(false), 1u);  // failures are not kept

  // Names from outside reach the cache: it keeps the newest ones only.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ParseElement("process" + std::to_string(i), false));
  // The cache fills up with "cached" and process0 to process6; process7 then pushes out "cached",
  // the oldest. After the loop process92 to process99 remain.
  EXPECT_EQ(ElementCacheSize(false), 8u);
  auto again = ParseElement("cached", false);
  ASSERT_TRUE(again);
  // `a` still holds the evicted element, so its address cannot have been reused and the comparison
  // of pointers is meaningful.
  EXPECT_NE(again->get(), a->get());  // evicted, parsed anew
  EXPECT_EQ((*again)->String(), "cached");
  // The caches belong to the whole process, so the small bound would otherwise carry over to tests
  // that run later.
  SetElementCacheCapacity(kDefaultElementCacheCapacity);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::metrictree
