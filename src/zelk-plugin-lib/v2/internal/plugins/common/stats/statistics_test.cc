/*
 * Checks the time difference and the JSON text on documents filled in by hand, without a
 * controller or a thread. Values are compared in the parsed document; member order, indentation
 * and the digits of numbers are looked up in the raw text, because parsing loses them.
 */
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/statistics.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {
namespace {

using std::chrono::seconds;

TEST(StatisticsTest, SinceSaturates) {
  TimePoint t{seconds(1700000000)};
  EXPECT_EQ(Since(t, t + seconds(3)), seconds(3));
  EXPECT_EQ(Since(t + seconds(3), t), -seconds(3));
  // The zero time lies further back than 64 bits of nanoseconds can span, about 292 years, so the
  // difference is capped instead of wrapping to a negative value. The next line does the same in
  // the other direction.
  EXPECT_EQ(Since(kZeroTime, t).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Since(TimePoint::max(), kZeroTime).count(), std::numeric_limits<int64_t>::min());
}

TEST(StatisticsTest, EmptyDocument) {
  Statistics s;
  s.PluginInfo.Name = "cpu";
  s.PluginInfo.Version = "1.0.0";
  s.PluginInfo.Type = "Collector";
  s.PluginInfo.CmdLineOptions = "--plugin-api-v2";
  s.PluginInfo.Options.PluginIP = "127.0.0.1";
  const TimePoint now{seconds(1700000000)};
  // 90 seconds before now, which the "Ago" text below shows as "1m30s".
  s.PluginInfo.Started = now - seconds(90);

  auto text = MarshalStatistics(s, now);
  ASSERT_TRUE(text) << text.error().Text();
  auto doc = nlohmann::json::parse(*text);
  const auto& info = doc["Plugin info"];
  EXPECT_EQ(info["Name"], "cpu");
  EXPECT_EQ(info["Command-line options"], "--plugin-api-v2");
  EXPECT_EQ(info["Options"]["PluginIP"], "127.0.0.1");
  EXPECT_EQ(info["Started"]["Ago"], "1m30s");
  // The expected text comes from the same formatter in local time, so the test does not depend on
  // the time zone of the machine.
  EXPECT_EQ(info["Started"]["Time"],
            pkg::timefmt::FormatStampMicro(now - seconds(90), pkg::timefmt::Zone::kLocal));
  const auto& summary = doc["Tasks summary"];
  EXPECT_EQ(summary["Counters"], (nlohmann::json{{"Currently active tasks", 0},
                                                 {"Total active tasks", 0},
                                                 {"Total execution requests", 0}}));
  EXPECT_EQ(summary["Processing times"],
            (nlohmann::json{{"Total", "0s"}, {"Average", "0s"}, {"Maximum", "0s"}}));
  // Without tasks the member is still an object, not null or missing, so a reader can iterate over
  // it without a special case.
  EXPECT_TRUE(doc["Task details"].is_object());
  EXPECT_TRUE(doc["Task details"].empty());

  // Members in the document's order.
  EXPECT_LT(text->find("\"Plugin info\""), text->find("\"Tasks summary\""));
  EXPECT_LT(text->find("\"Tasks summary\""), text->find("\"Task details\""));
  EXPECT_LT(text->find("\"Options\""), text->find("\"Started\""));
}

// One taskDetails is stored twice with changes in between: "b-task" has a configuration but no
// filters, "a-task" has filters but an empty configuration. Each optional part is thus seen both
// present and absent.
TEST(StatisticsTest, TaskDetailsAndIndentation) {
  Statistics s;
  taskDetails d;
  d.Configuration = R"({"b":1.50,"a":"x"})";
  d.Counters.CollectRequests = 2;
  d.LastMeasurement.Duration = std::chrono::microseconds(12345);
  s.TasksDetails["b-task"] = d;
  d.Filters = {"/a/b"};
  d.Configuration = "";
  s.TasksDetails["a-task"] = d;

  auto text = MarshalStatistics(s, TimePoint{seconds(1700000000)},
                                pkg::json::WriterOptions{.escape_html = true, .indent = "    "});
  ASSERT_TRUE(text) << text.error().Text();
  auto doc = nlohmann::json::parse(*text);
  const auto& b = doc["Task details"]["b-task"];
  EXPECT_FALSE(b.contains("Requested metrics (filters)"));
  EXPECT_EQ(b["Configuration"]["a"], "x");
  EXPECT_NE(text->find("\"b\": 1.50"), std::string::npos) << *text;  // the digits as written
  // 12345 microseconds are written in the largest fitting unit with a fraction.
  EXPECT_EQ(b["Last execution"]["Duration"], "12.345ms");
  EXPECT_EQ(b["Last execution"]["Timestamp"]["Time"], "Jan  1 00:00:00.000000");
  EXPECT_EQ(b["Last execution"]["Timestamp"]["Ago"], "2562047h47m16.854775807s");
  const auto& a = doc["Task details"]["a-task"];
  EXPECT_TRUE(a["Configuration"].is_null());
  EXPECT_EQ(a["Requested metrics (filters)"], (nlohmann::json{"/a/b"}));
  // "b-task" was inserted first, so this order shows that tasks are written by id and not by
  // insertion.
  EXPECT_LT(text->find("\"a-task\""), text->find("\"b-task\""));
  // Indentation grows by the given four blanks per level: four before the outer member, eight
  // before the one inside it.
  EXPECT_NE(text->find("\n    \"Plugin info\": {\n        \"Name\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
