// The examples' processes task through the built daemon and client: the compiled-in collector
// processes into the compiled-in publisher-processes, reporting over HTTPS to a fake metrics
// service whose CA the daemon trusts through SSL_CERT_FILE. The service is taken away and brought
// back on the same port while the task runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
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

namespace zelk::tests::processes {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
using ::zelk::testing::support::Count;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::Relay;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The entry of a report's process list with process id `pid`, or an empty object.
nlohmann::json ProcessEntry(const nlohmann::json& report, int pid) {
  const nlohmann::json* list = nullptr;
  if (report.is_object() && report.contains("process_snapshot") &&
      report["process_snapshot"].is_object() && report["process_snapshot"].contains("processes")) {
    list = &report["process_snapshot"]["processes"];
  }
  if (list == nullptr || !list->is_array()) return nlohmann::json::object();
  for (const auto& p : *list) {
    if (p.is_object() && p.value("pid", int64_t{-1}) == pid) return p;
  }
  return nlohmann::json::object();
}

TEST(ProcessesTest, TheExampleTaskReportsTheHostsProcessesAndRidesOutTheServiceGoingAway) {
  TempDir dir;
  // The test's own processes: a sleep with an argument of this run's own, and a shell whose command
  // line carries a secret (it waits in short sleeps, so nothing of it outlives the test for long).
  const std::string sleep_command = "sleep 600." + std::to_string(::getpid());
  auto sleeper = testing::process::Process::Spawn({"sleep", sleep_command.substr(6)});
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  auto shell = testing::process::Process::Spawn(
      {"sh", "-c", "while :; do sleep 1; done", "zelk-e2e", "--token=e2e-argument-secret"});
  ASSERT_TRUE(shell) << shell.error().Text();
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;

  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto service = fakehttp::Server::StartTLS(
      certs->server.cert, certs->server.key, [](const fakehttp::Request& r) {
        if (r.method == "POST" && r.path == "/v1/agent/report") {
          return fakehttp::Response{.status = 202};
        }
        return fakehttp::Response{.status = 404};
      });
  ASSERT_TRUE(service) << service.error().Text();
  Relay relay((*service)->port());
  ASSERT_TRUE(relay.Open());
  const auto reports = [&] {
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
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/processes-nuvalto.yaml");
  ReplaceAll(manifest, "https://METRICS-SERVICE-HOST/v1/agent/report",
             "https://127.0.0.1:" + std::to_string(relay.port()) + "/v1/agent/report");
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

  // Both plugins are the daemon's own.
  auto plugins = nlohmann::json::parse(d.Do("GET", "/v3/plugins").body, nullptr, false);
  std::set<std::string> embedded;
  for (const auto& p : plugins) {
    if (p.value("runtime", "") == "embedded") {
      embedded.insert(p.value("name", "") + " " + p.value("version", ""));
    }
  }
  EXPECT_TRUE(embedded.contains("processes 12.2.3")) << plugins;
  EXPECT_TRUE(embedded.contains("publisher-processes 49.2.9")) << plugins;

  // Reports arrive, one of them with the test's sleep in it, alone under its own PID.
  const auto holding_sleep = [&]() -> std::optional<nlohmann::json> {
    for (const fakehttp::Request& r : reports()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!ProcessEntry(body, sleeper->pid()).empty()) return body;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return holding_sleep().has_value(); }, 60s))
      << reports().size() << " reports\n"
      << d.Log();
  for (const fakehttp::Request& r : reports()) {
    EXPECT_EQ(r.Header("authorization"), "Basic dG9rZW46ZTJlLXRva2Vu");  // token:e2e-token
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_TRUE(r.Header("user-agent").starts_with("nuvalto-zelkctl-host-agent/"))
        << r.Header("user-agent");
    EXPECT_TRUE(r.Header("user-agent").ends_with("-49")) << r.Header("user-agent");
  }
  const nlohmann::json report = *holding_sleep();
  ASSERT_TRUE(report.contains("host_metadata")) << report.dump().substr(0, 300);
  EXPECT_FALSE(report["host_metadata"].value("host_hostname", "").empty())
      << report["host_metadata"];
  EXPECT_GT(report["process_snapshot"].value("updated_at", int64_t{0}), 1'600'000'000)
      << report["process_snapshot"].dump().substr(0, 300);
  const nlohmann::json sleep = ProcessEntry(report, sleeper->pid());
  EXPECT_EQ(sleep.value("name", ""), "sleep") << sleep;
  EXPECT_EQ(sleep.value("user", ""), user) << sleep;
  EXPECT_EQ(sleep.value("command", ""), sleep_command) << sleep;
  EXPECT_TRUE(sleep.contains("cpu") && sleep["cpu"].is_number()) << sleep;
  EXPECT_TRUE(sleep.contains("memory") && sleep["memory"].is_number()) << sleep;
  EXPECT_TRUE(sleep.contains("uptime") && sleep["uptime"].is_number_integer()) << sleep;
  size_t sleeps = 0;
  for (const auto& p : report["process_snapshot"]["processes"]) {
    sleeps += p.value("command", "") == sleep_command ? 1 : 0;
  }
  EXPECT_EQ(sleeps, 1u);
  // The shell's secret is masked in its command.
  const nlohmann::json sh = ProcessEntry(report, shell->pid());
  EXPECT_EQ(sh.value("command", ""), "sh -c while :; do sleep 1; done zelk-e2e --token=*****")
      << sh;

  // The service goes away: each report is lost and logged, the task keeps running and counts no
  // failure.
  relay.Close();
  const size_t arrived = reports().size();
  const std::string lost = "Error occurred when tried to publish processes information";
  const std::string done = "Done POSTing processes information";
  const size_t before = Count(d.Lines(), lost);
  ASSERT_TRUE(d.WaitFor(
      [&](const std::vector<std::string>& lines) { return Count(lines, lost) >= before + 2; }, 60s))
      << d.Log();
  EXPECT_EQ(reports().size(), arrived);
  const size_t done_before = Count(d.Lines(), done);
  const nlohmann::json away = task();
  EXPECT_EQ(away.value("task_state", ""), "Running") << away;
  EXPECT_EQ(away.value("failed_count", 0), 0) << away;

  // Back at the same address: reports go on.
  const size_t seen = reports().size();
  ASSERT_TRUE(relay.Open(relay.port()));
  ASSERT_TRUE(Eventually([&] { return reports().size() >= seen + 1; }, 60s))
      << reports().size() << " reports\n"
      << d.Log();
  ASSERT_TRUE(d.WaitFor(
      [&](const std::vector<std::string>& lines) { return Count(lines, done) > done_before; }, 60s))
      << d.Log();
  EXPECT_EQ(task().value("task_state", ""), "Running");

  // The sleep's age, in milliseconds, grows with the reports' time.
  std::vector<std::pair<int64_t, int64_t>> ages;  // report time (s), the sleep's uptime (ms)
  for (const fakehttp::Request& r : reports()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    const nlohmann::json entry = ProcessEntry(body, sleeper->pid());
    if (entry.contains("uptime")) {
      ages.emplace_back(body["process_snapshot"].value("updated_at", int64_t{0}),
                        entry["uptime"].get<int64_t>());
    }
  }
  ASSERT_GE(ages.size(), 2u);
  const int64_t seconds = ages.back().first - ages.front().first;
  const int64_t grown = ages.back().second - ages.front().second;
  EXPECT_GE(seconds, 2);
  EXPECT_NEAR(static_cast<double>(grown), static_cast<double>(seconds) * 1000, 1500)
      << seconds << " s apart";

  // The token reached the service and nothing else, nor did the shell's secret.
  EXPECT_EQ(d.Log().find("e2e-token"), std::string::npos);
  EXPECT_EQ(d.Log().find("e2e-argument-secret"), std::string::npos);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::processes
