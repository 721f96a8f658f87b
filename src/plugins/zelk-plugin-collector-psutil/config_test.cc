/*
 * Feeds literal JSON texts to parseConfig and compares the settled configuration, or the error
 * text, with what is expected. Apart from the defaults test, the tests walk a table of cases and
 * print the JSON of a case that fails. They pin down the order of precedence between task
 * settings, version-1 settings and defaults, so a change to the merge rules shows up here.
 */
#include "plugins/zelk-plugin-collector-psutil/config.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::plugins::psutil {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

TEST(PsutilConfigTest, AnEmptyObjectGivesTheDefaults) {
  // The sink has to be in place before parseConfig runs, since the fallback to "physical" is
  // logged during that call.
  auto sink = pkg::log::CaptureForTest();
  auto cfg = parseConfig("{}");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->MountPoints, List{"physical"});
  EXPECT_TRUE(cfg->ExcludeDisks.empty());
  EXPECT_EQ(cfg->Timeout.chrono(), 20s);
  EXPECT_FALSE(cfg->V1Config);
  auto lines = sink->WithMessage("Mount points not configured, using physical");
  // An ASSERT, because lines[0] is read next and an empty list would make that read invalid.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, pkg::log::Level::kInfo);
}

TEST(PsutilConfigTest, MountPointsAndExclusions) {
  struct Case {
    const char* json;
    List mount_points;
    List exclude_disks;
  };
  // The second case shows that blanks around a lone "*" are ignored, the third that a "*" in a
  // list of two is left alone. An empty version-1 text is skipped and not split, so the list stays
  // empty and ends as "physical" instead of holding one empty entry.
  const Case cases[] = {
      {R"({"mount_points": ["*"]})", {"all"}, {}},
      {R"({"mount_points": [" * "]})", {"all"}, {}},
      {R"({"mount_points": ["*", "/data"]})", {"*", "/data"}, {}},
      {R"({"mount_points": ["/", "/data"], "exclude_disks": ["/dev/loop*"]})",
       {"/", "/data"},
       {"/dev/loop*"}},
      // The version-1 texts fill what the task left empty, split at every "|", untrimmed.
      {R"({"_v1_config_": {"mount_points": "/| /data", "exclude_disks": "/dev/sdb1|/dev/sr*"}})",
       {"/", " /data"},
       {"/dev/sdb1", "/dev/sr*"}},
      {R"({"_v1_config_": {"mount_points": "*"}})", {"all"}, {}},
      {R"({"mount_points": ["/srv"], "exclude_disks": ["/dev/a"],
           "_v1_config_": {"mount_points": "/|/data", "exclude_disks": "/dev/b"}})",
       {"/srv"},
       {"/dev/a"}},
      {R"({"mount_points": [], "_v1_config_": {"mount_points": ""}})", {"physical"}, {}},
      // Keys in any letter case.
      {R"({"Mount_Points": ["/boot"], "EXCLUDE_DISKS": ["/dev/x"]})", {"/boot"}, {"/dev/x"}},
  };
  for (const Case& c : cases) {
    auto cfg = parseConfig(c.json);
    // Stops the whole test at the first case that fails to parse, as the lines below dereference
    // the result; later cases are then not run.
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->MountPoints, c.mount_points) << c.json;
    EXPECT_EQ(cfg->ExcludeDisks, c.exclude_disks) << c.json;
  }
}

TEST(PsutilConfigTest, TimeOuts) {
  struct Case {
    const char* json;
    std::chrono::nanoseconds timeout;
  };
  // A bare number is read as seconds, fractions included, so 1.5 gives 1500ms. "0s" differs from
  // the default and is therefore kept as the task's own choice, whereas a version-1 "0s" changes
  // nothing and leaves 20s. Both spellings of 20 seconds equal the default and so give way to the
  // version-1 value.
  const Case cases[] = {
      {R"({"timeout": "10s"})", 10s},
      {R"({"timeout": 10})", 10s},
      {R"({"timeout": 1.5})", 1500ms},
      {R"({"timeout": "0s"})", 0s},
      {R"({"timeout": "-3s"})", -3s},
      {R"({"TIMEOUT": "2m"})", 2min},
      // The version-1 time-out counts only while the task's own one is the default.
      {R"({"timeout": "5s", "_v1_config_": {"system_query_timeout": "1s"}})", 5s},
      {R"({"_v1_config_": {"system_query_timeout": "1s"}})", 1s},
      {R"({"timeout": "20s", "_v1_config_": {"system_query_timeout": "1s"}})", 1s},
      {R"({"timeout": 20, "_v1_config_": {"system_query_timeout": 1}})", 1s},
      {R"({"_v1_config_": {"system_query_timeout": "0s"}})", 20s},
  };
  for (const Case& c : cases) {
    auto cfg = parseConfig(c.json);
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Timeout.chrono(), c.timeout) << c.json;
  }
}

TEST(PsutilConfigTest, ValuesOfTheWrongKindFail) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Whole texts are compared, so a change of wording in the decoder or the duration parser fails
  // here. A wrong value in place of the list names the list type, "[]string", while a wrong
  // element inside it names the element type, "string". Duration errors carry no field name, not
  // even for the nested version-1 key.
  const Case cases[] = {
      {R"({"timeout": "x"})", R"(time: invalid duration "x")"},
      {R"({"timeout": true})", "invalid duration"},
      {R"({"_v1_config_": {"system_query_timeout": "soon"}})", R"(time: invalid duration "soon")"},
      {R"({"mount_points": "/"})",
       "json: cannot unmarshal string into Go struct field psutilConfig.mount_points of type "
       "[]string"},
      {R"({"exclude_disks": [1]})",
       "json: cannot unmarshal number into Go struct field psutilConfig.exclude_disks of type "
       "string"},
  };
  for (const Case& c : cases) {
    auto cfg = parseConfig(c.json);
    ASSERT_FALSE(cfg) << c.json;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace zelk::plugins::psutil
