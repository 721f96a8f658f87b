#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelk::plugins::nuvalto::client {
namespace {

TEST(MarshalBatch, WritesMembersInOrderAndLeavesEmptyOnesOut) {
  MeasurementsBatch b{.Time = 1714644000, .Period = 60};
  b.Measurements.push_back({.Name = "host.cpu.usage",
                            .Tags = {{"core", "0"}},
                            .Value = 12.5,
                            .Attributes = {{"display_units_short", "%"}}});
  b.Measurements.push_back({.Name = "n", .Value = int64_t{0}});
  b.Measurements.push_back({.Name = "m",
                            .Value = 0.1f,
                            .Count = uint64_t{5},
                            .Sum = 10.0,
                            .Min = RawJSON{"\"low\""},
                            .Max = RawJSON{"[1,2]"}});
  b.Host.HostHostname = "web-1";
  EXPECT_EQ(*MarshalBatch(b),
            R"({"time":1714644000,"period":60,"measurements":[)"
            R"({"name":"host.cpu.usage","tags":{"core":"0"},"value":12.5,)"
            R"("attributes":{"display_units_short":"%"}},{"name":"n","value":0},)"
            R"({"name":"m","value":0.1,"count":5,"sum":10,"min":"low","max":[1,2]}],)"
            R"("host_metadata":{"host_hostname":"web-1"}})");

  // A host-only batch: no period, no measurements, an empty metadata object.
  EXPECT_EQ(*MarshalBatch(MeasurementsBatch{.Time = 5}), R"({"time":5,"host_metadata":{}})");
}

TEST(MarshalBatch, RefusesNonFiniteFloats) {
  MeasurementsBatch b{.Time = 1};
  b.Measurements.push_back({.Name = "x", .Value = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_FALSE(MarshalBatch(b));
}

TEST(SetTag, KeepsTheListSortedAndReplaces) {
  TagList tags;
  SetTag(tags, "b", "1");
  SetTag(tags, "a", "2");
  SetTag(tags, "c", "3");
  SetTag(tags, "b", "4");
  EXPECT_EQ(tags, (TagList{{"a", "2"}, {"b", "4"}, {"c", "3"}}));
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::client
