/*
 * Checks that a wrapper hands a call on only to the object of its own kind. One counting fake
 * implements both plugin interfaces, so its two counters show which path a call took, and a call
 * of the wrong kind must fail and leave its counter at zero. The fake is given an empty context
 * that it never reads. A death test covers Unwrap for a kind that neither factory function sets.
 */
#include "zelk-plugin-lib/v2/internal/collector.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk::plugin_lib::v2::internal {
namespace {

// Counts the calls the wrapper hands on; the context is never touched.
class CountingCollector final : public plugin::Collector, public plugin::StreamingCollector {
 public:
  Result<void> Collect(plugin::CollectContext&) override {
    ++collects;
    return {};
  }
  Result<void> StreamingCollect(plugin::CollectContext&) override {
    ++streams;
    // Fails with a text of its own, so that a test can tell the plugin's error from the wrapper's
    // refusal, which is an error as well.
    return Fail("stream ended");
  }
  int collects = 0;
  int streams = 0;
};

// A context with nothing in it; the collectors above never use theirs.
class EmptyCollectContext final : public plugin::CollectContext {
 public:
  std::optional<std::string> ConfigValue(std::string_view) const override { return {}; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return {}; }
  Result<void> LoadTo(std::string_view, const plugin::Destination&) const override { return {}; }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return false; }
  pkg::sync::Signal Done() const override { return {}; }
  pkg::log::Entry Logger() const override { return {}; }
  pkg::sync::Context RawContext() const override { return {}; }
  Result<void> AddMetric(std::string_view, plugin::MetricValue, plugin::Modifiers) override {
    return {};
  }
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view,
                                                         plugin::Modifiers) override {
    return Fail("not here");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }

 private:
  std::string raw_;
};

plugin::CollectContext& NoContext() {
  // Static, because the caller gets a reference that must outlive this call; the tests can share
  // it since the fake leaves it untouched.
  static EmptyCollectContext ctx;
  return ctx;
}

TEST(CollectorWrapperTest, PlainCollector) {
  auto plugin_object = std::make_shared<CountingCollector>();
  auto c = NewCollector("cpu", "1.2.3", plugin_object);
  EXPECT_EQ(c->Name(), "cpu");
  EXPECT_EQ(c->Version(), "1.2.3");
  EXPECT_EQ(c->Type(), PluginType::kCollector);
  ASSERT_TRUE(c->Collect(NoContext()).has_value());
  EXPECT_EQ(plugin_object->collects, 1);
  EXPECT_FALSE(c->StreamingCollect(NoContext()).has_value());
  EXPECT_EQ(plugin_object->streams, 0);

  // std::get throws if the variant holds the other pointer type, so this line checks the kind too.
  // The fake has two base classes at possibly different addresses, hence the cast to the matching
  // base before the comparison.
  auto held = std::get<std::shared_ptr<plugin::Collector>>(c->Unwrap());
  EXPECT_EQ(held.get(), static_cast<plugin::Collector*>(plugin_object.get()));
}

TEST(CollectorWrapperTest, StreamingCollector) {
  auto plugin_object = std::make_shared<CountingCollector>();
  auto c = NewStreamingCollector("logs", "2.0.0", plugin_object);
  EXPECT_EQ(c->Type(), PluginType::kStreamingCollector);
  auto r = c->StreamingCollect(NoContext());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "stream ended");
  EXPECT_EQ(plugin_object->streams, 1);
  EXPECT_FALSE(c->Collect(NoContext()).has_value());
  EXPECT_EQ(plugin_object->collects, 0);

  auto held = std::get<std::shared_ptr<plugin::StreamingCollector>>(c->Unwrap());
  EXPECT_EQ(held.get(), static_cast<plugin::StreamingCollector*>(plugin_object.get()));
}

TEST(CollectorWrapperDeathTest, UnwrapOfAnotherKindEndsTheProcess) {
  // The threadsafe style runs the test program anew for the dying child, instead of going on from
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Built by hand, since the factory functions set only the two collector kinds.
  collectorWrapper w;
  w.typ = PluginType::kPublisher;
  EXPECT_DEATH(w.Unwrap(), "invalid collector type");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal
