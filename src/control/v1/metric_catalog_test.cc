// The metric catalog: namespace rules for advertised metric types, lookups with wildcards,
// versions, tuples and dynamic elements, plugin records, unloading, subscription counts, failure
// logs, and many threads at once. The collector types are built as the mock collector of
// testing/plugins advertises them.
#include "control/v1/metric_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cdata/node.h"
#include "core/cpolicy/policy.h"
#include "core/cpolicy/rule.h"
#include "core/ctypes/ctypes.h"
#include "core/plugin/types.h"
#include "pkg/log/log.h"

namespace zelk::control::v1 {
namespace {

using core::metric::Namespace;
using pkg::semverutil::Version;
using Strings = std::vector<std::string>;

// The result is dereferenced unchecked, so the text must parse as a version; pass literals known
// to be valid.
Version V(std::string_view text) { return *pkg::semverutil::FromString(text); }

// "/a/{host}/d": "{host}" is a dynamic element named host (value "*").
Namespace Ns(std::string_view text) {
  Namespace ns;
  // Starting at 1 skips the leading slash. An empty text gives an empty namespace because 1 > 0,
  // while "/" gives one empty element and "/a/" gives "a" followed by an empty element.
  size_t start = 1;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    // For "/a/{host}/d" the first pass takes substr(1, 1), "a", and the second substr(3, 6),
    // "{host}". With no further slash, npos takes the rest of the text.
    std::string e(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    // The length test keeps "{}" a static element, since a dynamic element needs a name between
    // the braces.
    if (e.size() > 2 && e.front() == '{' && e.back() == '}') {
      ns = ns.AddDynamicElement(e.substr(1, e.size() - 2), "dynamic element");
    } else {
      ns = ns.AddStaticElement(e);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ns;
}

// A loaded plugin as the catalog sees it.
class FakePlugin final : public core::CatalogedPlugin {
 public:
  // The policy may be null; the refusal test passes nullptr to get a plugin that the catalog turns
  // away.
  FakePlugin(std::string name, pkg::semverutil::Version version,
             std::shared_ptr<core::cpolicy::ConfigPolicy> policy)
      : name_(std::move(name)), version_(std::move(version)), policy_(std::move(policy)) {}

  bool IsSigned() const override { return true; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override {
    // A fixed instant, so the time in a plugin record can be compared for equality with the
    // plugin's own.
    return pkg::timefmt::TimePoint(std::chrono::seconds(1700000000));
  }
  std::string Name() const override { return name_; }
  std::string PluginPath() const override { return "/opt/plugins/" + name_; }
  // Hands out the stored pointer itself, not a copy, so tests can compare pointers to tell whether
  // a record shares this policy or has its own.
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override { return policy_; }
  std::string Status() const override { return "loaded"; }
  std::string TypeName() const override { return "collector"; }
  pkg::semverutil::Version Version() const override { return version_; }

  // The same policy without the const; the dynamic copy test uses it to reach the plugin's live
  // node.
  std::shared_ptr<core::cpolicy::ConfigPolicy> policy_mutable() const { return policy_; }

 private:
  std::string name_;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::cpolicy::ConfigPolicy> policy_;
};

// The mock collector's policy: under zelk/mock, string "name" (default "mock") and integer
// "count".
std::shared_ptr<core::cpolicy::ConfigPolicy> MockPolicy() {
  auto node = core::cpolicy::ConfigPolicyNode::New();
  node->Add({*core::cpolicy::StringRule::New("name", false, "mock"),
             *core::cpolicy::IntRule::New("count", false)});
  auto policy = std::make_shared<core::cpolicy::ConfigPolicy>();
  // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, so it
  // compiles only in functions that return void.
  EXPECT_TRUE(policy->Add({"zelk", "mock"}, node));
  return policy;
}

// Each call builds a new policy, so two mocks share no policy nodes even when their versions are
// equal.
std::shared_ptr<FakePlugin> Mock(std::string_view version) {
  return std::make_shared<FakePlugin>("mock", V(version), MockPolicy());
}

// An advertised metric type: the namespace, the version the manager settled, tags and texts.
std::shared_ptr<metricType> Advertised(std::string_view ns, Version version) {
  // Plugin and policy stay null here, as linking them is the catalog's work. Callers pass the
  // dereferenced temporary straight to AddAdvertisedMetricType, so the catalog must file a record
  // of its own and not keep the reference.
  auto mt = std::make_shared<metricType>();
  mt->namespace_ = Ns(ns);
  mt->version = std::move(version);
  mt->tags = std::make_shared<const core::metric::Tags>(
      core::metric::Tags{{"plugin_running_on", "host-a"}});
  mt->unit = "count";
  mt->description = "mock metric";
  return mt;
}

const Strings kMockCatalogue = {"/zelk/mock/foo", "/zelk/mock/bar", "/zelk/mock/{host}/baz"};

// Catalogs the mock collector's three metric types for `plugin`, as the manager does.
void LoadMock(metricCatalog& catalog, const FakePlugin& plugin) {
  // The order of the list matters: the Keys() check after a single load expects the texts in the
  // order they were filed.
  for (const auto& ns : kMockCatalogue) {
    ASSERT_TRUE(catalog.AddAdvertisedMetricType(plugin, *Advertised(ns, plugin.Version())));
  }
}

// A failed ASSERT in here returns from the helper alone; the calling test goes on and may then
// report further mismatches.
void AddType(metricCatalog& catalog, std::string_view ns, std::string_view version,
             const std::string& plugin = "p") {
  auto p = std::make_shared<FakePlugin>(plugin, V(version), MockPolicy());
  ASSERT_TRUE(catalog.AddAdvertisedMetricType(*p, *Advertised(ns, V(version))));
}

// The namespace texts and versions of a lookup, or its error.
Strings Found(const Result<MetricTypes>& r) {
  // An error becomes a one-element list, so a table of cases can hold successes and failures in
  // one column. The order of the results is kept and therefore checked too.
  if (!r) return {"error: " + r.error().Text()};
  Strings out;
  for (const auto& mt : *r) out.push_back(mt->Key());
  return out;
}

class MetricCatalogTest : public ::testing::Test {
 protected:
  // The catalog is a member initializer, so it exists before SetUp starts the capture. The log
  // tests therefore need an existing catalog's messages to reach a sink put in later. Each test
  // gets a new fixture, hence an empty catalog.
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<metricCatalog> catalog_ = newMetricCatalog();
};

TEST_F(MetricCatalogTest, WildcardsMatchOneLevelAndExactChildrenWin) {
  AddType(*catalog_, "/a/b/c", "1.0.0");
  AddType(*catalog_, "/a/{x}/d", "1.0.0");
  AddType(*catalog_, "/a/c", "1.0.0");
  struct Case {
    std::string request;
    Strings want;
  };
  const std::vector<Case> cases = {
      // The exact child b wins; the dynamic child is not tried.
      {"/a/b/d", {"error: Metric not found: /a/b/d (version: 0.0.0)"}},
      // No exact child x: the dynamic child serves it, its copy carrying x.
      {"/a/x/d", {"/a/x/d/1.0.0"}},
      // A "*" in the middle stands for exactly one level.
      {"/*/c", {"/a/c/1.0.0"}},
      {"/a/*", {"/a/*/d/1.0.0", "/a/b/c/1.0.0", "/a/c/1.0.0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(catalog_->GetMetrics(Ns(c.request), Version{})), c.want) << c.request;
  }
}

TEST_F(MetricCatalogTest, LatestVersionAndNotFoundMessages) {
  AddType(*catalog_, "/a/b", "1.0.0", "one");
  AddType(*catalog_, "/a/b", "2.0.0", "two");
  AddType(*catalog_, "/c/d", "2.0.0");
  // The any-newer marker and the zero version both ask for the latest, here 2.0.0 from plugin
  // "two". A version above zero is matched exactly.
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/a/b"), pkg::semverutil::AnyNewerVersion())),
            (Strings{"/a/b/2.0.0"}));
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/a/b"), Version{})), (Strings{"/a/b/2.0.0"}));
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/a/b"), V("1.0.0"))), (Strings{"/a/b/1.0.0"}));
  // Only 2.0.0 is filed under /c/d, so asking for 1.0.0 fails; a newer version does not stand in
  // for an exact one.
  auto missing = catalog_->GetMetric(Ns("/c/d"), V("1.0.0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Metric not found: /c/d (version: 1.0.0)");

  // The plugin of the metric type found; every plugin serving some version.
  auto plugin = catalog_->GetPlugin(Ns("/a/b"), Version{});
  ASSERT_TRUE(plugin);
  EXPECT_EQ((*plugin)->Name(), "two");
  auto plugins = catalog_->GetPlugins(Ns("/a/b"));
  ASSERT_TRUE(plugins);
  Strings names;
  for (const auto& p : *plugins) names.push_back(p->Name() + "/" + p->Version().String());
  // Sorted first, so the test does not depend on the order in which GetPlugins lists the plugins.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"one/1.0.0", "two/2.0.0"}));
  // GetPlugins takes no version, so its message has none, unlike the one from GetMetric.
  EXPECT_EQ(catalog_->GetPlugins(Ns("/none")).error().Text(), "Metric not found: /none");
}

TEST_F(MetricCatalogTest, AdvertisedNamespaceRules) {
  auto plugin = Mock("1.0.0");
  struct Case {
    Namespace ns;
    std::string want;  // empty: cataloged
  };
  // The elements are built by hand because Ns() cannot write the refused shapes, such as a name on
  // the value "h1" or a "*" without a name.
  const auto dyn = [](std::string name, std::string value) {
    return core::metric::NamespaceElement{.Value = std::move(value), .Name = std::move(name)};
  };
  const auto st = [](std::string value) {
    return core::metric::NamespaceElement{.Value = std::move(value)};
  };
  // A named "*" is accepted in the middle but not at the end, so the first row fails although its
  // element is well formed. A tuple needs both the parentheses and a semicolon, which is why "(b)"
  // and "b;c" pass. An asterisk inside a value, as in "a*b", is no obstacle, and an empty
  // namespace is cataloged.
  const std::vector<Case> cases = {
      {Namespace({st("a"), dyn("host", "*")}),
       "Metric namespace /a/* ends with an asterisk is not allowed"},
      {Namespace({st("a"), st("*"), st("b")}),
       "A dynamic element * requires a name for namespace /a/*/b."},
      {Namespace({st("a"), dyn("host", "h1"), st("b")}),
       "A static element h1 should not define name host for namespace /a/h1/b."},
      {Namespace({st("a"), st("(b;c)"), st("d")}),
       "A element (b;c) should not define tuple for namespace /a/(b;c)/d."},
      {Namespace({st("a"), st("b*")}),
       "Metric namespace /a/b* ends with an asterisk is not allowed"},
      // The values joined without separators end with "*".
      {Namespace({st("a*"), st("")}), "Metric namespace /a*/ ends with an asterisk is not allowed"},
      {Namespace({st("a"), st("(b)"), st("x")}), ""},
      {Namespace({st("a"), st("b;c"), st("x")}), ""},
      {Namespace({st("a*b"), st("y")}), ""},
      {Namespace(), ""},
  };
  for (const auto& c : cases) {
    auto mt = std::make_shared<metricType>();
    mt->namespace_ = c.ns;
    mt->version = V("1.0.0");
    auto r = catalog_->AddAdvertisedMetricType(*plugin, *mt);
    // The namespace is streamed so that a failing row can be told from the others.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.ns.String();
  }
}

TEST_F(MetricCatalogTest, RefusalsAreLoggedWithTheNamespaceOnOneLine) {
  auto plugin = Mock("1.0.0");
  auto mt = std::make_shared<metricType>();
  // The dynamic element at the end brings the refusal; the line break in the first element is
  // there to see how the text is logged.
  mt->namespace_ = Namespace().AddStaticElements({"a\nforged=1", "b"}).AddDynamicElement("h", "");
  auto r = catalog_->AddAdvertisedMetricType(*plugin, *mt);
  ASSERT_FALSE(r);
  // The caller gets the namespace unchanged, line break included. The log entry has a shorter
  // message, and there "a\nforged=1" becomes "aforged=1", so a name cannot start a second log
  // line.
  EXPECT_EQ(r.error().Text(),
            "Metric namespace /a\nforged=1/b/* ends with an asterisk is not allowed");
  auto logged = sink_->WithMessage("error adding loaded metric type");
  // A fatal check, because the lines below index logged[0].
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")),
            "Metric namespace /aforged=1/b/* is invalid");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_block")), "add-loaded-metric-type");
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_module")), "control");

  // A plugin without a policy.
  FakePlugin bare("bare", V("1.0.0"), nullptr);
  // The namespace "/ok" is valid, so the missing policy is the sole reason for the refusal.
  // newCatalogedPlugin would accept a null policy, which means the catalog checks for it
  // separately.
  auto nil = catalog_->AddAdvertisedMetricType(bare, *Advertised("/ok", V("1.0.0")));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "Config policy is nil");
  // The sink has not been cleared, so the count is the earlier refusal plus this one.
  EXPECT_EQ(sink_->WithMessage("error adding loaded metric type").size(), 2u);
  // Neither refused type may leave a key behind.
  EXPECT_TRUE(catalog_->Keys().empty());

  // Failed lookups are logged too, their error on one line.
  sink_->Clear();
  // Both the carriage return and the line feed are dropped from the logged text, which turns
  // "/x\r\ny" into "/xy".
  EXPECT_FALSE(catalog_->GetMetric(Ns("/x\r\ny"), Version{}));
  auto lookup = sink_->WithMessage("error getting metric");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(lookup[0].fields.at("_block")), "get-metric");
  EXPECT_EQ(pkg::value::Sprint(lookup[0].fields.at("error")),
            "Metric not found: /xy (version: 0.0.0)");
}

TEST_F(MetricCatalogTest, MockCollectorTypesTuplesAndDynamicCopies) {
  auto mock = Mock("1.0.0");
  LoadMock(*catalog_, *mock);
  // Keys come in filing order here, and the dynamic element shows as "*", not by its name.
  EXPECT_EQ(catalog_->Keys(), (Strings{"/zelk/mock/foo", "/zelk/mock/bar", "/zelk/mock/*/baz"}));
  // The wildcard lookup sorts its results by namespace text, "*" before "bar" before "foo",
  // whereas the tuple lookup below keeps the order of the tuple's items.
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/zelk/mock/*"), Version{})),
            (Strings{"/zelk/mock/*/baz/1.0.0", "/zelk/mock/bar/1.0.0", "/zelk/mock/foo/1.0.0"}));
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/zelk/mock/(foo;bar)"), Version{})),
            (Strings{"/zelk/mock/foo/1.0.0", "/zelk/mock/bar/1.0.0"}));

  auto copy = catalog_->GetMetric(Ns("/zelk/mock/host1/baz"), Version{});
  ASSERT_TRUE(copy) << copy.error().Text();
  // Namespace() returns by value; binding the result to a const reference keeps that temporary
  // alive to the end of the test.
  const Namespace& got = (*copy)->Namespace();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].Value, "host1");
  EXPECT_EQ(got[2].Name, "host");
  EXPECT_EQ(got[2].Description, "dynamic element");
  EXPECT_EQ((*copy)->Tags(), (core::metric::Tags{{"plugin_running_on", "host-a"}}));
  EXPECT_EQ((*copy)->Unit(), "count");
  // The catalog keeps "*".
  auto stored = catalog_->GetVersions(Ns("/zelk/mock/*/baz"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]->Namespace()[2].Value, "*");
  // The lookup for host1 gives a separate object. If it wrote "host1" into the stored record,
  // later lookups for other hosts would no longer match the dynamic element.
  EXPECT_NE(stored->front(), *copy);

