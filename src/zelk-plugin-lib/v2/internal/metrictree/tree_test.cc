/*
 * Builds definition and filter trees from rule texts, asks them about namespace texts and pins
 * down the answers: refusal messages, validity and the group name found at each place. A filter
 * tree takes its definitions when it is created, and an empty definition tree given there stands
 * for having none. Rules go in before the questions, because a definition tree without rules finds
 * namespaces valid, and their order matters, because earlier rules decide which later ones are
 * accepted. MatchNsToFilter is tested apart, as it compares two texts without a tree from the
 * caller.
 */
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelk::plugin_lib::v2::internal::metrictree {
namespace {

using Strings = std::vector<std::string>;

// Adds every rule, failing the test on the first refusal.
void AddAll(TreeValidator& tree, const Strings& rules) {
  for (const auto& r : rules) {
    auto added = tree.AddRule(r);
    // A failed ASSERT returns from this helper only: the remaining rules are not added, but the
    // calling test goes on and may fail again on their absence.
    ASSERT_TRUE(added) << r << ": " << added.error().Text();
  }
}

TEST(TreeTest, DefinitionRulesThatFindNoPlace) {
  struct Case {
    Strings first;
    std::string then;
    std::string error;  // empty: accepted
  };
  // The order within a level counts: static b is accepted beside an existing [x], but [x] is
  // refused once static b is there. A definition tree also has a single first element, so /x/y
  // finds no place after /a/b.
  const std::vector<Case> cases = {
      {{"/a/b/c"}, "/a/b", "can't find a place to update tree (tree already contains rule)"},
      {{"/a/b/c"}, "/a/b/c", "can't find a place to update tree (tree already contains rule)"},
      {{"/a/b"}, "/x/y", "not implemented"},
      {{"/a/[x]/c"}, "/a/[y]/d", "there can be only one dynamic element at current level"},
      {{"/a/b/c"}, "/a/[x]/d", "only static elements may added at current level"},
      {{"/a/[x]/c"}, "/a/b/d", ""},
      {{"/a/[x]/c"}, "/a/[x]/d", ""},
      {{"/a/b/c"}, "/a/b/d", ""},
      {{"/a/b"}, "/a/*", ""},  // the last element of a definition is free
      {{},
       "/a/*/b",
       "can't add rule (/a/*/b) - some namespace elements are not allowed in "
       "definition"},
      {{}, "/a", "namespace doesn't contain valid numbers of elements (min. 2): /a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
    auto tree = NewMetricDefinition();
    AddAll(*tree, c.first);
    // A refused rule must leave no partial branch behind: /a/[y]/d shares /a with the tree before
    // it fails, so the listing is compared with this copy.
    const Strings before = tree->ListRules();
    auto r = tree->AddRule(c.then);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(tree->ListRules(), before);
    }
  }
}

TEST(TreeTest, RuleBelowALeafIsRefusedUnlessValuesMayBeAnywhere) {
  auto filter = NewMetricFilter(NewMetricDefinition());
  AddAll(*filter, {"/a/b"});
  auto r = filter->AddRule("/a/b/c");
  ASSERT_FALSE(r);
  EXPECT_EQ(filter->ListRules(), (Strings{"/a/b"}));

  auto defs = NewMetricDefinition();
  // Set before the rules go in, since /a/b/c has to pass through /a/b, which already ends a rule.
  // Afterwards both the shorter and the longer text are valid.
  defs->AllowValuesAtAnyNamespaceLevel();
  AddAll(*defs, {"/a/b", "/a/b/c"});
  EXPECT_EQ(defs->ListRules(), (Strings{"/a/b", "/a/b/c"}));
  EXPECT_TRUE(defs->IsValid("/a/b").valid);
  EXPECT_TRUE(defs->IsValid("/a/b/c").valid);
}

TEST(TreeTest, FilterRulesAgainstDefinitions) {
  auto none = NewMetricFilter(NewMetricDefinition());
  // Without definitions nothing tells which place a bare group name belongs to, so [x] is refused,
  // while [x=1] and * can be matched against a metric by themselves.
  auto dynamic = none->AddRule("/a/[x]");
  ASSERT_FALSE(dynamic);
  EXPECT_EQ(dynamic.error().Text(),
            "can't add rule (/a/[x]) - some namespace elements are not allowed in filtering when "
            "metric definition wasn't provided");
  EXPECT_TRUE(none->AddRule("/a/[x=1]"));
  EXPECT_TRUE(none->AddRule("/a/*"));

  auto defs = NewMetricDefinition();
  AddAll(*defs, {"/a/[cpu]/usage"});
  auto bound = NewMetricFilter(defs);
  EXPECT_TRUE(bound->AddRule("/a/[cpu]/usage"));
  // A filter may be shorter than the definition: cpu0 can stand for [cpu], and the missing usage
  // does not matter. In /a/b/idle below, b fits [cpu] too, but idle differs from usage.
  EXPECT_TRUE(bound->AddRule("/a/cpu0"));
  auto other = bound->AddRule("/a/b/idle");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "can't add rule (/a/b/idle) - not compatible with any metric definition");
}

TEST(TreeTest, DefinitionValidityAndGroups) {
  auto defs = NewMetricDefinition();
  AddAll(*defs, {"/a/[cpu]/usage"});

  auto v = defs->IsValid("/a/cpu0/usage");
  EXPECT_TRUE(v.valid);
  // The list has one name for each element, empty where the definition is static, so its indexes
  // match those of the namespace.
  EXPECT_EQ(v.groups, (Strings{"", "cpu", ""}));
  auto bracketed = defs->IsValid("/a/[cpu=cpu0]/usage");
  EXPECT_TRUE(bracketed.valid);
  EXPECT_EQ(bracketed.groups, (Strings{"", "cpu", ""}));
  // A bracketed text must name the definition's own group: [core=0] fails where [cpu] is defined,
  // although a plain value would pass there.
  EXPECT_FALSE(defs->IsValid("/a/[core=0]/usage").valid);

  // A partial match accepts a text that stops early, while IsValid needs it to reach the end of a
  // rule.
  EXPECT_TRUE(defs->IsPartiallyValid("/a/cpu0"));
  EXPECT_FALSE(defs->IsValid("/a/cpu0").valid);
  EXPECT_FALSE(defs->IsValid("/a/cpu0/usage/x").valid);
  EXPECT_FALSE(defs->IsValid("/b/cpu0/usage").valid);
  EXPECT_TRUE(defs->IsValid("/a/*/usage").valid);

  // A text that can't be split yields no list of groups at all, unlike a text that is split and
  // has empty names for its static elements.
  auto bad = defs->IsValid("no separator");
  EXPECT_FALSE(bad.valid);
  EXPECT_TRUE(bad.groups.empty());

  // From here on a text may go on below a complete definition, so the x that was refused after
  // usage above is now accepted.
  defs->AllowAddingUndefinedMetrics();
  EXPECT_TRUE(defs->IsValid("/a/cpu0/usage/x").valid);
  EXPECT_FALSE(defs->IsValid("/b/cpu0/usage").valid);  // nothing matched at all
}

// Views of the group names stay valid and unchanged while further rules are added; rules longer
// than a view keeps inside itself name their deep groups as the copying search does.
TEST(TreeTest, GroupViewsOutliveFurtherRulesAndLongNamespaces) {
  auto defs = NewMetricDefinition();
  defs->AllowValuesAtAnyNamespaceLevel();
  AddAll(*defs, {"/a/[cpu]/usage"});
  SplitNamespaceView split;
  ASSERT_TRUE(SplitNamespace("/a/cpu0/usage", split));
  // The view's group names point at text held by the tree, not at copies, so the checks below
  // depend on the tree keeping that text in place as it grows.
  ValidityView v = defs->IsValid(split);
  ASSERT_TRUE(v.valid);
  AddAll(*defs, {"/a/[cpu]/usage/x", "/a/[cpu]/idle", "/a/b/c"});
  // Adding 64 more children under [cpu] makes that level grow repeatedly, which would invalidate
  // the view if growing moved the group's name.
  for (int i = 0; i < 64; ++i) AddAll(*defs, {"/a/[cpu]/n" + std::to_string(i)});
  EXPECT_EQ(std::vector<std::string>(v.groups.begin(), v.groups.end()), (Strings{"", "cpu", ""}));
  EXPECT_EQ(defs->IsValid("/a/cpu0/n63").groups, (Strings{"", "cpu", ""}));

  // Counting from 0, a is 0, r is 1, the digits 1 to 8 take 2 to 9, [core] is 10, 9 is 11, [slot]
  // is 12 and leaf is 13. That gives 14 names with two of them set.
  AddAll(*defs, {"/a/r/1/2/3/4/5/6/7/8/[core]/9/[slot]/leaf"});
  const std::string text = "/a/r/1/2/3/4/5/6/7/8/c3/9/[slot=s1]/leaf";
  // This overwrites the split used for the first view, whose groups have already been compared
  // above.
  ASSERT_TRUE(SplitNamespace(text, split));
  ValidityView deep_view = defs->IsValid(split);
  Validity deep_copy = defs->IsValid(text);
  ASSERT_TRUE(deep_view.valid);
  ASSERT_TRUE(deep_copy.valid);
  Strings expected(14);
  expected[10] = "core";
  expected[12] = "slot";
  EXPECT_EQ(deep_copy.groups, expected);
  EXPECT_EQ(std::vector<std::string>(deep_view.groups.begin(), deep_view.groups.end()), expected);
  EXPECT_TRUE(defs->IsUsableForAddition(text, split, false));
}

// The definition search tries, below each level, only the child named by the text's element and
// the [group] children; wildcards, expressions and bracketed texts still meet every child they
// may agree with, and of two rules that both accept a text the later child in key order ("total"
// after "[dev]", "Total" before it) supplies the groups, as a walk over every child finds.
TEST(TreeTest, DefinitionSearchOverManySiblings) {
  auto defs = NewMetricDefinition();
  // The [dev] rules come first because a dynamic element can't join a level that already holds
  // static ones; total, Total and h can follow it.
  AddAll(*defs, {"/p/[dev]/[op]/n", "/p/[dev]/read", "/p/total/read", "/p/Total/read"});
  // The fields run from f0 to f199, so the cases probe both ends and the middle, and f200 is the
  // first that must miss.
  for (int i = 0; i < 200; ++i) AddAll(*defs, {"/p/h/[sv]/f" + std::to_string(i)});
  struct Case {
    std::string ns;
    bool valid;
    Strings groups;
  };
  const Case cases[] = {
      {"/p/sda/read", true, {"", "dev", ""}},
      {"/p/total/read", true, {"", "", ""}},
      {"/p/Total/read", true, {"", "dev", ""}},
      {"/p/[dev=total]/read", true, {"", "dev", ""}},
      {"/p/[op=total]/read", false, {"", "", ""}},
      {"/p/*/read", true, {"", "", ""}},
      {"/p/{^t}/read", true, {"", "", ""}},
      {"/p/sda/w/n", true, {"", "dev", "op", ""}},
      {"/p/sda/[op=w]/n", true, {"", "dev", "op", ""}},
      {"/p/sda/write", false, {"", "", ""}},
      {"/p/h/s1/f150", true, {"", "", "sv", ""}},
      {"/p/h/s1/f0", true, {"", "", "sv", ""}},
      {"/p/h/s1/f199", true, {"", "", "sv", ""}},
      {"/p/h/s1/f200", false, {}},
      {"/p/h/s1/*", true, {}},
      {"/p/h/[sv=s1]/f7", true, {"", "", "sv", ""}},
  };
  for (const auto& c : cases) {
    auto v = defs->IsValid(c.ns);
    EXPECT_EQ(v.valid, c.valid) << c.ns;
    // Groups are compared only for valid texts without * or {, so the lists given in the other
    // rows are not checked.
    if (v.valid && c.ns.find('*') == std::string::npos && c.ns.find('{') == std::string::npos) {
      EXPECT_EQ(v.groups, c.groups) << c.ns;
    }
  }
  EXPECT_TRUE(defs->IsPartiallyValid("/p/h/s1"));
  EXPECT_TRUE(defs->IsPartiallyValid("/p/total"));
}

// An added metric may name a group with the empty value ([node=]: a pod not on a node yet) where
// its definition has that group and the plugin allowed it for the group; other groups,
// definitions, filters and the direct match keep refusing it.
TEST(TreeTest, EmptyGroupValueOnlyInAddedMetrics) {
  auto defs = NewMetricDefinition();
  // The permission belongs to the group name: [node=] may pass from now on, while [pod=] is still
  // refused in the same tree.
  defs->AllowEmptyGroupValue("node");
  auto none = defs->IsUsableForAddition("/k/[node=]/pod", false);
  ASSERT_FALSE(none);  // without definitions no group may be named at all
  EXPECT_THAT(none.error().Text(),
              ::testing::HasSubstr("invalid character(s) used for group value []"));
  AddAll(*defs, {"/k/[node]/[pod]/up", "/k/[node]/pod"});
  auto other = defs->IsUsableForAddition("/k/n1/[pod=]/up", false);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(),
              ::testing::HasSubstr("invalid character(s) used for group value []"));
  auto strict = NewMetricDefinition();
  AddAll(*strict, {"/k/[node]/pod"});
  EXPECT_FALSE(strict->IsUsableForAddition("/k/[node=]/pod", false));
  EXPECT_TRUE(defs->IsUsableForAddition("/k/[node=]/pod", false));
  // One permitted empty value doesn't excuse another: the text fails because of [pod=].
  EXPECT_FALSE(defs->IsUsableForAddition("/k/[node=]/[pod=]/up", false));
  EXPECT_TRUE(defs->IsUsableForAddition("/k/[node=]/pod", true));
  // The first element goes through the same check, and the error counts it as index 0.
  auto first = defs->IsUsableForAddition("/[k=]/n1/pod", false);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), ::testing::HasSubstr("error at index 0"));
  // The permission covers an empty value only, not a missing name, a space in the name or an
  // unclosed bracket.
  for (const char* bad : {"/k/[=]/pod", "/k/[no de=]/pod", "/k/[node=/pod"}) {
    EXPECT_FALSE(defs->IsUsableForAddition(bad, false)) << bad;
  }
  auto v = defs->IsValid("/k/[node=]/p1/up");
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.groups, (Strings{"", "node", "pod", ""}));
  // The place below k is the group node, so an empty value given under the name pod doesn't match
  // it.
  EXPECT_FALSE(defs->IsValid("/k/[pod=]/pod").valid);

  auto rule = defs->AddRule("/k/[node=]/other");
  ASSERT_FALSE(rule);
  EXPECT_THAT(rule.error().Text(),
              ::testing::HasSubstr("invalid character(s) used for group value []"));
  auto filter = NewMetricFilter(defs);
  EXPECT_FALSE(filter->AddRule("/k/[node=]/pod"));
  // The expression {^$} matches just the empty text. The second rule is the one that accepts
  // [node=] with [pod=] below, since the third wants pod to be p1.
  AddAll(*filter, {"/k/[node]/pod", "/k/*/[pod]/up", "/k/[node={^$}]/[pod=p1]/up"});
  EXPECT_TRUE(filter->IsValid("/k/[node=]/pod").valid);
  EXPECT_TRUE(filter->IsValid("/k/[node=]/[pod=]/up").valid);
  auto only_empty = NewMetricFilter(defs);
  AddAll(*only_empty, {"/k/[node={^$}]/pod"});
  EXPECT_TRUE(only_empty->IsValid("/k/[node=]/pod").valid);
  EXPECT_FALSE(only_empty->IsValid("/k/[node=n1]/pod").valid);
  // A plain value in a filter is compared with the group's value, and n1 differs from the empty
  // one.
  auto named = NewMetricFilter(defs);
  AddAll(*named, {"/k/n1/pod"});
  EXPECT_FALSE(named->IsValid("/k/[node=]/pod").valid);
  // This tests the result itself, not the answer inside it: the call fails with an error instead
  // of reporting no match.
  EXPECT_FALSE(MatchNsToFilter("/k/[node=]/pod", "/k/*"));
}

