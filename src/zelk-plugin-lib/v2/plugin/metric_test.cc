/*
 * Pins the exact text ValueText gives for each alternative of MetricValue, one table row per
 * alternative.
 */
#include "zelk-plugin-lib/v2/plugin/metric.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelk::plugin_lib::v2::plugin {
namespace {

// The typed literals pick the variant's alternative. The uint64_t row holds the type's largest
// value, which a detour through a signed type would print as -1, and the histogram lists bound 10
// before 1 to show that output is sorted.
TEST(ValueTextTest, EveryKindPrintsInItsPlainForm) {
  const std::vector<std::pair<MetricValue, std::string>> cases = {
      {MetricValue(), "<nil>"},
      {1e6, "1e+06"},
      {0.5f, "0.5"},
      {int16_t{-3}, "-3"},
      {int32_t{10}, "10"},
      {int64_t{1} << 40, "1099511627776"},
      {uint16_t{7}, "7"},
      {uint32_t{8}, "8"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "true"},
      {Bytes{1, 2, 255}, "[1 2 255]"},
      {std::string("text"), "text"},
      {Summary{.Count = 3, .Sum = 2.5}, "{3 2.5}"},
      {Histogram{.DataPoints = {{10, 1}, {1, 2}}, .Count = 3, .Sum = 4.5}, "{map[1:2 10:1] 3 4.5}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ValueText(v), want);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::plugin
