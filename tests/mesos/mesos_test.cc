// The program zelk-plugin-collector-mesos under the built daemon: loaded with the client, its
// catalogue listed, and the example task reading the fake master and agent of testing/mesos:
// once as it stands, publishing through the metrics publisher program to a fake HTTPS metrics
// service, and once with the test file publisher, whose output shows every metric exactly.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/daemon/fixture.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/mesos/mesos.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::mesos {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace fake = ::zelk::testing::mesos;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::JsonLines;
using ::zelk::testing::support::ReplaceAll;
using namespace std::chrono_literals;

// The program, the metrics publisher program and the test file publisher loaded; the fakes
// come with each test.
class MesosProgramE2E : public daemon::PublishingFixture {
 protected:
  MesosProgramE2E()
      : PublishingFixture(
            ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH,
            {ZELK_MESOS_PATH, ZELK_PUBLISHER_PATH, testing::plugins::FilePublisherPath()}) {}
};

TEST(MesosProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_MESOS_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  for (const char* key : {"master", "agent", "resolve_local_ips", "cpus_util_pc_diff"}) {
    EXPECT_NE(r->out.find(key), std::string::npos) << key << "\n" << r->out;
  }
}

TEST_F(MesosProgramE2E, ExampleTaskReadsTheLeaderAndTheAgent) {
  auto master = fake::StartMaster();
  ASSERT_TRUE(master) << master.error().Text();
  auto agent = fake::StartAgent();
  ASSERT_TRUE(agent) << agent.error().Text();
  auto listed = d_->Client(ZELK_TOLZELK_PATH, {"metric", "list"});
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
             (*service_)->URL() + "/v1/measurements");
  ReplaceAll(published, "YOUR-API-TOKEN", "mesos-token");
  const std::string out = dir_.File("published.out");
  std::string filed = example;
  ASSERT_NO_FATAL_FAILURE(daemon::PublishToFile(filed, out));
  ASSERT_NE(Create("nuvalto", published), "");
  ASSERT_NE(Create("file", filed), "");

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
      << testing::support::ReadAll(out) << d_->Log();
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
        for (const fakehttp::Request& r : (*service_)->Requests()) {
          if (r.method == "POST" &&
              r.body.find("mesos.master.master.cpus_total") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      90s))
      << d_->Log();
  EXPECT_EQ(d_->Log().find("mesos-token"), std::string::npos);

  // Another master takes the lead: the master's metrics stop, the agent's go on, and no
  // collection fails.
  (*master)->Set("/redirect", fake::Redirect("//10.0.0.2:5050"));
  const int snapshots = (*master)->Count("/metrics/snapshot");
  const int agent_reads = (*agent)->Count("/metrics/snapshot");
  ASSERT_TRUE(
      Eventually([&] { return (*agent)->Count("/metrics/snapshot") >= agent_reads + 6; }, 60s))
      << d_->Log();
  // At most the collections already past the probe read the master once more.
  EXPECT_LE((*master)->Count("/metrics/snapshot"), snapshots + 2);
  EXPECT_EQ(d_->Log().find("unsupported type"), std::string::npos) << d_->Log();
}

}  // namespace
}  // namespace zelk::tests::mesos
