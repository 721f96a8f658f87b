// The runtime client against a real containerd (testing/containerd), which checks the service
// definitions: a field with a wrong number shows as a missing value. One case, so containerd
// starts once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/zelk-plugin-collector-cri/client/client.h"
#include "testing/containerd/containerd.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::cri::client {
namespace {

using nvutils::time::Duration;
using zelk::testing::containerd::Containerd;

TEST(CriRealContainerdTest, ContainerdWrapperOverCri) {
  auto* ctd = Containerd::Shared();
  if (!ctd->usable()) GTEST_SKIP() << ctd->why();
  auto running = ctd->Run(
      "running",
      {.labels = {{"app", "web"}}, .annotations = {{"io.kubernetes.container.restartCount", "0"}}});
  ASSERT_TRUE(running) << running.error().Text();
  auto created = ctd->Run("created", {.start = false});
  ASSERT_TRUE(created) << created.error().Text();

  auto cli = New(ctd->address(), Duration(std::chrono::seconds(15)), true, NewConn);
  ASSERT_TRUE(cli) << cli.error().Text();

  auto version = (*cli)->Version();
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ((*version)->GetRuntimeName(), "containerd");
  EXPECT_EQ((*version)->GetRuntimeApiVersion(), "v1");
  EXPECT_FALSE((*version)->GetRuntimeVersion().empty());

  auto list = (*cli)->Containers();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c->GetId());
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(*running, *created));

  auto info = (*cli)->ContainerInfo(*running);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)->GetState(), "CONTAINER_RUNNING");
  EXPECT_GT((*info)->GetCreatedAt(), 0);
  EXPECT_GE((*info)->GetStartedAt(), (*info)->GetCreatedAt());
  EXPECT_EQ((*info)->GetFinishedAt(), 0);
  EXPECT_FALSE((*info)->GetImageRef().empty());
  EXPECT_EQ((*info)->GetLabels().at("app"), "web");
  EXPECT_EQ((*info)->GetAnnotations().at("io.kubernetes.container.restartCount"), "0");

  // containerd's document (pids, the cgroup's other members) under CRI's (cpu, memory, ...).
  // CRI samples a container's usage in the background, so the first reply may lack it.
  nlohmann::json doc;
  ASSERT_TRUE(zelk::testing::support::Eventually(
      [&] {
        auto stats = (*cli)->ContainerStats(*running);
        if (!stats) {
          ADD_FAILURE() << stats.error().Text();
          return true;
        }
        doc = nlohmann::json::parse(*stats);
        return doc.contains("memory") && doc["memory"].contains("working_set_bytes");
      },
      std::chrono::seconds(30)))
      << doc.dump();
  EXPECT_GT(doc["cpu"]["usage_core_nano_seconds"]["value"].get<double>(), 0) << doc.dump();
  EXPECT_GT(doc["memory"]["working_set_bytes"]["value"].get<double>(), 0) << doc.dump();
  EXPECT_GE(doc["pids"]["current"].get<double>(), 1) << doc.dump();
  EXPECT_EQ(doc["attributes"]["id"], *running);
  EXPECT_EQ(doc["attributes"]["labels"]["app"], "web");
  EXPECT_EQ(doc["attributes"]["metadata"]["name"], "running");

  // A created container has no task: CRI's statistics alone, or CRI's own failure.
  auto created_stats = (*cli)->ContainerStats(*created);
  if (created_stats) {
    EXPECT_FALSE(nlohmann::json::parse(*created_stats).contains("pids")) << *created_stats;
  } else {
    EXPECT_THAT(created_stats.error().Text(),
                ::testing::StartsWith("failed to read metrics using CRI: "));
  }
  auto created_info = (*cli)->ContainerInfo(*created);
  ASSERT_TRUE(created_info);
  EXPECT_EQ((*created_info)->GetState(), "CONTAINER_CREATED");
  EXPECT_EQ((*created_info)->GetStartedAt(), 0);

  ASSERT_TRUE(ctd->Stop(*running));
  auto stopped = (*cli)->ContainerInfo(*running);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ((*stopped)->GetState(), "CONTAINER_EXITED");
  EXPECT_GT((*stopped)->GetFinishedAt(), 0);
  EXPECT_EQ((*stopped)->GetExitCode(), 137);

  // While containerd is gone calls fail; once it is back the same client serves again.
  ASSERT_TRUE(ctd->StopDaemon());
  EXPECT_FALSE((*cli)->Version());
  ASSERT_TRUE(ctd->StartDaemon());
  EXPECT_TRUE(zelk::testing::support::Eventually([&] { return (*cli)->Version().has_value(); },
                                                 std::chrono::seconds(30)));
  EXPECT_TRUE((*cli)->Close());
}

}  // namespace
}  // namespace zelk::plugins::cri::client
