/*
 * Contrasts the two readers on keys they do not know: YAML drops them at the collect level, JSON
 * fails on them.
 */
#include "scheduler/wfconfig/v1/from_file.h"

#include <gtest/gtest.h>

namespace zelk::scheduler::wfconfig::v1 {
namespace {

TEST(FromFileTest, YamlIgnoresUnknownKeysJsonRefusesThem) {
  constexpr char kYaml[] = R"(
collect:
  metrics:
    /zelk/mock/foo: {version: 1}
  extra: ignored
  publish:
    - plugin_name: mock-file
      config: {file: /tmp/out}
)";
  auto y = FromYaml(kYaml);
  ASSERT_TRUE(y) << y.error().Text();
  ASSERT_TRUE(y->Collect);
  ASSERT_EQ(y->Collect->Metrics.count("/zelk/mock/foo"), 1u);
  ASSERT_EQ(y->Collect->Publish.size(), 1u);
  EXPECT_EQ(y->Collect->Publish[0].PluginName, "mock-file");

  // The collect part is valid, so the error can only come from the extra top-level key.
  auto j = FromJson(R"({"collect":{"metrics":{"/a":{}}},"bogus":1})");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "Unrecognized key 'bogus' in workflow of task.");
  // Inside a metric entry YAML is strict too: any key but "version" fails.
  EXPECT_FALSE(FromYaml("collect:\n  metrics:\n    /a: {version: 1, other: 2}\n"));
  auto ok = FromJson(R"({"collect":{"metrics":{"/a":{"version":2}}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Collect->Metrics.at("/a").Version_.major, 2u);
}

}  // namespace
}  // namespace zelk::scheduler::wfconfig::v1
