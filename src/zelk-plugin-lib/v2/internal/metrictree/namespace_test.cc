/*
 * Pins down splitting, parsing and usability with tables of texts and expected results. Error
 * messages are compared whole, so rewording one in the code fails here. The usability tests parse
 * each text first and assert success, so a false answer comes from the usability check and not
 * from the parser. Definition and addition cases are parsed in definition mode, filtering cases in
 * filter mode.
 */
#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

// Reduces the parsed elements to their text forms, so that a whole namespace can be compared with
// a list of strings.
std::vector<std::string> Texts(const Namespace& ns) {
  std::vector<std::string> out;
  for (const auto& e : ns.elements) out.push_back(e->String());
  return out;
}

TEST(SplitNamespaceTest, SplitsAtEverySeparator) {
  auto dots = SplitNamespace(".a.b");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->separator, '.');
  EXPECT_EQ(dots->pieces, (std::vector<std::string>{"", "a", "b"}));

  // Four separators give five pieces: the doubled one leaves an empty piece in the middle and the
  // trailing one an empty piece at the end.
  auto empties = SplitNamespace("/a//b/");
  ASSERT_TRUE(empties);
  EXPECT_EQ(empties->pieces, (std::vector<std::string>{"", "a", "", "b", ""}));

  // Also inside a group value: the split knows nothing of brackets.
  auto group = SplitNamespace("/log/[path=/var/log]/lines");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->pieces, (std::vector<std::string>{"", "log", "[path=", "var", "log]", "lines"}));

  // Walks the constant itself, so a separator added there is covered without a change here.
  for (char sep : kNamespaceSeparators) {
    auto r = SplitNamespace(std::string(1, sep) + "x");
    ASSERT_TRUE(r) << sep;
    EXPECT_EQ(r->separator, sep);
  }
}

// The views give the same pieces, also past the ones kept inside the object, and a reused view
// keeps nothing of an earlier text.
TEST(SplitNamespaceTest, ViewsAgreeWithCopies) {
  // One view serves all the texts below, which is what shows that earlier pieces are dropped.
  // "/a/b/c/d/e/f/g" makes 8 pieces and just fits the view's inline room; adding "/h" makes 9 and
  // spills to the heap.
  SplitNamespaceView view;
  for (std::string_view text :
       {"/a//b/", ".a.b", "/a/b/c/d/e/f/g", "/a/b/c/d/e/f/g/h",
        "/1/2/3/4/5/6/7/8/9/10/11/12/[g=13]/14", "/log/[path=/var/log]/x"}) {
    auto copied = SplitNamespace(text);
    ASSERT_TRUE(copied) << text;
    ASSERT_TRUE(SplitNamespace(text, view)) << text;
    EXPECT_EQ(view.separator, copied->separator) << text;
    EXPECT_EQ(std::vector<std::string>(view.pieces.begin(), view.pieces.end()), copied->pieces)
        << text;
  }
  // The view still holds the six pieces of the last text in the loop, so the emptiness check after
  // this call proves that a failed split clears them.
  EXPECT_EQ(SplitNamespace("a/b", view).error().Text(),
            "invalid namespace separator a. Allowed ones are: /\\._@-#&^?'%|");
  EXPECT_TRUE(view.pieces.empty());
  EXPECT_EQ(SplitNamespace("", view).error().Text(), "namespace too short");
}

// The last case starts with a two-byte UTF-8 character; a message that named just its first byte
// would not match.
TEST(SplitNamespaceTest, Errors) {
  EXPECT_EQ(SplitNamespace("").error().Text(), "namespace too short");
  EXPECT_EQ(SplitNamespace("a/b").error().Text(),
            "invalid namespace separator a. Allowed ones are: /\\._@-#&^?'%|");
  // The first character is named whole.
  EXPECT_EQ(SplitNamespace("\xc3\xa9/b").error().Text(),
            "invalid namespace separator \xc3\xa9. Allowed ones are: /\\._@-#&^?'%|");
}