TEST(TreeTest, EmptyTreeAcceptsEverything) {
  auto defs = NewMetricDefinition();
  auto v = defs->IsValid("/x/y/z");
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.groups, (Strings{"", "", ""}));
  // The first character of a text is its separator, so this is a single element x.
  EXPECT_TRUE(defs->IsPartiallyValid("|x"));
  EXPECT_TRUE(defs->ListRules().empty());
}

TEST(TreeTest, RecursiveAnyFilter) {
  auto filter = NewMetricFilter(NewMetricDefinition());
  // The ** stands for one or more elements: it takes b as well as b/c/d, but /a alone leaves it
  // nothing to match.
  AddAll(*filter, {"/a/**"});
  EXPECT_TRUE(filter->IsValid("/a/b/c/d").valid);
  EXPECT_TRUE(filter->IsValid("/a/b").valid);
  EXPECT_FALSE(filter->IsValid("/a").valid);
  EXPECT_FALSE(filter->IsValid("/b/c").valid);
}

TEST(TreeTest, FilterMatchesGroupValuesAndWildcards) {
  auto filter = NewMetricFilter(NewMetricDefinition());
  // Rules are compared with the value inside the brackets, so cpu0 matches [cpu=cpu0] and {^mem}
  // matches [kind=memory].
  AddAll(*filter, {"/p/cpu0/usage", "/p/{^mem}/*"});
  EXPECT_TRUE(filter->IsValid("/p/[cpu=cpu0]/usage").valid);
  EXPECT_TRUE(filter->IsValid("/p/cpu0/usage").valid);
  EXPECT_TRUE(filter->IsValid("/p/*/usage").valid);
  EXPECT_TRUE(filter->IsValid("/p/memory/free").valid);
  EXPECT_TRUE(filter->IsValid("/p/[kind=memory]/free").valid);
  EXPECT_FALSE(filter->IsValid("/p/cpu1/usage").valid);
  // A * in the queried text can agree with cpu0, but an expression there is not accepted by the
  // rule's closing *.
  EXPECT_FALSE(filter->IsValid("/p/memory/{x}").valid);
  EXPECT_TRUE(filter->IsPartiallyValid("/p/cpu0"));
}

