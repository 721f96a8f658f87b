// The metric view over plugin library v2's metrics: every element and value kind as the
// conversion reads it, and views that stay valid when the wrappers move.
#include "plugins/zelk-plugin-publisher-nuvalto/wrapper.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::nuvalto {
namespace {

namespace internal = plugin_lib::v2::internal;

std::shared_ptr<plugin::Metric> Make(plugin::MetricValue value) {
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = {{"", "cpu", ""}, {"core", "0", "the core"}, {"", "usage", ""}};
  m->Value_ = std::move(value);
  m->Unit_ = "%";
  m->Description_ = "CPU usage";
  m->Timestamp_ = pkg::timefmt::TimePoint(std::chrono::seconds(1700000000));
  m->Tags_ = plugin::TagMap{{"collector_plugin", "nvsystem"}};
  return m;
}

TEST(WrapperTest, AnswersWithTheMetricsOwnParts) {
  std::vector<MetricWrapper> wrapped = WrapMetrics({Make(12.5), Make(int64_t{7})});
  // Moving the list keeps every view in place.
  std::vector<MetricWrapper> moved = std::move(wrapped);
  const std::vector<const convert::Metric*> views = convert::Views(moved);
  ASSERT_EQ(views.size(), 2u);
  const convert::Metric& m = *views[0];
  EXPECT_EQ(m.Description(), "CPU usage");
  EXPECT_EQ(m.Unit(), "%");
  EXPECT_EQ(m.Timestamp(), pkg::timefmt::TimePoint(std::chrono::seconds(1700000000)));
  ASSERT_NE(m.Tags(), nullptr);
  EXPECT_EQ(m.Tags()->at("collector_plugin"), "nvsystem");
  const auto elements = m.NamespaceElements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_FALSE(elements[0]->IsDynamic());
  EXPECT_EQ(elements[0]->Value(), "cpu");
  EXPECT_TRUE(elements[1]->IsDynamic());
  EXPECT_EQ(elements[1]->Name(), "core");
  EXPECT_EQ(elements[1]->Value(), "0");
  EXPECT_EQ(elements[1]->Description(), "the core");
  EXPECT_EQ(elements[2]->Value(), "usage");
  EXPECT_EQ(std::get<double>(m.Data()), 12.5);
  EXPECT_EQ(std::get<int64_t>(views[1]->Data()), 7);
}

TEST(WrapperTest, EveryValueKindReachesTheConversionsKind) {
  const convert::Datum none = MetricWrapper(Make(std::monostate{})).Data();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  EXPECT_EQ(std::get<float>(MetricWrapper(Make(1.5f)).Data()), 1.5f);
  EXPECT_EQ(std::get<int16_t>(MetricWrapper(Make(int16_t{-3})).Data()), -3);
  EXPECT_EQ(std::get<int32_t>(MetricWrapper(Make(int32_t{-4})).Data()), -4);
  EXPECT_EQ(std::get<uint16_t>(MetricWrapper(Make(uint16_t{5})).Data()), 5);
  EXPECT_EQ(std::get<uint32_t>(MetricWrapper(Make(uint32_t{6})).Data()), 6u);
  EXPECT_EQ(std::get<uint64_t>(MetricWrapper(Make(uint64_t{1} << 63)).Data()), uint64_t{1} << 63);
  EXPECT_EQ(std::get<bool>(MetricWrapper(Make(true)).Data()), true);
  EXPECT_EQ(std::get<std::string>(MetricWrapper(Make(std::string("010"))).Data()), "010");
  EXPECT_EQ(std::get<convert::Bytes>(MetricWrapper(Make(plugin::Bytes{'{', '}'})).Data()),
            (convert::Bytes{'{', '}'}));
  EXPECT_EQ(std::get<convert::OtherValue>(
                MetricWrapper(Make(plugin::Summary{.Count = 5, .Sum = 10})).Data())
                .text,
            "{5 10}");
  plugin::Histogram h;
  h.DataPoints = {{1, 2}};
  h.Count = 2;
  h.Sum = 3;
  EXPECT_TRUE(std::holds_alternative<convert::OtherValue>(MetricWrapper(Make(h)).Data()));
}

TEST(WrapperTest, AMetricWithoutTagsOrElements) {
  auto m = std::make_shared<internal::Metric>();
  MetricWrapper w(m);
  EXPECT_EQ(w.Tags(), nullptr);
  EXPECT_TRUE(w.NamespaceElements().empty());
}

}  // namespace
}  // namespace zelk::plugins::nuvalto
