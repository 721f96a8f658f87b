/*
 * Pins down the text forms, separator choice, copying and tag matching of metric namespaces. Most
 * tests build their input with Of and compare whole strings, so a change of one character in the
 * format shows up. The table-driven tests print the case with each failure. The last test passes a
 * Metric through its base class to CombineAllTags, which checks the tags a view reports rather
 * than a plain map.
 */
#include "core/metric/namespace.h"

#include "core/metric/metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::core::metric {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds static elements only; tests that need a dynamic one chain AddDynamicElement onto the
// result.
Namespace Of(std::initializer_list<std::string_view> values) {
  return Namespace().AddStaticElements(values);
}

TEST(NamespaceTest, EmptyNamespace) {
  Namespace ns;
  EXPECT_EQ(ns.String(), "/");
  EXPECT_EQ(ns.StringFull(), "/");
  EXPECT_THAT(ns.Strings(), IsEmpty());
  EXPECT_THAT(ns.StringsFull(), IsEmpty());
  auto [dynamic, positions] = ns.IsDynamic();
  EXPECT_FALSE(dynamic);
  EXPECT_THAT(positions, IsEmpty());
}

TEST(NamespaceTest, EachCandidateIsChosenWhenAllBeforeItAreTaken) {
  constexpr size_t n = std::size(kSeparatorCandidates);
  // Fixes the length of the list, so adding or dropping a candidate is noticed here.
  ASSERT_EQ(n, 20u);
  for (size_t i = 0; i < n; ++i) {
    // Spread the taken candidates over several values, inside other text.
    std::vector<std::string> values = {"start"};
    // In round i the first i candidates are taken. For i = 2 the values are "start", "x/y" and
    // "x|y", and the expected text is "%start%x/y%x|y".
    for (size_t j = 0; j < i; ++j) {
      values.push_back("x" + std::string(kSeparatorCandidates[j]) + "y");
    }
    Namespace ns = Namespace().AddStaticElements(values);
    std::string sep(kSeparatorCandidates[i]);
    std::string want = sep;
    for (size_t j = 0; j < values.size(); ++j) want += (j > 0 ? sep : "") + values[j];
    EXPECT_EQ(ns.Separator(), sep) << "candidate " << i;
    EXPECT_EQ(ns.String(), want) << "candidate " << i;
  }
}

TEST(NamespaceTest, AllCandidatesTakenFallsBackToSlash) {
  std::string all;
  for (auto c : kSeparatorCandidates) all += c;
  Namespace ns = Of({"a", all});
  // Here the separator also occurs inside a value, so this text cannot be split back into its
  // elements.
  EXPECT_EQ(ns.String(), "/a/" + all);
  // Taken in one value or spread over many makes no difference.
  std::vector<std::string> spread;
  for (auto c : kSeparatorCandidates) spread.emplace_back(c);
  EXPECT_EQ(Namespace().AddStaticElements(spread).Separator(), "/");
}

TEST(NamespaceTest, SeparatorRule) {
  struct Case {
    std::string name;
    Namespace ns;
    std::string want;
  } cases[] = {
      {"slash in a value", Of({"a/b", "c"}), "|a/b|c"},
      {"slash and bar", Of({"a/b", "c|d"}), "%a/b%c|d"},
      {"non-ASCII candidate alone", Of({"\u00C4rger", "b"}), "/\u00C4rger/b"},
      {"description and name are not examined",
       Namespace{{.Value = "a", .Description = "x/y", .Name = ""},
                 {.Value = "b", .Description = "", .Name = ""}},
       "/a/b"},
      // A lone lead byte is not the character it would start, so "Ä" stays free.
      {"invalid UTF-8 takes nothing", Of({"/|%:-;_^><+=&\u32BD", "\xC3"}),
       "\u00C4/|%:-;_^><+=&\u32BD\u00C4\xC3"},
      {"decoded characters take their candidate", Of({"/|%:-;_^><+=&\u32BD", "\u00C4"}),
       "\u5927/|%:-;_^><+=&\u32BD\u5927\u00C4"},
  };
  // The case name is printed on failure, since the texts alone do not tell which rule was broken.
  for (const auto& c : cases) EXPECT_EQ(c.ns.String(), c.want) << c.name;
}

