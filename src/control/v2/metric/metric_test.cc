#include "control/v2/metric/metric.h"

#include <gtest/gtest.h>

namespace zelk::control::v2::metric {
namespace {

TEST(MetricTest, ViewGivesTheFieldsAndTheFixedParts) {
  Metric m;
  m.Namespace_ = core::metric::Namespace()
                     .AddStaticElements({"zelk", "cpu"})
                     .AddDynamicElement("core", "the core");
  m.Timestamp_ = pkg::timefmt::TimePoint(std::chrono::seconds(10));
  m.Data_ = pkg::value::Value(int64_t{42});
  m.Tags_ = {{"host", "a"}};
  m.Description_ = "load";
  m.Unit_ = "%";

  const core::metric::Metric& view = m;
  EXPECT_EQ(view.Namespace().StringFull(), "/zelk/cpu/[core=*]");
  EXPECT_EQ(view.Timestamp(), m.Timestamp_);
  EXPECT_EQ(view.Data().AsInt(), 42);
  EXPECT_EQ(view.Tags(), m.Tags_.get());
  EXPECT_EQ(view.Description(), "load");
  EXPECT_EQ(view.Unit(), "%");
  EXPECT_EQ(view.Config(), nullptr);
  EXPECT_EQ(view.Version().String(), "0.0.0");
  EXPECT_TRUE(pkg::timefmt::IsZero(view.LastAdvertisedTime()));
}

}  // namespace
}  // namespace zelk::control::v2::metric
