/*
 * Pins the exact text that the helpers give for task names, timestamps, metric namespaces,
 * integers, line offsets and task table rows. Error texts are compared whole, so a change of
 * wording fails here. The table test decodes a JSON body through `Task` and hands the result to
 * parseTaskDataForTable.
 */
#include <gtest/gtest.h>

#include "cmd/zelkctl/app.h"

namespace zelk::cmd::zelkctl {
namespace {

TEST(HelpersTest, ReadableNamesAndTimestamps) {
  EXPECT_EQ(readableTaskName("a/b/c"), "b/c");
  EXPECT_EQ(readableTaskName("name"), "name");
  EXPECT_EQ(readableTaskName(""), "");
  EXPECT_EQ(convertTimestamp(""), "N/A");
  EXPECT_EQ(convertTimestamp("junk"), "?");
  EXPECT_EQ(convertTimestamp("0001-01-01T00:00:00Z"), "N/A");
  EXPECT_EQ(convertTimestamp("2026-01-02T10:00:00.5Z"), "2026-01-02 10:00:00.5");
  // Extra digits are cut, not rounded: .123999 gives .123. The offset is dropped and the clock
  // time stays as written.
  EXPECT_EQ(convertTimestamp("2026-01-02T10:00:00.123999+02:00"), "2026-01-02 10:00:00.123");
  EXPECT_EQ(convertTimestamp("2026-01-02T23:30:00-05:00"), "2026-01-02 23:30:00");
}

TEST(HelpersTest, NamespaceDisplay) {
  model::Metric m;
  m.Namespace = "/a/b/c";
  EXPECT_EQ(getNamespace(m), "/a/b/c");
  m.Dynamic = true;
  // The namespace has elements 0 to 2, so only index 1 finds one; 9 and -1 are ignored.
  m.DynamicElements = {{1, "host", ""}, {9, "outside", ""}, {-1, "before", ""}};
  EXPECT_EQ(getNamespace(m), "/a/[host]/c");
  // The first character acts as the separator, here '|', and is kept in the output.
  m.Namespace = "|x|y";
  m.DynamicElements = {{0, "first", ""}};
  EXPECT_EQ(getNamespace(m), "|[first]|y");
}

TEST(HelpersTest, IntegersAndLines) {
  EXPECT_EQ(*stringValToInt("-3"), -3);
  EXPECT_EQ(stringValToInt("abc").error().Text(),
            "Value 'abc' cannot be parsed as an integer (invalid syntax)");
  EXPECT_EQ(stringValToInt("99999999999999999999").error().Text(),
            "Value '99999999999999999999' cannot be parsed as an integer (value out of range)");
  EXPECT_EQ(*stringValToUint("7"), 7u);
  EXPECT_EQ(stringValToUint("-1").error().Text(),
            "Value '-1' cannot be parsed as an unsigned integer (invalid syntax)");

  // Ten bytes with line feeds at offsets 1 and 8. An offset equal to the size is still accepted;
  // 99 and -1 are not.
  constexpr std::string_view kData = "{\n\"a\": x\n}";
  EXPECT_EQ(*findLineNumber(kData, 0), 1);
  EXPECT_EQ(*findLineNumber(kData, 1), 2);  // the line feed at the offset counts
  EXPECT_EQ(*findLineNumber(kData, static_cast<int64_t>(kData.size())), 3);
  EXPECT_EQ(findLineNumber(kData, 99).error().Text(), "Couldn't find offset 99 within the input.");
  EXPECT_FALSE(findLineNumber(kData, -1));
}

// EXPECT_TRUE does not stop the test, so at(0) throws if the body yields no task.
model::TaskResponse Task(std::string_view body) {
  std::vector<model::TaskResponse> tasks;
  EXPECT_TRUE(model::DecodeTasks(body, tasks));
  return tasks.at(0);
}

TEST(HelpersTest, RowsOfOneTask) {
  auto rows = parseTaskDataForTable({Task(R"([{"id":"t1","task_state":"Running",
      "last_run_timestamp":-62135596800,"workflow":{},"schedule":{"type":"streaming"},
      "plugins_used":[{"name":"file","type":"publisher","counters":{"total_metrics":42},
        "last_measurement":{"processed_metrics":3,"duration":3600000000000},
        "history":{"publish":{"recent_events":[
          {"err":"boom","locked_time":"2026-01-02T10:00:00Z","unlocked_time":"2026-01-02T10:00:01Z"},
          {"err":"<nil>","locked_time":"2026-01-02T09:00:00Z","unlocked_time":"2026-01-02T09:00:01Z"}],
          "recent_errors":[{"err":"boom","unlocked_time":"2026-01-02T10:00:00.5Z"}]}}}]}])")});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0],
            (std::vector<std::string>{"##t1", "collector", "", "", "", "Running", "N/A"}));
  // "F+" has one sign per recent event in input order, F for the one with an error. The last
  // column comes from the unlocked_time in recent_errors, not from the events.
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"######file", "publisher", "publish", "1h0m0s",
                                                  "42", "F+", "2026-01-02 10:00:00.5"}));
  EXPECT_EQ(parseTaskDataForTable({}).error().Text(), "Invalid detailed tasks data");
}

}  // namespace
}  // namespace zelk::cmd::zelkctl