TEST(NamespaceTest, DynamicElements) {
  Namespace a = Of({"a"});
  Namespace ns = a.AddDynamicElement("host", "host name");
  EXPECT_EQ(a.size(), 1u) << "adding must not change the namespace it was called on";
  EXPECT_EQ(ns.String(), "/a/*");
  EXPECT_EQ(ns.StringFull(), "/a/[host=*]");
  EXPECT_THAT(ns.Strings(), ElementsAre("a", "*"));
  EXPECT_THAT(ns.StringsFull(), ElementsAre("a", "[host=*]"));
  auto [dynamic, positions] = ns.IsDynamic();
  EXPECT_TRUE(dynamic);
  EXPECT_THAT(positions, ElementsAre(1));
  EXPECT_EQ(ns[1], (NamespaceElement{.Value = "*", .Description = "host name", .Name = "host"}));
  EXPECT_TRUE(ns[1].IsDynamic());
  EXPECT_FALSE(ns[0].IsDynamic());

  // The separator of StringFull is chosen from the values: the brackets, the names and "=" of
  // dynamic items do not count, and a value does.
  Namespace named = Of({"x"}).AddDynamicElement("a/b", "").AddStaticElement("y");
  // The name "a/b" holds a slash, yet the separator stays "/", because names are not searched.
  EXPECT_EQ(named.StringFull(), "/x/[a/b=*]/y");
  Namespace filled = Of({"p/q"}).AddDynamicElement("n", "");
  // The element stays dynamic after its value changes, since that depends on the name alone. The
  // slash in "p/q" then makes "|" the separator.
  filled[1].Value = "v";
  EXPECT_EQ(filled.StringFull(), "|p/q|[n=v]");

  // The pair is returned by value and holds plain integers, so it stays valid after the temporary
  // namespace is gone.
  auto [many, where] = Of({"s"})
                           .AddDynamicElement("d1", "")
                           .AddStaticElement("t")
                           .AddDynamicElement("d2", "")
                           .IsDynamic();
  EXPECT_TRUE(many);
  EXPECT_THAT(where, ElementsAre(1, 3));
}

TEST(NamespaceTest, AddOperationsLeaveTheOriginal) {
  Namespace base = Of({"a", "b"});
  Namespace one = base.AddStaticElement("c");
  Namespace two = base.AddStaticElements({"x", "y"});
  // The spelled-out vector reaches the overload that takes one; the line before goes through the
  // initializer list.
  Namespace three = base.AddStaticElements(std::vector<std::string>{"z"});
  EXPECT_EQ(base.String(), "/a/b");
  EXPECT_EQ(one.String(), "/a/b/c");
  EXPECT_EQ(two.String(), "/a/b/x/y");
  EXPECT_EQ(three.String(), "/a/b/z");
  EXPECT_EQ(Of({}).String(), "/");
}

TEST(NamespaceTest, ElementOutsideGivesEmptyElement) {
  Namespace ns = Of({"a", "b"}).AddDynamicElement("n", "d");
  EXPECT_EQ(ns.Element(-1), NamespaceElement{});
  // The namespace has three elements, so 3 is the first position past the end.
  EXPECT_EQ(ns.Element(3), NamespaceElement{});
  EXPECT_EQ(ns.Element(1000), NamespaceElement{});
  EXPECT_EQ(ns.Element(0).Value, "a");
  EXPECT_EQ(ns.Element(2).Name, "n");
  EXPECT_EQ(Namespace().Element(0), NamespaceElement{});
}