  // The copy's policy node comes from the plugin record's own copy of the policy: same rules,
  // not the loaded plugin's node.
  auto live = mock->policy_mutable()->Get({"zelk", "mock", "*", "baz"});
  ASSERT_TRUE((*copy)->Policy());
  // Compares pointers: a different node with the same rules shows that the policy was copied and
  // not shared.
  EXPECT_NE((*copy)->Policy(), live);
  ASSERT_EQ((*copy)->Policy()->RulesAsTable().size(), 2u);
  EXPECT_EQ((*copy)->Policy()->RulesAsTable()[1].Name, live->RulesAsTable()[1].Name);
  EXPECT_TRUE((*copy)->Policy()->HasRules());

  // The plugin record: taken from the loaded plugin when the type was cataloged.
  const auto& record = (*copy)->Plugin;
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Name(), "mock");
  EXPECT_EQ(record->TypeName(), "collector");
  EXPECT_EQ(record->Status(), "loaded");
  EXPECT_TRUE(record->IsSigned());
  EXPECT_EQ(record->PluginPath(), "/opt/plugins/mock");
  EXPECT_EQ(record->LoadedTimestamp(), mock->LoadedTimestamp());
  EXPECT_NE(record->Policy(), mock->Policy());

  // A copy belongs to its caller: its configuration is its own.
  (*copy)->config = core::cdata::ConfigDataNode::New({});
  // The copy constructor copies the config pointer, so setting a new node on the copy replaces the
  // copy's pointer alone and the stored record keeps its null.
  EXPECT_EQ((*stored)[0]->Config(), nullptr);
}

