// The built daemon loads the compiled-in publisher-nuvalto for a version-2 task of the v2 test
// collector program, posting to a fake metrics service. Without the agent package's version
// file (the daemon run from a build tree) the first load says what it assumes at info level and
// logs no error, and the user agent carries the configured version.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/paths/paths.h"
#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"
#include "testing/daemon/daemon.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto {
namespace {

using namespace std::chrono_literals;
namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;

TEST(NuvaltoE2ETest, AMissingAgentVersionFileIsNoErrorAndTheUserAgentCarriesTheDaemonsVersion) {
  struct stat st {};
  if (::stat(std::string(internal::kVersionFilePath).c_str(), &st) == 0) {
    GTEST_SKIP() << internal::kVersionFilePath << " exists on this machine";
  }
  zelk::testing::support::TempDir dir;
  auto service = fakehttp::Server::Start([](const fakehttp::Request& r) {
    return fakehttp::Response{.status = r.method == "POST" ? 202 : 404};
  });
  ASSERT_TRUE(service) << service.error().Text();
  const std::string folder = pkg::paths::Dir(zelk::testing::plugins::v2::MockCollectorPath());
  const std::string config = dir.Write("config.yaml", "control:\n  plugin_path: " + folder + "\n");
  // The host description asks a metadata address where nothing listens.
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"),
                   daemon::Env({"ZELK_INSTANCE_METADATA_URL=http://127.0.0.1:" +
                                std::to_string(zelk::testing::support::FreePort())}));
  ASSERT_TRUE(d.Started()) << d.Log();

  const std::string task =
      R"({"version":2,"schedule":{"type":"simple","interval":"1s"},"plugins":[)"
      R"({"plugin_name":"mock-v2","binary_name":"zelk-test-v2-collector-mock",)"
      R"("config":{"count":1},"publish":[{"plugin_name":"publisher-nuvalto",)"
      R"("config":{"endpoint":{"url":")" +
      (*service)->URL() + R"(/v1/measurements","token":"e2e"}}}]}]})";
  auto created = d.Do("POST", "/v3/tasks", task);
  ASSERT_EQ(created.status, 201) << created.body << "\n" << d.Log();
  ASSERT_TRUE(
      zelk::testing::support::Eventually([&] { return !(*service)->Requests().empty(); }, 60s))
      << d.Log();
  const std::string agent = (*service)->Requests().front().Header("user-agent");
  EXPECT_TRUE(agent.starts_with("nuvalto-zelkctl-host-agent/") && agent.ends_with("-49") &&
              agent != "nuvalto-zelkctl-host-agent/-49")
      << agent;
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();

  int assumed = 0;
  for (const std::string& line : d.Lines()) {
    if (line.find("No agent version file") != std::string::npos) {
      assumed++;
      EXPECT_NE(line.find("level=info"), std::string::npos) << line;
      EXPECT_NE(line.find("zelk_version"), std::string::npos) << line;
    }
    if (line.find("level=error") != std::string::npos) {
      EXPECT_EQ(line.find("agent version"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(assumed, 1) << d.Log();
}

}  // namespace
}  // namespace zelk::plugins::nuvalto
