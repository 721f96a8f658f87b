#include "pkg/timefmt/timefmt.h"

#include <gtest/gtest.h>

namespace zelk::pkg::timefmt {
namespace {

TEST(TimeFmt, RFC3339InUTC) {
  TimePoint t{std::chrono::nanoseconds(1'700'000'000'120'000'000)};
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2023-11-14T22:13:20.12Z");
  TimePoint whole{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(FormatRFC3339Nano(whole, Zone::kUTC), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace zelk::pkg::timefmt