TEST_F(MetricCatalogTest, MarkerFetchGivesTheNewestMockOnly) {
  auto mock1 = Mock("1.0.0");
  auto mock2 = Mock("2.0.0");
  LoadMock(*catalog_, *mock1);
  LoadMock(*catalog_, *mock2);
  // The newest version is picked per namespace, so six stored records give three results.
  auto marker = catalog_->GetMetrics(Ns("/zelk/mock/*"), pkg::semverutil::AnyNewerVersion());
  EXPECT_EQ(Found(marker),
            (Strings{"/zelk/mock/*/baz/2.0.0", "/zelk/mock/bar/2.0.0", "/zelk/mock/foo/2.0.0"}));
  for (const auto& mt : *marker) EXPECT_EQ(mt->Plugin->Version(), V("2.0.0"));
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/zelk/mock/foo"), V("1.0.0"))),
            (Strings{"/zelk/mock/foo/1.0.0"}));
  // Fetch applies no version filter and lists the versions of a namespace from oldest to newest.
  EXPECT_EQ(Found(catalog_->Fetch(Ns("/zelk/mock/foo"))),
            (Strings{"/zelk/mock/foo/1.0.0", "/zelk/mock/foo/2.0.0"}));
  EXPECT_EQ(catalog_->GetPlugins(Ns("/zelk/mock/foo"))->size(), 2u);
  // Three texts, each once.
  EXPECT_EQ(catalog_->Keys().size(), 3u);

  // Unloading version 2 leaves version 1 as the latest.
  catalog_->RmPluginMetrics(*mock2);
  // The zero version now resolves to 1.0.0, so the latest has to be worked out from what is still
  // filed and not remembered from before the unload.
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/zelk/mock/foo"), Version{})),
            (Strings{"/zelk/mock/foo/1.0.0"}));
  // After an unload the keys come in sorted order, no longer in the filing order seen after a
  // plain load.
  EXPECT_EQ(catalog_->Keys(), (Strings{"/zelk/mock/*/baz", "/zelk/mock/bar", "/zelk/mock/foo"}));
  catalog_->RmPluginMetrics(*mock1);
  EXPECT_TRUE(catalog_->Keys().empty());
  // An empty namespace asks for the whole catalog. With nothing filed that is a success with an
  // empty list, not a "not found" error.
  auto all = catalog_->Fetch(Namespace());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(MetricCatalogTest, TupleExpansion) {
  AddType(*catalog_, "/a/b/d", "1.0.0");
  AddType(*catalog_, "/a/c/d", "1.0.0");
  AddType(*catalog_, "/a/e/d", "1.0.0");
  // These four types cover each pairing of (b;c) with (x;y), so the request with two tuples can be
  // met in full: 2 x 2 = 4 namespaces.
  AddType(*catalog_, "/t/b/x", "1.0.0");
  AddType(*catalog_, "/t/b/y", "1.0.0");
  AddType(*catalog_, "/t/c/x", "1.0.0");
  AddType(*catalog_, "/t/c/y", "1.0.0");
  AddType(*catalog_, "/h/{host}/x", "1.0.0");
  struct Case {
    std::string request;
    Strings want;
  };
  // Results follow the items as written, so "(c;b)" lists c first, and with two tuples the
  // rightmost varies fastest. Spaces around an item are trimmed. "(b;*)" gives b once, not twice,
  // because the whole tuple turns into "*". "/h/(h1;h2)/x" makes two copies out of one stored
  // type.
  const std::vector<Case> cases = {
      {"/a/(b;c)/d", {"/a/b/d/1.0.0", "/a/c/d/1.0.0"}},
      {"/a/(c;b)/d", {"/a/c/d/1.0.0", "/a/b/d/1.0.0"}},
      {"/a/( b ; c )/d", {"/a/b/d/1.0.0", "/a/c/d/1.0.0"}},
      // A "*" anywhere in a tuple makes it "*".
      {"/a/(b;*)/d", {"/a/b/d/1.0.0", "/a/c/d/1.0.0", "/a/e/d/1.0.0"}},
      // Any expanded namespace that finds nothing fails the whole request.
      {"/a/(b;q)/d", {"error: Metric not found: /a/q/d (version: 0.0.0)"}},
      {"/t/(b;c)/(x;y)", {"/t/b/x/1.0.0", "/t/b/y/1.0.0", "/t/c/x/1.0.0", "/t/c/y/1.0.0"}},
      {"/h/(h1;h2)/x", {"/h/h1/x/1.0.0", "/h/h2/x/1.0.0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Found(catalog_->GetMetrics(Ns(c.request), Version{})), c.want) << c.request;
  }
  // GetMetric does not expand: a tuple value is a value like any other.
  EXPECT_EQ(catalog_->GetMetric(Ns("/a/(b;c)/d"), Version{}).error().Text(),
            "Metric not found: /a/(b;c)/d (version: 0.0.0)");
  // An empty item between semicolons is kept as an empty string and not skipped.
  EXPECT_EQ(tupleItems("(a;;b)"), (Strings{"a", "", "b"}));
  EXPECT_FALSE(isTuple("(a)"));
  EXPECT_FALSE(isTuple("a;b"));
  EXPECT_TRUE(containsTuple(Ns("/x/(a;b)")));
}

TEST_F(MetricCatalogTest, SameNamespaceAndVersionFromTwoPluginsLastOneWins) {
  auto one = std::make_shared<FakePlugin>("one", V("1.0.0"), MockPolicy());
  auto two = std::make_shared<FakePlugin>("two", V("1.0.0"), MockPolicy());
  ASSERT_TRUE(catalog_->AddAdvertisedMetricType(*one, *Advertised("/a/b", V("1.0.0"))));
  ASSERT_TRUE(catalog_->AddAdvertisedMetricType(*two, *Advertised("/a/b", V("1.0.0"))));
  EXPECT_EQ((*catalog_->GetPlugin(Ns("/a/b"), Version{}))->Name(), "two");
  // Removal has to look at the plugin and not just at namespace and version, or unloading "one"
  // would take away the record that now belongs to "two".
  catalog_->RmPluginMetrics(*one);
  EXPECT_EQ((*catalog_->GetPlugin(Ns("/a/b"), Version{}))->Name(), "two");
  // The text was filed twice but is listed once, and it survives the unloading of "one".
  EXPECT_EQ(catalog_->Keys(), (Strings{"/a/b"}));
}

TEST_F(MetricCatalogTest, AdvertisedVersionZeroTakesThePluginsVersion) {
  auto plugin = Mock("3.0.0");
  ASSERT_TRUE(catalog_->AddAdvertisedMetricType(*plugin, *Advertised("/z", Version{})));
  EXPECT_EQ(Found(catalog_->Fetch(Ns("/z"))), (Strings{"/z/3.0.0"}));
  // Reads the field and not Version(): the catalog writes the settled 3.0.0 into the record, so
  // the result does not come from the fallback to the plugin's version.
  EXPECT_EQ((*catalog_->GetMetric(Ns("/z"), V("3.0.0")))->version, V("3.0.0"));
  // A record without version or plugin carries the marker.
  auto orphan = Advertised("/o", Version{});
  // Add files the record as given, without a plugin to take a version from, so Version() falls
  // through to the marker.
  catalog_->Add(orphan);
  EXPECT_EQ(orphan->Key(), "/o/0.0.0-take-any-newer-version");
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns("/o"), Version{})),
            (Strings{"/o/0.0.0-take-any-newer-version"}));
  catalog_->Remove(Ns("/o"));
  // Removing a namespace that was never filed does nothing.
  catalog_->Remove(Ns("/nowhere"));
  EXPECT_FALSE(catalog_->GetVersions(Ns("/o")));
  EXPECT_EQ(catalog_->Keys(), (Strings{"/z", "/o"}));  // Remove leaves the keys
}

