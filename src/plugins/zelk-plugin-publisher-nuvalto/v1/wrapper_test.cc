// Plugin library v1's metrics through the conversion's view: parts as they are, elements dynamic
// when named, every value kind in the conversion's kind, and views that survive a move.
#include "plugins/zelk-plugin-publisher-nuvalto/v1/wrapper.h"

#include <gtest/gtest.h>

#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto::v1 {
namespace {

plugin::Metric Make(plugin::Data data) {
  plugin::Metric m;
  m.Namespace = plugin::NewNamespace({"disk"}).AddDynamicElement("mount", "the mount point");
  m.Namespace[1].Value = "/var";
  m.Namespace = m.Namespace.AddStaticElement("free");
  m.Data = std::move(data);
  m.Unit = "B";
  m.Description = "free bytes";
  m.Timestamp = plugin::TimePoint(std::chrono::seconds(1700000000));
  return m;
}

TEST(V1WrapperTest, AnswersWithTheMetricsOwnParts) {
  std::vector<plugin::Metric> metrics = {Make(1.5), Make(int64_t{2})};
  metrics[1].Tags = {{"team", "core"}};
  std::vector<MetricWrapper> wrapped = WrapMetrics(metrics);
  std::vector<MetricWrapper> moved = std::move(wrapped);
  const std::vector<const convert::Metric*> views = convert::Views(moved);
  ASSERT_EQ(views.size(), 2u);
  const convert::Metric& m = *views[1];
  EXPECT_EQ(m.Unit(), "B");
  EXPECT_EQ(m.Description(), "free bytes");
  EXPECT_EQ(m.Timestamp(), metrics[1].Timestamp);
  ASSERT_NE(m.Tags(), nullptr);
  EXPECT_EQ(m.Tags()->at("team"), "core");
  EXPECT_EQ(views[0]->Tags(), nullptr);
  const auto elements = m.NamespaceElements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_FALSE(elements[0]->IsDynamic());
  EXPECT_EQ(elements[0]->Value(), "disk");
  EXPECT_TRUE(elements[1]->IsDynamic());
  EXPECT_EQ(elements[1]->Name(), "mount");
  EXPECT_EQ(elements[1]->Value(), "/var");
  EXPECT_EQ(elements[1]->Description(), "the mount point");
  EXPECT_FALSE(elements[2]->IsDynamic());
}

TEST(V1WrapperTest, EveryValueKindReachesTheConversionsKind) {
  const auto data = [](plugin::Data d) {
    plugin::Metric m = Make(std::move(d));
    return MetricWrapper(m).Data();
  };
  EXPECT_TRUE(std::holds_alternative<std::monostate>(data(plugin::Data())));
  EXPECT_EQ(std::get<std::string>(data("010")), "010");
  EXPECT_EQ(std::get<float>(data(1.5f)), 1.5f);
  EXPECT_EQ(std::get<double>(data(2.5)), 2.5);
  EXPECT_EQ(std::get<int32_t>(data(int32_t{-4})), -4);
  EXPECT_EQ(std::get<int64_t>(data(int64_t{-5})), -5);
  EXPECT_EQ(std::get<int64_t>(data(plugin::Data::Int(-6))), -6);
  EXPECT_EQ(std::get<convert::Bytes>(data(plugin::Bytes{'{', '}'})), (convert::Bytes{'{', '}'}));
  EXPECT_EQ(std::get<bool>(data(true)), true);
  EXPECT_EQ(std::get<uint32_t>(data(uint32_t{7})), 7u);
  EXPECT_EQ(std::get<uint64_t>(data(uint64_t{8})), 8u);
  const convert::Datum other =
      data(plugin::Data::Unsupported(pkg::value::Value(pkg::value::List{1, 2})));
  ASSERT_TRUE(std::holds_alternative<convert::OtherValue>(other));
  EXPECT_EQ(std::get<convert::OtherValue>(other).text, "[1 2]");
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::v1