TEST(TreeTest, IsUsableForAddition) {
  auto defs = NewMetricDefinition();
  auto none = defs->IsUsableForAddition("/a/[x=1]/b", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "metric not usable for addition");  // no rules: no groups
  AddAll(*defs, {"/a/[x]/b"});
  EXPECT_TRUE(defs->IsUsableForAddition("/a/[x=1]/b", false));
  // The last argument decides whether wildcards may stand in the text: false suits a concrete
  // metric, true a question about a whole range of them.
  EXPECT_FALSE(defs->IsUsableForAddition("/a/*/b", false));
  EXPECT_TRUE(defs->IsUsableForAddition("/a/*/b", true));
  auto unparsed = defs->IsUsableForAddition("", false);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().Text(), "invalid format of namespace: namespace too short");
}

TEST(TreeTest, ListRulesUsesSlashAndByteOrder) {
  auto defs = NewMetricDefinition();
  AddAll(*defs, {".a.b", "/a/c"});
  // Rules are listed with slashes whatever separator they came with, which also shows that .a.b
  // and /a/c share the element a.
  EXPECT_EQ(defs->ListRules(), (Strings{"/a/b", "/a/c"}));

  auto filter = NewMetricFilter(NewMetricDefinition());
  AddAll(*filter, {"|plugin|b", "|plugin|a", "|plugin|[x=1]|B"});
  // The order is that of the bytes, not of adding: '[' is 0x5B and 'a' is 0x61, so [x=1] comes
  // before a.
  EXPECT_EQ(filter->ListRules(), (Strings{"/plugin/[x=1]/B", "/plugin/a", "/plugin/b"}));
}

