// The examples' metrics-service task through the built daemon and client: nvsystem into the
// compiled-in publisher-nuvalto, posting over HTTPS to a fake metrics service whose CA the daemon
// trusts through SSL_CERT_FILE. The service is taken away and brought back on the same port
// while the task runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/relay.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::nuvalto {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
using ::zelk::testing::support::Count;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::Relay;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

TEST(NuvaltoTest, TheExampleTaskPostsEachFiringAndRidesOutTheServiceGoingAway) {
  TempDir dir;
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto service = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key,
                                            fakehttp::Route("POST", "/v1/measurements", 202));
  ASSERT_TRUE(service) << service.error().Text();
  Relay relay((*service)->port());
  ASSERT_TRUE(relay.Open());
  const auto posts = [&] {
    std::vector<fakehttp::Request> out;
    for (auto& r : (*service)->Requests()) {
      if (r.method == "POST") out.push_back(std::move(r));
    }
    return out;
  };

  // The daemon trusts the test's CA, and its host description asks a metadata address where
  // nothing listens.
  const std::string keyring = dir.Write("tolzelk.gpg", "");
  std::vector<std::string> args = daemon::Args(ZELK_TOLZELKD_PATH, dir.path());
  daemon::SetFlag(args, "--plugin-trust", "1");
  daemon::SetFlag(args, "--keyring-paths", keyring);
  daemon::Daemon d(args, dir.File("z.sock"),
                   daemon::Env({"SSL_CERT_FILE=" + certs->ca.cert,
                                "ZELK_INSTANCE_METADATA_URL=http://127.0.0.1:" +
                                    std::to_string(testing::support::FreePort())}));
  ASSERT_TRUE(d.Started()) << d.Log();

  // The example with the placeholders set, firing every 2 s instead of every minute.
  std::string manifest = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/host-metrics-nuvalto.yaml");
  ReplaceAll(manifest, "https://METRICS-SERVICE-HOST/v1/measurements",
             "https://127.0.0.1:" + std::to_string(relay.port()) + "/v1/measurements");
  ReplaceAll(manifest, "YOUR-API-TOKEN", "e2e-token");
  ReplaceAll(manifest, "interval: 60s", "interval: 2s");
  const std::string task_file = dir.Write("task.yaml", manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  EXPECT_NE(created->out.find("State: Running"), std::string::npos) << created->out;
  auto tasks = nlohmann::json::parse(d.Do("GET", "/v3/tasks").body, nullptr, false);
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1u) << tasks;
  const std::string id = tasks[0].value("id", "");
  const auto task = [&] {
    auto j = nlohmann::json::parse(d.Do("GET", "/v3/tasks/" + id).body, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
  };

  auto plugins = nlohmann::json::parse(d.Do("GET", "/v3/plugins").body, nullptr, false);
  bool listed = false;
  for (const auto& p : plugins) {
    listed = listed || (p.value("name", "") == "publisher-nuvalto" &&
                        p.value("version", "") == "49.2.9" && p.value("runtime", "") == "embedded");
  }
  EXPECT_TRUE(listed) << plugins;

  // A batch of the minute per firing, with the host's description, the token as the password
  // and the agent's user agent.
  ASSERT_TRUE(Eventually([&] { return posts().size() >= 3; }, 60s)) << posts().size() << " posts\n"
                                                                    << d.Log();
  // A firing whose metrics straddle a minute makes two batches, so the families are counted over
  // all of them.
  std::set<std::string> families;
  for (const fakehttp::Request& r : posts()) {
    EXPECT_EQ(r.Header("authorization"), "Basic dG9rZW46ZTJlLXRva2Vu");  // token:e2e-token
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_TRUE(r.Header("user-agent").starts_with("nuvalto-zelkctl-host-agent/"))
        << r.Header("user-agent");
    EXPECT_TRUE(r.Header("user-agent").ends_with("-49")) << r.Header("user-agent");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("time", int64_t{1}) % 60, 0) << r.body.substr(0, 200);
    EXPECT_EQ(body.value("period", 0), 60);
    ASSERT_TRUE(body.contains("measurements") && !body["measurements"].empty());
    for (const auto& m : body["measurements"]) {
      const std::string name = m.value("name", "");
      for (const char* family :
           {"system.cpu.", "system.load.", "system.mem.", "system.swap.", "system.net."}) {
        if (name.starts_with(family)) families.insert(family);
      }
      if (m.contains("tags")) {
        EXPECT_FALSE(m["tags"].contains("plugin_running_on")) << m;
      }
    }
    ASSERT_TRUE(body.contains("host_metadata")) << r.body.substr(0, 200);
    EXPECT_FALSE(body["host_metadata"].value("host_hostname", "").empty()) << body["host_metadata"];
  }
  EXPECT_EQ(families.size(), 5u);

  // The service goes away: each firing's failure is logged, the task keeps running and counts
  // no failure.
  relay.Close();
  const size_t before = Count(d.Lines(), "client Post errors occured");
  ASSERT_TRUE(d.WaitFor(
      [&](const std::vector<std::string>& lines) {
        return Count(lines, "client Post errors occured") >= before + 2;
      },
      60s))
      << d.Log();
  const nlohmann::json away = task();
  EXPECT_EQ(away.value("task_state", ""), "Running") << away;
  EXPECT_EQ(away.value("failed_count", 0), 0) << away;

  // Back at the same address: posts go on.
  const size_t seen = posts().size();
  ASSERT_TRUE(relay.Open(relay.port()));
  ASSERT_TRUE(Eventually([&] { return posts().size() >= seen + 2; }, 60s))
      << posts().size() << " posts\n"
      << d.Log();
  EXPECT_EQ(task().value("task_state", ""), "Running");

  // The token reached the service and nothing else; the task holds no settings of the deprecated
  // form, so nothing warns of one.
  EXPECT_EQ(d.Log().find("e2e-token"), std::string::npos);
  EXPECT_EQ(d.Log().find("V1 configuration is deprecated"), std::string::npos);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::nuvalto