TEST(NamespaceTest, TagKeyMatching) {
  Namespace abc = Of({"a", "b", "c"});
  Namespace a = Of({"a"});
  Namespace x = Of({"x"});
  Namespace star = Of({"a", "*", "c"});
  // `ns` is a reference, and several cases bind it to a temporary. Brace initialization of this
  // aggregate keeps those temporaries alive as long as the array; giving Case a constructor would
  // end that.
  struct Case {
    std::string key;
    const Namespace& ns;
    bool want;
  } cases[] = {
      {"", abc, true},
      {"/", abc, true},
      {"|", Namespace(), true},
      {"/a", abc, true},
      {"/a/b", abc, true},
      {"/a/b/c", abc, true},
      {"/a/b/c/d", abc, false},
      {"/a/*", abc, true},
      {"/a/*", a, false},
      {"/a/b/", abc, true},
      {"/a/b/", Of({"a", "b"}), true},
      {"/x/y", x, false},
      {"/a/c", abc, false},
      {"/b", abc, false},
      {"/a/q/c", star, true},  // an element "*" matches any part
      {"/*/*/*", abc, true},
      {"|a|b", abc, true},  // the key's own first character splits it
      {"|a/b", Of({"a/b"}), true},
      {"|a/b", abc, false},
      {"//", Of({""}), true},  // an empty remainder is one empty part
      {"//", a, false},
      {"/a//c", Of({"a", "", "c"}), true},
      {"\u00C4a\u00C4b", abc, true},
      {"\u00C4a\u00C4b\u00C4", Of({"a", "b"}), true},
      {"\u00C4", Namespace(), false},  // two bytes, one character: one empty part
      {"\u00C4", a, false},
      {"\u00C4", Of({"*"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesTagKey(c.key, c.ns), c.want) << c.key << " against " << c.ns.String();
  }
}

TEST(NamespaceTest, CombineAllTagsPrecedence) {
  Namespace ns = Of({"a", "b", "c"});
  Tags own = {{"k", "1"}, {"own", "o"}};
  TagsByNamespace first = {{"/a/b", {{"k", "2"}, {"m", "3"}}}, {"/x", {{"never", "1"}}}};
  TagsByNamespace second = {{"|a", {{"k", "4"}}}, {"/a/b/c/d", {{"deeper", "1"}}}};
  // "k" goes from 1 to 2 through "/a/b" and then to 4 through "|a", which is split by its own bar.
  // "/x" differs at the first element, and "/a/b/c/d" has four parts for three elements, so
  // neither adds its tag.
  Tags got = CombineAllTags(ns, own, first, second);
  EXPECT_EQ(got, (Tags{{"k", "4"}, {"m", "3"}, {"own", "o"}}));
  // Nothing given was changed.
  EXPECT_EQ(own, (Tags{{"k", "1"}, {"own", "o"}}));
  EXPECT_EQ(first.at("/a/b").at("k"), "2");

  EXPECT_EQ(CombineAllTags(ns, {}, {}, {}), Tags{});
  // The empty key is shorter than two bytes and therefore applies to this namespace too.
  EXPECT_EQ(CombineAllTags(ns, {}, {{"", {{"all", "y"}}}}, {}), (Tags{{"all", "y"}}));
  EXPECT_EQ(CombineAllTags(ns, {{"k", "1"}}, {{"/a/b", {{"k", "2"}}}}, {}), (Tags{{"k", "2"}}));
}

// A collected metric as plugin control sees it: the tags it is published with come from its own
// view, whatever the record behind it keeps.
class FakeMetric final : public Metric {
 public:
  // The types are written with `metric::` because the methods Namespace and Tags below hide the
  // plain names inside the class.
  FakeMetric(metric::Namespace ns, metric::Tags tags)
      : ns_(std::move(ns)), tags_(std::move(tags)) {}
  std::shared_ptr<cdata::ConfigDataNode> Config() const override { return nullptr; }
  // A fixed value, as with the other getters that return constants: the test that uses this class
  // looks at the namespace, the tags and the null Config.
  pkg::value::Value Data() const override { return pkg::value::Value(int64_t{42}); }
  std::string Description() const override { return ""; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return pkg::timefmt::kZeroTime; }
  metric::Namespace Namespace() const override { return ns_; }
  metric::Tags Tags() const override { return tags_; }
  pkg::timefmt::TimePoint Timestamp() const override { return pkg::timefmt::kZeroTime; }
  std::string Unit() const override { return "B"; }
  pkg::semverutil::Version Version() const override { return {}; }

 private:
  metric::Namespace ns_;
  metric::Tags tags_;
};

TEST(NamespaceTest, CombineAllTagsOfAMetricView) {
  std::unique_ptr<Metric> m =
      std::make_unique<FakeMetric>(Of({"intel", "cpu", "0"}), Tags{{"host", "h1"}});
  Tags got = CombineAllTags(m->Namespace(), m->Tags(), {{"/intel/cpu", {{"dc", "east"}}}},
                            {{"/intel/*/0", {{"host", "h2"}}}});
  EXPECT_EQ(got, (Tags{{"dc", "east"}, {"host", "h2"}}));
  EXPECT_EQ(m->Config(), nullptr);
}

}  // namespace
}  // namespace zelk::core::metric