TEST(MatchNsToFilterTest, Prefixes) {
  struct Case {
    std::string ns;
    std::string filter;
    bool match;
  };
  // The filter has to match only the leading elements, so /a/b accepts /a/b/c. A bare [cpu] is
  // compared with the group's name and a plain cpu0 with its value, and the two texts may use
  // different separators.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true},
      {"/a/b/c", "/a/b/c", true},
      {"/a/b/c", "/a/x", false},
      {"/a/b/c", "/", true},
      {"/a/b/c", "/*", true},
      {"/a/b/c", "/**", true},
      {"/a/b/c", "/a", true},
      {"/a/b/c", "/b", false},
      {"/a/b/c", "/a/*/c", true},
      {"/a/[cpu=cpu0]/c", "/a/cpu0", true},
      {"/a/[cpu=cpu0]/c", "/a/[cpu]", true},
      {"/a/[cpu=cpu0]/c", "/a/[core]", false},
      {"/a/cpu0/c", "/a/{^cpu[0-9]$}/c", true},
      {"|a|b", "/a/b", true},
  };
  for (const auto& c : cases) {
    auto r = MatchNsToFilter(c.ns, c.filter);
    // The result says whether the texts could be compared and *r whether they match; /a/x against
    // /a/b/c is a plain false, not an error.
    ASSERT_TRUE(r) << c.ns << " " << c.filter << ": " << r.error().Text();
    EXPECT_EQ(*r, c.match) << c.ns << " " << c.filter;
  }
}

