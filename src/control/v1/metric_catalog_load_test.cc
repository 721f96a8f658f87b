// The metric catalog fed by the plugin manager loading the real mock collector of testing/plugins:
// what the collector advertises is what the lookups find, and unloading takes it out again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/v1/metric_catalog.h"
#include "control/v1/plugin_manager.h"
#include "pkg/log/log.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"

namespace zelk::control::v1 {
namespace {

using core::metric::Namespace;
using core::plugin::PluginType;
using pkg::semverutil::Version;
using ::zelk::testing::controlv1::ChildPids;
using ::zelk::testing::controlv1::Eventually;
using ::zelk::testing::controlv1::LocalDetails;
using ::zelk::testing::controlv1::TempDir;
using ::zelk::testing::plugins::MockCollectorPath;
using Strings = std::vector<std::string>;

Namespace Ns(std::initializer_list<std::string_view> values) {
  return Namespace().AddStaticElements(values);
}

Strings Found(const Result<MetricTypes>& r) {
  if (!r) return {"error: " + r.error().Text()};
  Strings out;
  for (const auto& mt : *r) out.push_back(mt->Key());
  return out;
}

class MetricCatalogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    mgr_->SetMetricCatalog(catalog_);
    mgr_->SetPluginLoadTimeout(std::chrono::seconds(20));
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return ChildPids().empty(); })) << "a plugin process was left";
  }

  LoadResult Load(const std::string& launcher, const std::string& settings) {
    return mgr_->PreloadAndKillPlugin(
        LocalDetails(dir_.path(), launcher, MockCollectorPath(), "ZELK_MOCK_COLLECTOR=" + settings),
        nullptr);
  }

  TempDir dir_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<metricCatalog> catalog_ = newMetricCatalog();
  std::shared_ptr<pluginManager> mgr_ = newPluginManager();
};

TEST_F(MetricCatalogLoadTest, MockCollectorsAdvertisedTypes) {
  auto mock1 = Load("mock-1", R"({"version":1})");
  ASSERT_TRUE(mock1) << mock1.error()->Error();
  const Namespace all = Ns({"zelk", "mock", "*"});
  EXPECT_EQ(Found(catalog_->GetMetrics(all, Version{})),
            (Strings{"/zelk/mock/*/baz/1.0.0", "/zelk/mock/bar/1.0.0", "/zelk/mock/foo/1.0.0"}));
  EXPECT_EQ(Found(catalog_->GetMetrics(Ns({"zelk", "mock", "(foo;bar)"}), Version{})),
            (Strings{"/zelk/mock/foo/1.0.0", "/zelk/mock/bar/1.0.0"}));

  auto copy = catalog_->GetMetric(Ns({"zelk", "mock", "host1", "baz"}), Version{});
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ((*copy)->Namespace()[2].Value, "host1");
  EXPECT_EQ((*copy)->Namespace()[2].Name, "host");
  EXPECT_EQ((*catalog_->Fetch(Ns({"zelk", "mock", "*", "baz"})))[0]->Namespace()[2].Value, "*");
  // The mock's policy under /zelk/mock reached the copy through the plugin record's own copy.
  ASSERT_TRUE((*copy)->Policy());
  auto defaults = (*copy)->Policy()->Defaults();
  ASSERT_TRUE(defaults.contains("name"));
  EXPECT_EQ((*copy)->Plugin->Name(), "mock");
  EXPECT_EQ((*copy)->Plugin->Status(), "loaded");
  EXPECT_EQ((*copy)->Plugin->PluginPath(), dir_.File("mock-1"));
  EXPECT_NE((*copy)->Plugin->Policy(), (*mock1)->Policy());

  // With version 2 loaded too, the marker finds version 2's types only, while version 1's stay
  // cataloged beside them.
  auto mock2 = Load("mock-2", R"({"version":2})");
  ASSERT_TRUE(mock2) << mock2.error()->Error();
  auto newest = catalog_->GetMetrics(all, pkg::semverutil::AnyNewerVersion());
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 3u);
  for (const auto& mt : *newest) EXPECT_EQ(mt->Plugin->Version().String(), "2.0.0");
  EXPECT_EQ(catalog_->GetVersions(Ns({"zelk", "mock", "foo"}))->size(), 2u);

  // Unloading takes the types out; the key list follows.
  ASSERT_TRUE(mgr_->UnloadPlugin("mock", PluginType::kCollector, (*mock2)->Version()));
  ASSERT_TRUE(mgr_->UnloadPlugin("mock", PluginType::kCollector, (*mock1)->Version()));
  EXPECT_TRUE(catalog_->Keys().empty());
  EXPECT_TRUE(catalog_->Fetch(Namespace())->empty());
}

TEST_F(MetricCatalogLoadTest, DynamicLastElementEndsTheLoad) {
  auto lp = Load("mock-bad", R"({"metrics":["/a/b","/a/{x}"]})");
  ASSERT_FALSE(lp);
  EXPECT_EQ(lp.error()->Error(), "Metric namespace /a/* ends with an asterisk is not allowed");
  EXPECT_TRUE(sink_->Contains("error adding loaded metric type"));
  // The load failed: nothing of the plugin stays.
  EXPECT_TRUE(mgr_->all().empty());
  EXPECT_TRUE(catalog_->Keys().empty());
}

}  // namespace
}  // namespace zelk::control::v1
