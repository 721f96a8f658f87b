// The program zelk-plugin-collector-mesos under the built daemon: loaded with the client, its
// catalogue listed, and the example task reading the fake master and agent of testing/mesos:
// once as it stands, publishing through the metrics publisher program to a fake HTTPS metrics
// service, and once with the test file publisher, whose output shows every metric exactly.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/mesos/mesos.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::mesos {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace fake = ::zelk::testing::mesos;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
    start = end + 1;
  }
  return out;
}

TEST(MesosProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_MESOS_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  for (const char* key : {"master", "agent", "resolve_local_ips", "cpus_util_pc_diff"}) {
    EXPECT_NE(r->out.find(key), std::string::npos) << key << "\n" << r->out;
  }
}

TEST(MesosProgram, ExampleTaskReadsTheLeaderAndTheAgent) {
  auto master = fake::StartMaster();
  ASSERT_TRUE(master) << master.error().Text();
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto service = fakehttp::Server::StartTLS(certs->server.cert, certs->server.key,
                                            fakehttp::Route("POST", "/v1/measurements", 202));
  ASSERT_TRUE(service) << service.error().Text();

  TempDir dir;
  // The sanitized programs are larger than the default upload limit.
  const std::string config = dir.Write(
      "zelkd.yaml", fmt::format("restapi:\n  uploaded_file_temp_dir: {}\n"
                                "  max_uploaded_file_size: {}\n  plugin_load_timeout: 60s\n",
                                dir.Mkdir("uploads"), int64_t{1} << 31));
  // The publisher's host description asks a metadata address where nothing listens; the plugins
  // inherit the daemon's environment and so trust the test's CA.
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"),
                   daemon::Env({"SSL_CERT_FILE=" + certs->ca.cert,
                                "ZELK_INSTANCE_METADATA_URL=http://127.0.0.1:" +
                                    std::to_string(testing::support::FreePort()),
                                "ALL_PROXY", "NO_PROXY"}));
  ASSERT_TRUE(d.Started()) << d.Log();
  for (const std::string& program : {std::string(ZELK_MESOS_PATH), std::string(ZELK_PUBLISHER_PATH),
                                     testing::plugins::FilePublisherPath()}) {
    auto loaded = d.Client(ZELK_TOLZELK_PATH, {"plugin", "load", program});
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_EQ(loaded->status, 0) << program << loaded->out << loaded->err << d.Log();
  }
  auto listed = d.Client(ZELK_TOLZELK_PATH, {"metric", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_NE(listed->out.find("/mesos/master"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("/mesos/agent"), std::string::npos) << listed->out;

  std::string example =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/mesos.yaml");
  ReplaceAll(example, "interval: 60s", "interval: 1s");
  ReplaceAll(example, "master: 127.0.0.1:5050", "master: " + (*master)->Address());
  ReplaceAll(example, "agent: 127.0.0.1:5051", "agent: " + (*agent)->Address());
  std::string published = example;
  ReplaceAll(published, "https://METRICS-SERVICE-HOST/v1/measurements",
             (*service)->URL() + "/v1/measurements");
  ReplaceAll(published, "YOUR-API-TOKEN", "mesos-token");
  const std::string out = dir.File("published.out");
  const size_t publish = example.find("    publish:\n");
  ASSERT_NE(publish, std::string::npos) << example;
  const std::string filed = example.substr(0, publish) +
                            fmt::format(
                                "    publish:\n      - plugin_name: mock-file\n        config:\n"
                                "          file: {}\n",
                                out);
  for (const auto& [name, manifest] : std::vector<std::pair<std::string, std::string>>{
           {"nuvalto.yaml", published}, {"file.yaml", filed}}) {
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write(name, manifest)});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << manifest << created->out << created->err << d.Log();
  }

  // The file task: every metric of a collection, and from its second collection on the
  // executor's CPU figure.
  const std::string figure = "/mesos/agent/executor/e1/statistics/cpus_util_pc_diff";
  std::set<std::string> names;
  nlohmann::json figure_metric;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const nlohmann::json& batch : JsonLines(testing::support::ReadAll(out))) {
          for (const auto& m : batch.value("metrics", nlohmann::json::array())) {
            names.insert(m.value("namespace", ""));
            if (m.value("namespace", "") == figure) figure_metric = m;
          }
        }
        return !figure_metric.is_null();
      },
      90s))
      << testing::support::ReadAll(out) << d.Log();
  for (const char* name :
       {"/mesos/master/master/cpus_total", "/mesos/master/framework/f1/used_resources/cpus",
        "/mesos/master/framework/f1/active", "/mesos/agent/slave/mem_total",
        "/mesos/agent/executor/e1/statistics/mem_rss_bytes",
        "/mesos/agent/executor/e2/executor_name"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_EQ(figure_metric.value("data_type", ""), "float64") << figure_metric;
  // The fake reports the same CPU times every time: no CPU was used in between.
  EXPECT_EQ(figure_metric.value("data", -1.0), 0.0) << figure_metric;
  EXPECT_EQ(figure_metric["tags"].value("source", ""), (*agent)->Address()) << figure_metric;
  EXPECT_FALSE(names.contains("/mesos/agent/executor/e2/statistics/cpus_util_pc_diff"));

  // The example task as it stands: its metrics reach the metrics service.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const fakehttp::Request& r : (*service)->Requests()) {
          if (r.method == "POST" &&
              r.body.find("mesos.master.master.cpus_total") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      90s))
      << d.Log();
  EXPECT_EQ(d.Log().find("mesos-token"), std::string::npos);

  // Another master takes the lead: the master's metrics stop, the agent's go on, and no
  // collection fails.
  (*master)->Set("/redirect", fake::Redirect("//10.0.0.2:5050"));
  const int snapshots = (*master)->Count("/metrics/snapshot");
  const int agent_reads = (*agent)->Count("/metrics/snapshot");
  ASSERT_TRUE(
      Eventually([&] { return (*agent)->Count("/metrics/snapshot") >= agent_reads + 6; }, 60s))
      << d.Log();
  // At most the collections already past the probe read the master once more.
  EXPECT_LE((*master)->Count("/metrics/snapshot"), snapshots + 2);
  EXPECT_EQ(d.Log().find("unsupported type"), std::string::npos) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::mesos
