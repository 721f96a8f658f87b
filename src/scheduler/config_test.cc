/*
 * Checks the section from four sides: values read over the defaults, the exact text of reader
 * errors, what the schema admits, and the flags with the written JSON. The first three tests walk
 * a table of cases and print the failing input. The defaults 25, 4 and -1 are written out as
 * literals, so changing a constant fails here until the expectations follow.
 */
#include "scheduler/config.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"

namespace zelk::scheduler {
namespace {

// Null and an empty object must leave all three defaults alone, and a partial object only the keys
// it lacks. In the last case the queue stays 25 while -7 is kept as given, not turned into -1.
TEST(SchedulerConfigTest, SectionReadsOverTheDefaults) {
  struct Case {
    std::string text;
    uint64_t queue, pool;
    int64_t limit;
  } cases[] = {
      {"null", 25, 4, -1},
      {"{}", 25, 4, -1},
      {R"({"work_manager_queue_size": 50})", 50, 4, -1},
      {R"({"task_autostart_attempts_limit": 3})", 25, 4, 3},
      {R"({"work_manager_pool_size": 8, "task_autostart_attempts_limit": -7})", 25, 8, -7},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since reading keeps absent keys and values would otherwise
    // leak from one case into the next.
    Config cfg = GetDefaultConfig();
    ASSERT_TRUE(cfg.UnmarshalJSON(c.text)) << c.text;
    EXPECT_EQ(cfg.WorkManagerQueueSize, c.queue) << c.text;
    EXPECT_EQ(cfg.WorkManagerPoolSize, c.pool) << c.text;
    EXPECT_EQ(cfg.TaskAutostartAttemptsLimit, c.limit) << c.text;
  }
}

// Covers both kinds of refusal: a key that is unknown or differs only in letter case, and a known
// key whose value does not fit an unsigned integer.
TEST(SchedulerConfigTest, StrictReaderNamesTheKey) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"foo": 1})", "Unrecognized key 'foo' in global config file while parsing 'scheduler'"},
      {R"({"Work_Manager_Queue_Size": 1})",
       "Unrecognized key 'Work_Manager_Queue_Size' in global config file while parsing "
       "'scheduler'"},
      {R"({"work_manager_queue_size": "ten"})",
       "json: cannot unmarshal string into Go value of type uint64 (while parsing "
       "'scheduler::work_manager_queue_size')"},
      {R"({"work_manager_pool_size": -1})",
       "json: cannot unmarshal number -1 into Go value of type uint64 (while parsing "
       "'scheduler::work_manager_pool_size')"},
  };
  for (const auto& c : cases) {
    Config cfg = GetDefaultConfig();
    auto r = cfg.UnmarshalJSON(c.text);
    // Stops the test on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SchedulerConfigTest, SchemaAdmitsSizesOfAtLeastOneAndNoOtherKey) {
  // The section's schema is only a fragment, so it is placed under "definitions" and reached by
  // reference from a small whole-file schema.
  const std::string schema =
      R"({"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
          "properties": {"scheduler": {"$ref": "#/definitions/scheduler"}},
          "definitions": {"scheduler": )" +
      std::string(SchedulerSchema()) + "}}";
  // Accepts any input, so a reported error can come only from the steps before decoding, here the
  // schema check.
  auto decodeNothing = [](std::string_view) -> Result<void> { return {}; };
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {R"({"scheduler": null})", true},
      {R"({"scheduler": {"work_manager_queue_size": 1, "work_manager_pool_size": 8,
                         "task_autostart_attempts_limit": -1}})",
       true},
      {R"({"scheduler": {"work_manager_queue_size": 0}})", false},
      {R"({"scheduler": {"work_manager_pool_size": 1.5}})", false},
      {R"({"scheduler": {"foo": 1}})", false},
  };
  for (const auto& c : cases) {
    // An empty result means no errors. A size of 0 falls below the minimum, 1.5 is no integer, and
    // "foo" is an additional key.
    EXPECT_EQ(pkg::cfgfile::ReadBytes(c.doc, decodeNothing, schema).empty(), c.ok) << c.doc;
  }
}

TEST(SchedulerConfigTest, FlagsAndWrittenForm) {
  ASSERT_EQ(Flags().size(), 2u);
  EXPECT_EQ(Flags()[0].Name, "work-manager-queue-size");
  EXPECT_EQ(Flags()[0].EnvVar, "WORK_MANAGER_QUEUE_SIZE");
  EXPECT_EQ(Flags()[0].Usage, "Size of the work manager queue (default: 25)");
  EXPECT_EQ(Flags()[0].Key, "work_manager_queue_size");
  EXPECT_EQ(Flags()[1].Name, "work-manager-pool-size");
  EXPECT_EQ(Flags()[1].EnvVar, "WORK_MANAGER_POOL_SIZE");
  EXPECT_EQ(Flags()[1].Usage, "Size of the work manager pool (default: 4)");
  EXPECT_EQ(Flags()[1].Key, "work_manager_pool_size");
  // Compares the whole text, which also pins the key order and the absence of spaces.
  EXPECT_EQ(GetDefaultConfig().MarshalJSON().value(),
            R"({"work_manager_queue_size":25,"work_manager_pool_size":4,)"
            R"("task_autostart_attempts_limit":-1})");
}

}  // namespace
}  // namespace zelk::scheduler