TEST_F(MetricCatalogTest, SubscriptionCounts) {
  AddType(*catalog_, "/a/b", "1.0.0");
  const Strings path = {"a", "b"};
  // The count of a fresh record is 0, so the first unsubscription is refused and leaves it at 0;
  // the two subscriptions below then bring it to exactly 2.
  auto at_zero = catalog_->Unsubscribe(path, Version{});
  ASSERT_FALSE(at_zero);
  EXPECT_EQ(at_zero.error().Text(), "subscription count cannot be < 0");
  // Matched through the wrapped error, so the check does not depend on getting the very same error
  // object back.
  EXPECT_TRUE(at_zero.error().Is(ErrSubscriptionCount()->Unwrap()));
  // The error object is shared by its callers, so a failure must not add its own fields to it.
  EXPECT_TRUE(ErrSubscriptionCount()->Fields().empty());
  ASSERT_TRUE(catalog_->Subscribe(path, V("1.0.0")));
  // The zero version resolves to 1.0.0, the same record as the line above, so both subscriptions
  // land on one count.
  ASSERT_TRUE(catalog_->Subscribe(path, Version{}));
  // GetVersions hands out the stored records themselves, so the later count can be read through
  // the same pointer without another lookup.
  auto stored = catalog_->GetVersions(Ns("/a/b"));
  EXPECT_EQ((*stored)[0]->SubscriptionCount(), 2);
  ASSERT_TRUE(catalog_->Unsubscribe(path, Version{}));
  EXPECT_EQ((*stored)[0]->SubscriptionCount(), 1);
  EXPECT_EQ(catalog_->Subscribe(Strings{"q"}, Version{}).error().Text(),
            "Metric not found: /q (version: 0.0.0)");
  // Only the lookup of /q logs this message; the refused unsubscription at zero does not.
  EXPECT_EQ(sink_->WithMessage("error getting metric").size(), 1u);
}

