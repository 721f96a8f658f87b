// The metric type trie on its own: the shapes of the walk (a node with a table and children, a
// node without children), version selection, listings, removals and the messages.
#include "control/v1/mttrie.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/plugin/types.h"

namespace zelk::control::v1 {
namespace {

using core::metric::Namespace;
using pkg::semverutil::Version;

Version V(std::string_view text) { return *pkg::semverutil::FromString(text); }

std::shared_ptr<catalogedPlugin> Plugin(const std::string& name, std::string_view version) {
  return std::make_shared<catalogedPlugin>(name, V(version), false,
                                           core::plugin::PluginType::kCollector, "loaded",
                                           "/bin/" + name, std::nullopt, nullptr);
}

// "/a/{host}/d": "{host}" is a dynamic element named host.
Namespace Ns(std::string_view text) {
  Namespace ns;
  size_t start = 1;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string e(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (e.size() > 2 && e.front() == '{' && e.back() == '}') {
      ns = ns.AddDynamicElement(e.substr(1, e.size() - 2), "");
    } else {
      ns = ns.AddStaticElement(e);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ns;
}

std::vector<std::string> Path(std::string_view text) { return Ns(text).Strings(); }

std::shared_ptr<metricType> Type(std::string_view ns, std::string_view version,
                                 std::shared_ptr<catalogedPlugin> plugin = Plugin("p", "1.0.0")) {
  auto mt = std::make_shared<metricType>();
  mt->Plugin = std::move(plugin);
  mt->namespace_ = Ns(ns);
  mt->version = V(version);
  return mt;
}

// "<namespace text>/<version>" of each record, in order.
std::vector<std::string> Keys(const Result<MetricTypes>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& mt : *r) out.push_back(mt->Key());
  return out;
}

using Strings = std::vector<std::string>;

TEST(MTTrieTest, NodeWithTableAndChildrenAndWildcardsAtTheEnd) {
  MTTrie trie;
  trie.Add(Type("/a/b", "1.0.0"));
  trie.Add(Type("/a/b/c", "1.0.0"));
  trie.Add(Type("/a/b", "2.0.0"));
  trie.Add(Type("/x", "1.0.0"));
  // Node b has a table and children: a trailing "*" gives the node itself, then what is below.
  EXPECT_EQ(Keys(trie.GetMetrics(Path("/a/*"), Version{})),
            (Strings{"/a/b/2.0.0", "/a/b/c/1.0.0"}));
  EXPECT_EQ(Keys(trie.GetMetrics(Path("/a/b/*"), Version{})),
            (Strings{"/a/b/2.0.0", "/a/b/c/1.0.0"}));
  EXPECT_EQ(Keys(trie.GetVersions(Path("/a/*"))),
            (Strings{"/a/b/1.0.0", "/a/b/2.0.0", "/a/b/c/1.0.0"}));
  // /a/b/c has no children: a trailing "*" below it finds nothing, not /a/b/c itself.
  EXPECT_EQ(Keys(trie.GetMetrics(Path("/a/b/c/*"), Version{})),
            (Strings{"error: Metric not found: /a/b/c/* (version: 0.0.0)"}));
  EXPECT_EQ(Keys(trie.GetMetrics(Path("/*"), Version{})),
            (Strings{"/a/b/2.0.0", "/a/b/c/1.0.0", "/x/1.0.0"}));
}

TEST(MTTrieTest, VersionSelection) {
  MTTrie trie;
  trie.Add(Type("/a/b", "1.0.0"));
  trie.Add(Type("/a/b", "2.0.0"));
  trie.Add(Type("/a/b", "10.0.0"));
  trie.Add(Type("/a/c", "2.0.0"));
  trie.Add(Type("/a/d", "1.0.0+build.7"));
  struct Case {
    std::string ns;
    Version version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/a/b", Version{}, "/a/b/10.0.0"},  // the latest by precedence, not by text
      {"/a/b", pkg::semverutil::AnyNewerVersion(), "/a/b/10.0.0"},
      {"/a/b", V("0.0.0-rc.1"), "/a/b/10.0.0"},
      {"/a/b", V("2.0.0"), "/a/b/2.0.0"},
      {"/a/c", V("1.0.0"), "error: Metric not found: /a/c (version: 1.0.0)"},
      // Matching by text: build metadata must match.
      {"/a/d", V("1.0.0"), "error: Metric not found: /a/d (version: 1.0.0)"},
      {"/a/d", V("1.0.0+build.7"), "/a/d/1.0.0+build.7"},
  };
  for (const auto& c : cases) {
    auto got = trie.GetMetric(Path(c.ns), c.version);
    EXPECT_EQ(got ? (*got)->Key() : "error: " + got.error().Text(), c.want)
        << c.ns << " " << c.version.String();
  }
}

TEST(MTTrieTest, AmbiguityAndEmptyRequests) {
  MTTrie trie;
  trie.Add(Type("/a/b", "1.0.0"));
  trie.Add(Type("/a/c", "1.0.0"));
  auto two = trie.GetMetric(Path("/a/*"), V("1.0.0"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "Incoming namespace `/a/*` is too ambiguous (version: 1.0.0)");

  const std::string empty =
      "Incorrect format of requested metric, empty list of namespace elements";
  EXPECT_EQ(trie.GetMetrics({}, Version{}).error().Text(), empty);
  EXPECT_EQ(trie.GetMetric({}, Version{}).error().Text(), empty);
  EXPECT_EQ(trie.GetVersions({}).error().Text(), empty);
  EXPECT_EQ(trie.GetVersions(Path("/q")).error().Text(), "Metric not found: /q");
}

TEST(MTTrieTest, ReplacingAndKeepingVersions) {
  MTTrie trie;
  auto first = Type("/a/b", "1.0.0", Plugin("one", "1.0.0"));
  auto second = Type("/a/b", "1.0.0", Plugin("two", "1.0.0"));
  trie.Add(first);
  trie.Add(second);
  auto got = trie.GetMetric(Path("/a/b"), V("1.0.0"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);  // the record itself, and the later one
  trie.Add(Type("/a/b", "3.0.0"));
  EXPECT_EQ(Keys(trie.GetVersions(Path("/a/b"))), (Strings{"/a/b/1.0.0", "/a/b/3.0.0"}));
  EXPECT_EQ((*trie.GetMetric(Path("/a/b"), Version{}))->Key(), "/a/b/3.0.0");
}

TEST(MTTrieTest, FetchListsSubtreesAndRemovalsKeepNodes) {
  MTTrie trie;
  // Fetch of the empty path on an empty trie: an empty list, no error.
  ASSERT_TRUE(trie.Fetch({}));
  EXPECT_TRUE(trie.Fetch({})->empty());

  auto p1 = Plugin("one", "1.0.0");
  auto p2 = Plugin("two", "1.0.0");
  trie.Add(Type("/s", "1.0.0", p1));  // a single element: on the first level
  trie.Add(Type("/a/b", "1.0.0", p1));
  trie.Add(Type("/a/{host}/c", "1.0.0", p2));
  EXPECT_EQ(Keys(trie.Fetch({})), (Strings{"/a/*/c/1.0.0", "/a/b/1.0.0", "/s/1.0.0"}));
  // Fetch matches exactly: "*" is only the child named "*".
  EXPECT_EQ(Keys(trie.Fetch(Path("/a/*"))), (Strings{"/a/*/c/1.0.0"}));
  EXPECT_EQ(Keys(trie.Fetch(Path("/a"))), (Strings{"/a/*/c/1.0.0", "/a/b/1.0.0"}));
  EXPECT_EQ(trie.String(),
            "/a/*/c/1.0.0 => collector/two/1.0.0\n"
            "/a/b/1.0.0 => collector/one/1.0.0\n"
            "/s/1.0.0 => collector/one/1.0.0\n");

  trie.DeleteByPlugin(*p1);
  EXPECT_EQ(Keys(trie.Fetch({})), (Strings{"/a/*/c/1.0.0"}));
  EXPECT_EQ(trie.Fetch(Path("/a/b")).error().Text(),
            "No metric found below the given namespace: /a/b");
  EXPECT_EQ(trie.Fetch(Path("/s")).error().Text(), "No metric found below the given namespace: /s");
  // The emptied node stays: a lookup reaches it and finds no version there.
  EXPECT_EQ(trie.GetMetric(Path("/a/b"), Version{}).error().Text(),
            "Metric not found: /a/b (version: 0.0.0)");
  EXPECT_EQ(trie.String(), "/a/*/c/1.0.0 => collector/two/1.0.0\n");
}

TEST(MTTrieTest, RemoveDropsTheSubtree) {
  MTTrie trie;
  trie.Add(Type("/a/b", "1.0.0"));
  trie.Add(Type("/a/b/c", "1.0.0"));
  trie.Add(Type("/ab", "1.0.0"));
  EXPECT_EQ(trie.Remove(Path("/x")).error().Text(), "Metric not found: /x");
  EXPECT_EQ(trie.Remove(Path("/a/q")).error().Text(), "Metric not found: /a/q");
  EXPECT_FALSE(trie.Remove({}));
  ASSERT_TRUE(trie.Remove(Path("/a")));
  EXPECT_EQ(Keys(trie.Fetch({})), (Strings{"/ab/1.0.0"}));
  EXPECT_EQ(trie.GetVersions(Path("/a/*")).error().Text(), "Metric not found: /a/*");
}

TEST(MTTrieTest, RemoveMetricGoesByPrecedence) {
  MTTrie trie;
  trie.Add(Type("/a", "1.0.0"));
  trie.Add(Type("/a", "2.0.0"));
  trie.RemoveMetric(*Type("/a", "1.0.0"));
  trie.RemoveMetric(*Type("/nowhere", "1.0.0"));  // no node: nothing happens
  EXPECT_EQ(Keys(trie.Fetch({})), (Strings{"/a/2.0.0"}));
}

}  // namespace
}  // namespace zelk::control::v1
