// The program zelk-plugin-collector-apache under the built daemon: loaded with the client, its
// catalogue listed, and the example task reading a real apache2 (testing/apache2): once as it
// stands, publishing through the metrics publisher program to a fake HTTPS metrics service, and
// once with the test file publisher and a second server that is closed.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/apache2/apache2.h"
#include "testing/daemon/daemon.h"
#include "testing/daemon/fixture.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::apachev1 {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace fakehttp = ::zelk::testing::fakehttp;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::JsonLines;
using ::zelk::testing::support::ReplaceAll;
using namespace std::chrono_literals;

// The daemon with the program, the metrics publisher program and the test file publisher.
class ApacheProgramE2E : public daemon::PublishingFixture {
 protected:
  ApacheProgramE2E()
      : PublishingFixture(
            ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH,
            {ZELK_APACHE_PATH, ZELK_PUBLISHER_PATH, testing::plugins::FilePublisherPath()}) {}
};

constexpr const char* kStates[] = {"Closing",   "DNSLookup", "Finishing", "Idle_Cleanup",
                                   "Keepalive", "Logging",   "Open",      "Reading",
                                   "Sending",   "Starting",  "Waiting"};

TEST(ApacheProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_APACHE_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  for (const char* key : {"apache_mod_status_url", "safe", "workers/<state>"}) {
    EXPECT_NE(r->out.find(key), std::string::npos) << key << "\n" << r->out;
  }
}

TEST_F(ApacheProgramE2E, ExampleTaskReadsARealApache2) {
  auto web = testing::apache2::Apache2::Start();
  if (!web) GTEST_SKIP() << web.error().Text();
  // The catalogue of the default configuration: one server, each name with and without it.
  auto listed = d_->Client(ZELK_TOLZELK_PATH, {"metric", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  size_t entries = 0;
  for (size_t at = 0; (at = listed->out.find("/apache/", at)) != std::string::npos; ++at) {
    ++entries;
  }
  EXPECT_EQ(entries, 76u) << listed->out;

  std::string example =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/apache.yaml");
  ReplaceAll(example, "interval: 60s", "interval: 1s");
  const std::string url = (*web)->StatusURL();
  ReplaceAll(example, "http://127.0.0.1:80/server-status?auto", url);
  std::string published = example;
  ReplaceAll(published, "https://METRICS-SERVICE-HOST/v1/measurements",
             (*service_)->URL() + "/v1/measurements");
  ReplaceAll(published, "YOUR-API-TOKEN", "apache-token");
  // The file task names the server and lists a second one that is closed.
  std::string filed = example;
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing::support::FreePort()) + "/server-status?auto";
  ReplaceAll(filed, "          " + url + "\n",
             "          " + url + " web\n          " + closed + "\n");
  const std::string out = dir_.File("published.out");
  ASSERT_NO_FATAL_FAILURE(daemon::PublishToFile(filed, out));
  ASSERT_NE(Create("nuvalto", published), "");
  ASSERT_NE(Create("file", filed), "");

  // The file task: the busy and idle workers and the eleven worker states of the named server.
  std::map<std::string, nlohmann::json> got;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const nlohmann::json& batch : JsonLines(testing::support::ReadAll(out))) {
          if (!batch.is_object()) continue;
          for (const auto& m : batch.value("metrics", nlohmann::json::array())) {
            got[m.value("namespace", "")] = m;
          }
        }
        return got.size() >= 13;
      },
      90s))
      << testing::support::ReadAll(out) << d_->Log();
  EXPECT_EQ(got.size(), 13u) << testing::support::ReadAll(out);
  EXPECT_GE(got["/apache/web/BusyWorkers"].value("data", int64_t{0}), 1);
  EXPECT_EQ(got["/apache/web/BusyWorkers"].value("data_type", ""), "int64");
  EXPECT_TRUE(got.contains("/apache/web/IdleWorkers"));
  for (const char* state : kStates) {
    const auto& m = got[std::string("/apache/web/workers/") + state];
    EXPECT_EQ(m.value("data_type", ""), "int64") << state;
    EXPECT_EQ(m.value("unit", ""), "workers") << state;
  }
  EXPECT_TRUE(d_->WaitForLog("Could not get metrics from apache")) << d_->Log();

  // The example task as it stands: its metrics reach the metrics service.
  const std::string server = "127.0.0.1:" + std::to_string((*web)->port());
  ASSERT_TRUE(Eventually(
      [&] {
        for (const fakehttp::Request& r : (*service_)->Requests()) {
          if (r.method == "POST" && r.body.find("workers.Waiting") != std::string::npos &&
              r.body.find("BusyWorkers") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      90s))
      << d_->Log();
  EXPECT_EQ(d_->Log().find("apache-token"), std::string::npos);
}

}  // namespace
}  // namespace zelk::tests::apachev1