// A rule of a kind the policy copy does not know.
class OddRule final : public core::cpolicy::Rule {
 public:
  // The smallest complete rule: no default, and it accepts any value. What matters to the test is
  // that its type is none of the known ones.
  OddRule() : Rule("odd", false) {}
  std::optional<core::ctypes::ConfigValue> Default() const override { return std::nullopt; }
  std::string_view Type() const override { return "odd"; }
  Result<void> Validate(const core::ctypes::ConfigValue&) const override { return {}; }
};

TEST_F(MetricCatalogTest, PolicyThatCannotBeCopiedIsSharedAndTheTypeStaysRemovable) {
  auto policy = MockPolicy();
  auto node = core::cpolicy::ConfigPolicyNode::New();
  node->Add({std::make_shared<OddRule>()});
  // The odd node sits below zelk/mock, so a lookup at zelk/mock/odd merges the two rules of the
  // parent with this one, three in all.
  ASSERT_TRUE(policy->Add({"zelk", "mock", "odd"}, node));
  auto plugin = std::make_shared<FakePlugin>("odd", V("1.0.0"), policy);
  ASSERT_TRUE(
      catalog_->AddAdvertisedMetricType(*plugin, *Advertised("/zelk/mock/odd", V("1.0.0"))));
  // The failed copy is logged but does not stop the cataloging, which has already returned
  // success.
  auto logged = sink_->WithMessage("Unable to copy rules");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("_block")), "newCatalogedPlugin");
  auto mt = catalog_->GetMetric(Ns("/zelk/mock/odd"), Version{});
  ASSERT_TRUE(mt);
  ASSERT_TRUE((*mt)->Plugin);
  // The pointers are equal, which shows that the record fell back to the plugin's own policy.
  EXPECT_EQ((*mt)->Plugin->Policy(), plugin->Policy());
  // The merged node of the shared policy: the mock's two rules and the odd one.
  EXPECT_EQ((*mt)->Policy()->RulesAsTable().size(), 3u);
  catalog_->RmPluginMetrics(*plugin);
  EXPECT_TRUE(catalog_->Keys().empty());
}

