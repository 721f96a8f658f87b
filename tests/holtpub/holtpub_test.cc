// The OTLP example task through the built daemon and client: the daemon, trusting the test CA
// through ZELK_HOLT_OTEL_CA_FILE, runs mock-v2 into the compiled-in holt publisher, which exports
// each batch to the fake OTLP collector on loopback.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/paths/paths.h"
#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/otlp/fake_collector.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::holtpub {
namespace {

namespace daemon = ::zelk::testing::daemon;
namespace otlp = ::zelk::testing::otlp;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The test puts this string in the manifest, expects it in the authorization header and searches
// the task body and the log for it, so it must be one that would not turn up there by chance.
constexpr char kToken[] = "otel-token-5f3e";

TEST(HoltPublisherE2E, TheOtelExampleExportsEveryBatchToTheCollector) {
  auto certs = ::zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // This name is not the address the task dials, 127.0.0.1. No replacement below sets it, so the
  // authority check passes only if the name comes from the example itself.
  auto collector = otlp::FakeCollector::Start(*certs, {.dns_name = "metrics-collector"});
  ASSERT_TRUE(collector) << collector.error().Text();

  TempDir dir;
  const std::string folder = pkg::paths::Dir(::zelk::testing::plugins::v2::MockCollectorPath());
  const std::string config = dir.Write("config.yaml", "control:\n  plugin_path: " + folder + "\n");
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config}),
                   dir.File("z.sock"), daemon::Env({"ZELK_HOLT_OTEL_CA_FILE=" + certs->ca.cert}));
  ASSERT_TRUE(d.Started()) << d.Log();

  std::string manifest = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/holt-otel-metrics.yaml");
  ASSERT_FALSE(manifest.empty());
  // The replacements go by the example's exact spelling, so rewording these lines in the YAML
  // means changing them here too.
  ReplaceAll(manifest, "interval: 10s", "interval: 1s");
  ReplaceAll(manifest, "OTEL-COLLECTOR-HOST", "127.0.0.1");
  ReplaceAll(manifest, "port: 4317", "port: " + std::to_string((*collector)->port()));
  ReplaceAll(manifest, "OTEL-TOKEN", kToken);
  auto created =
      d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", dir.Write("otel.yaml", manifest)});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();

  // A second batch shows that exporting goes on after the first firing; at one firing a second, 60
  // s leaves ample room for a slow start.
  ASSERT_TRUE((*collector)->WaitFor([&] { return (*collector)->Metrics().size() >= 2; }, 60s))
      << d.Log();
  for (const auto& e : (*collector)->Metrics()) {
    EXPECT_EQ(e.authority, "metrics-collector");
    // Comparing the whole vector also fails on a missing or repeated header: exactly one value,
    // "Bearer otel-token-5f3e", passes.
    EXPECT_EQ(e.authorization, std::vector<std::string>{std::string("Bearer ") + kToken});
    ASSERT_EQ(e.request.resource_metrics_size(), 1);
    const auto& group = e.request.resource_metrics(0).instrumentation_library_metrics(0);
    ASSERT_EQ(group.metrics_size(), 2);
    EXPECT_EQ(group.metrics(0).name(), "/mock/[index=0]/value");
    EXPECT_EQ(group.metrics(1).name(), "/mock/[index=1]/value");
    EXPECT_EQ(group.metrics(0).unit(), "B");
    EXPECT_EQ(group.metrics(0).gauge().data_points_size(), 1);
  }
  auto tasks = d.Do("GET", "/v3/tasks");
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  // With exceptions off, a malformed body parses to a discarded value, which is no array, so the
  // next assertion fails and prints the body.
  auto listed = nlohmann::json::parse(tasks.body, nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << tasks.body;
  auto task = d.Do("GET", "/v3/tasks/" + listed[0]["id"].get<std::string>());
  ASSERT_EQ(task.status, 200) << task.body;
  // The pattern has no space after the colon, so it matches compact JSON only.
  EXPECT_NE(task.body.find(R"("name":"holt")"), std::string::npos) << task.body;
  // The task's details show the publisher's configuration without its token.
  EXPECT_EQ(task.body.find(kToken), std::string::npos) << task.body;
  // Stopping comes before the log checks so that they also cover what is logged during shutdown.
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
  EXPECT_EQ(d.Log().find("Exporting OTEL metrics failed"), std::string::npos) << d.Log();
  // The token reaches the collector only.
  EXPECT_EQ(d.Log().find(kToken), std::string::npos) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::holtpub