TEST(MatchNsToFilterTest, Errors) {
  // The namespace must be concrete and have at least two elements, while the filter may have one.
  // A bad filter of one element is reported without a position, a longer one with its index, 1 for
  // /a/[].
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/a/b", "/a/b/c", "namespace should have at least the same number of elements as filter"},
      {"/a", "/a", "namespace doesn't contain valid numbers of elements (min. 2): /a"},
      {"/a/*/c", "/a", "invalid format of the namespace: /a/*/c"},
      {"/a/b", "", "invalid filter: namespace too short"},
      {"/a/b", "/[]", "invalid filter: invalid character(s) used for group value []"},
      {"/a/b", "/a/[]",
       "can't parse namespace (/a/[]), error at index 1: invalid character(s) "
       "used for group value []"},
  };
  for (const auto& [ns, filter, want] : cases) {
    auto r = MatchNsToFilter(ns, filter);
    ASSERT_FALSE(r) << ns << " " << filter;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(TreeTest, DeepRulesNeedNoRecursion) {
  std::string deep;
  // With 100000 levels, one stack frame per level could exhaust the stack in adding, searching or
  // listing, and equally in destroying the tree when the test ends.
  for (int i = 0; i < 100000; ++i) deep += "/e" + std::to_string(i % 10);
  auto defs = NewMetricDefinition();
  ASSERT_TRUE(defs->AddRule(deep));
  EXPECT_TRUE(defs->IsValid(deep).valid);
  EXPECT_EQ(defs->ListRules().size(), 1u);
}

// Searches of built trees run on many threads at once while the element caches churn.
TEST(TreeConcurrencyTest, SearchesShareTreesAndCaches) {
  // The 8 threads use 4000 different names between them, far more than 16 entries can hold, so
  // entries are replaced while other threads are searching.
  SetElementCacheCapacity(16);
  auto defs = NewMetricDefinition();
  AddAll(*defs, {"/proc/[name]/cpu", "/proc/[name]/mem"});
  auto filter = NewMetricFilter(defs);
  AddAll(*filter, {"/proc/{^app}/*"});

  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread t counts from t * 1000, so no two threads share a name: thread 3 at step 7 asks
        // for db3007. Even steps make app names, which the filter accepts; the definitions accept
        // both kinds.
        std::string name = (i % 2 == 0 ? "app" : "db") + std::to_string(t * 1000 + i);
        std::string ns = "/proc/" + name + "/cpu";
        bool want = i % 2 == 0;
        if (!defs->IsValid(ns).valid) ++wrong;
        if (filter->IsValid(ns).valid != want) ++wrong;
        if (!defs->IsUsableForAddition(ns, false)) ++wrong;
        auto m = MatchNsToFilter(ns, "/proc/{^app}");
        if (!m || *m != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(ElementCacheSize(false), 16u);
  // The capacity is shared by the whole process, so it is put back for the tests that run
  // afterwards.
  SetElementCacheCapacity(kDefaultElementCacheCapacity);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::metrictree