// Loads, unloads, lookups and subscriptions from many threads; the counts come out even.
TEST_F(MetricCatalogTest, ConcurrentUse) {
  AddType(*catalog_, "/shared/m", "1.0.0", "base");
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  // The threads just count their failures; the main thread checks the total once they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test returns.
    threads.emplace_back([&, t] {
      auto plugin = std::make_shared<FakePlugin>("p" + std::to_string(t), V("1.0.0"), MockPolicy());
      for (int i = 0; i < kRounds; ++i) {
        // i % 7 cycles through seven namespaces per thread, so most rounds file a type that is
        // already there, and no two threads share a name.
        const std::string ns = "/c/p" + std::to_string(t) + "/{host}/m" + std::to_string(i % 7);
        if (!catalog_->AddAdvertisedMetricType(*plugin, *Advertised(ns, V("1.0.0")))) ++failures;
        // This cannot come up empty: the thread has just filed a type under /c, and no other
        // thread unloads its plugin.
        if (!catalog_->GetMetrics(Ns("/c/*"), Version{})) ++failures;
        const std::string mine = "/c/p" + std::to_string(t) + "/h/m" + std::to_string(i % 7);
        if (!catalog_->GetMetric(Ns(mine), Version{})) ++failures;
        if (!catalog_->Subscribe(Strings{"shared", "m"}, Version{})) ++failures;
        (void)catalog_->Keys();
        (void)catalog_->GetPlugins(Ns("/c/*"));
        // Follows the thread's own subscription, so the shared count is at least 1 here and must
        // never be refused.
        if (!catalog_->Unsubscribe(Strings{"shared", "m"}, Version{})) ++failures;
        // Runs at i = 49, 99, 149 and 199, so each thread unloads four times amid the other
        // threads' lookups, the last time in its final round.
        if (i % 50 == 49) catalog_->RmPluginMetrics(*plugin);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after the last round has finished.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // 6 x 200 = 1200 subscriptions and as many unsubscriptions; a lost update would leave a number
  // other than 0.
  EXPECT_EQ((*catalog_->GetVersions(Ns("/shared/m")))[0]->SubscriptionCount(), 0);
}

}  // namespace
}  // namespace zelk::control::v1