TEST(ParseNamespaceTest, ElementsAndErrors) {
  auto dots = ParseNamespace(".a.b", false);
  ASSERT_TRUE(dots);
  EXPECT_EQ(Texts(*dots), (std::vector<std::string>{"a", "b"}));
  // The leading "/" alone decides the separator, so the dot stays an ordinary character inside the
  // first element.
  auto inner_dot = ParseNamespace("/a.b/c", false);
  ASSERT_TRUE(inner_dot);
  EXPECT_EQ(Texts(*inner_dot), (std::vector<std::string>{"a.b", "c"}));
  EXPECT_TRUE(ParseNamespace("/a/**", true));

  const std::vector<std::pair<std::string, std::string>> errors = {
      {"", "namespace too short"},
      {"a/b", "invalid namespace separator a. Allowed ones are: /\\._@-#&^?'%|"},
      {"/a", "namespace doesn't contain valid numbers of elements (min. 2): /a"},
      {"/", "namespace doesn't contain valid numbers of elements (min. 2): /"},
      {"/a/**/c", "recursive any-matcher (**) can be placed only as the last element"},
      {"/a/[]",
       "can't parse namespace (/a/[]), error at index 1: invalid character(s) used for "
       "group value []"},
      {"/a//b",
       "can't parse namespace (/a//b), error at index 1: invalid character(s) used for "
       "element []"},
  };
  for (const auto& [text, want] : errors) {
    auto r = ParseNamespace(text, false);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(NamespaceUsabilityTest, Definition) {
  struct Case {
    std::string ns;
    TreeConstraints constraints;
    bool usable;
  };
  // The two refused texts that begin with a name, apart from the flag case, fail on a middle
  // element: "*" and "[x=1]" are not allowed there, though "*" is fine at the end. "/a/b/[x]"
  // appears twice with only the flag changed, which turns the answer.
  const std::vector<Case> cases = {
      {"/a/[x]/b", kDefaultConstraints, true},
      {"/a/b/[x]", kDefaultConstraints, true},
      {"/a/b/[x]", kDefaultConstraints | lastNamespaceElementMustBeStatic, false},
      {"/a/b/*", kDefaultConstraints, true},  // the last element is free
      {"/a/*/b", kDefaultConstraints, false},
      {"/a/[x=1]/b", kDefaultConstraints, false},
      {"/[x]/b", kDefaultConstraints, false},
      {"/*/b", kDefaultConstraints, false},
  };
  for (const auto& c : cases) {
    auto ns = ParseNamespace(c.ns, false);
    ASSERT_TRUE(ns) << c.ns;
    EXPECT_EQ(ns->IsUsableForDefinition(c.constraints), c.usable) << c.ns;
  }
}

TEST(NamespaceUsabilityTest, Addition) {
  struct Case {
    std::string ns;
    TreeConstraints constraints;
    bool groups;
    bool wildcards;
    bool usable;
  };
  const TreeConstraints last_static = kDefaultConstraints | lastNamespaceElementMustBeStatic;
  // Neighbouring rows mostly change one switch at a time. "/a/b/[x=1]" is usable even with groups
  // off, because the last element is checked only under the flag. "/{a}/b" fails on its first
  // element, whatever the switches say.
  const std::vector<Case> cases = {
      {"/a/b/c", kDefaultConstraints, false, false, true},
      {"/a/[x=1]/c", kDefaultConstraints, false, false, false},
      {"/a/[x=1]/c", kDefaultConstraints, true, false, true},
      {"/a/*/c", kDefaultConstraints, true, false, false},
      {"/a/*/c", kDefaultConstraints, false, true, true},
      {"/a/[x]/c", kDefaultConstraints, true, true, false},
      {"/a/b/[x=1]", last_static, true, false, false},
      {"/a/b/[x=1]", last_static, true, true, true},
      {"/a/b/[x=1]", kDefaultConstraints, false, false, true},
      {"/{a}/b", kDefaultConstraints, true, true, false},
  };
  for (const auto& c : cases) {
    auto ns = ParseNamespace(c.ns, false);
    ASSERT_TRUE(ns) << c.ns;
    EXPECT_EQ(ns->IsUsableForAddition(c.constraints, c.groups, c.wildcards), c.usable) << c.ns;
  }
}

TEST(NamespaceUsabilityTest, Filtering) {
  struct Case {
    std::string ns;
    bool definitions;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"/a/[x]", false, false},  {"/a/[x]", true, true},  {"/a/[x={y}]", false, false},
      {"/a/[x=1]", false, true}, {"/a/*", false, true},   {"/a/{y}/**", false, true},
      {"/*/a", true, false},     {"/{a}/b", true, false},
  };
  for (const auto& c : cases) {
    // Filter mode matters here: the same text can parse to another element kind in definition
    // mode, and usability is decided by kind.
    auto ns = ParseNamespace(c.ns, true);
    ASSERT_TRUE(ns) << c.ns;
    EXPECT_EQ(ns->IsUsableForFiltering(c.definitions), c.usable) << c.ns;
  }
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::metrictree
