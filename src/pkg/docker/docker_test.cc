// The Engine API client against the test program's own dockerd, and against a fake engine for
// the answers a healthy one never gives.
#include "pkg/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/docker/engine.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zelk::testing::docker::Engine;
namespace fakehttp = zelk::testing::fakehttp;

TEST(DockerClient, ListsTheRunningContainersOfTheEngine) {
  auto* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto running = engine->Run("zelk-docker-running");
  ASSERT_TRUE(running) << running.error().Text();
  auto stopped = engine->Run("zelk-docker-stopped", {"true"});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_TRUE(engine->Docker({"wait", *stopped}));

  auto c = Client::New({.socket = engine->socket()});
  ASSERT_TRUE(c) << c.error().Text();
  auto list = (*c)->ContainerList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, *running);
  EXPECT_THAT((*list)[0].Names, ElementsAre("/zelk-docker-running"));
  EXPECT_EQ((*list)[0].Name(), "zelk-docker-running");
  EXPECT_EQ((*list)[0].Image, Engine::kImage);
  EXPECT_EQ((*list)[0].State, "running");
  EXPECT_THAT((*list)[0].ImageID, ::testing::StartsWith("sha256:"));

  auto all = (*c)->ContainerList({.all = true});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(engine->Remove(*running));
  ASSERT_TRUE(engine->Remove(*stopped));
  EXPECT_TRUE((*c)->ContainerList()->empty());
}

TEST(DockerClient, EngineErrorsAndBrokenAnswers) {
  zelk::testing::support::TempDir dir;
  struct Case {
    fakehttp::Response answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.status = 500, .body = R"({"message":"layer does not exist"})"},
       "Error response from daemon: layer does not exist"},
      {{.status = 404, .body = "page not found", .content_type = "text/plain"},
       "Error response from daemon: page not found"},
      {{.status = 503}, "Error response from daemon: status 503"},
      {{.status = 200, .body = "{\"Id\":1}"}, "listing containers: the engine's answer is no list"},
      {{.status = 200, .body = "[{"}, "listing containers: reading the engine's answer: "},
  };
  for (const auto& c : cases) {
    const std::string socket = dir.File("fake.sock");
    auto server = fakehttp::Server::StartUnix(socket, [&](const fakehttp::Request& r) {
      EXPECT_EQ(r.target, "/containers/json");
      return c.answer;
    });
    ASSERT_TRUE(server) << server.error().Text();
    auto client = Client::New({.socket = socket});
    ASSERT_TRUE(client);
    auto got = (*client)->ContainerList();
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    server->reset();
  }
  // Entries that are no objects are skipped; missing members stay empty.
  const std::string socket = dir.File("odd.sock");
  auto server = fakehttp::Server::StartUnix(socket, [](const fakehttp::Request&) {
    return fakehttp::Response{
        .status = 200, .body = R"([1,{"Id":"a","Names":["/x/link","/own"],"Image":"img"},{}])"};
  });
  ASSERT_TRUE(server);
  auto got = (*Client::New({.socket = socket}))->ContainerList();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name(), "own");
  EXPECT_EQ((*got)[1].Name(), "");

  auto nobody = (*Client::New({.socket = dir.File("nobody.sock")}))->ContainerList();
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error().Text(), HasSubstr("listing containers: "));
  EXPECT_FALSE(Client::New({.socket = ""}));
}

TEST(DockerClient, AHungEngineEndsTheCallAtTheTimeOut) {
  zelk::testing::support::TempDir dir;
  const std::string socket = dir.File("hung.sock");
  auto server = fakehttp::Server::StartUnix(
      socket, [](const fakehttp::Request&) { return fakehttp::Response{.silent = true}; });
  ASSERT_TRUE(server);
  auto client = Client::New({.socket = socket, .timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->ContainerList());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelk::pkg::docker
