#include "plugins/zelk-plugin-collector-docker/v48/docker/config/config.h"

#include <gtest/gtest.h>

namespace zelk::plugins::docker::config {
namespace {

using namespace std::chrono_literals;

TEST(DockerConfigParse, EmptyNullAndPartialConfigurationsKeepTheDefaults) {
  for (const char* raw :
       {"{}", "null", R"({"containers_list": null})", R"({"containers_list": {"filters": null}})",
        R"({"Containers_List": {"Filters": {}}, "unknown": 1})"}) {
    SCOPED_TRACE(raw);
    auto c = Parse(raw);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Endpoint, "unix:///var/run/docker.sock");
    EXPECT_EQ(c->ProcFS, "/proc");
    EXPECT_TRUE(c->ContainersList.FilterValues.empty());
    EXPECT_FALSE(c->ContainersList.AllContainers);
    EXPECT_FALSE(c->StreamStats);
    EXPECT_EQ(c->Timeout, 15s);
    EXPECT_TRUE(c->Driver.empty());
    EXPECT_TRUE(c->RootDir.empty());
  }
}

TEST(DockerConfigParse, GivenKeysReplaceTheirDefaultsOneByOne) {
  auto c = Parse(R"({"ENDPOINT": "tcp://127.0.0.1:2375", "procfs": "/host/proc",
                    "stream_stats": true, "timeout": 30000000000,
                    "containers_list": {"all_containers": true}})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Endpoint, "tcp://127.0.0.1:2375");
  EXPECT_EQ(c->ProcFS, "/host/proc");
  EXPECT_TRUE(c->StreamStats);
  EXPECT_EQ(c->Timeout, 30s);
  EXPECT_TRUE(c->ContainersList.AllContainers);
  EXPECT_TRUE(c->ContainersList.FilterValues.empty());
}

TEST(DockerConfigParse, BothFilterFormsGiveTheSameSet) {
  auto list = Parse(R"({"containers_list": {"filters": {"label": ["a=b"], "status": ["up"]}}})");
  auto object = Parse(
      R"({"containers_list": {"filters": {"label": {"a=b": true}, "status": {"up": true}}}})");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_TRUE(object) << object.error().Text();
  const pkg::docker::FilterArgs want = {{"label", {{"a=b", true}}}, {"status", {{"up", true}}}};
  EXPECT_EQ(list->ContainersList.FilterValues, want);
  EXPECT_EQ(object->ContainersList.FilterValues, want);
  EXPECT_FALSE(list->ContainersList.FilterValuesJSON.empty());
}

TEST(DockerConfigParse, RefusedConfigurations) {
  struct Case {
    const char* raw;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"timeout": "30s"})",
                "json: cannot unmarshal string into Go struct field CollectorConfig.timeout of "
                "type int64"},
           Case{R"({"timeout": 1.5})", ""},
           Case{"7", "json: cannot unmarshal number into Go value of type CollectorConfig"},
           Case{R"("text")", "json: cannot unmarshal string into Go value of type CollectorConfig"},
           Case{R"({"endpoint": )", ""},
           Case{R"({"containers_list": {"filters": 7}})", "invalid filter"},
           Case{R"({"containers_list": {"filters": {"label": [1]}}})", "invalid filter"},
           Case{R"({"containers_list": {"filters": {"label": "a=b"}}})", "invalid filter"},
           Case{R"({"timeout": 0})", "timeout must be greater than zero, got 0 ns"},
           Case{R"({"timeout": -5})", "timeout must be greater than zero, got -5 ns"},
       }) {
    SCOPED_TRACE(c.raw);
    auto r = Parse(c.raw);
    ASSERT_FALSE(r);
    if (*c.error != '\0') {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::plugins::docker::config
