// The HAProxy sub-collector inside tol's multi-collector: against the samples and an
// unreachable endpoint, and against a real haproxy of the test's own over its statistics page
// and its stats socket.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/value/value.h"
#include "testing/haproxy/haproxy.h"
#include "testing/process/process.h"
#include "tests/tolservices/harness.h"

namespace zelk::tests::tolservices {
namespace {

// Counts what a sub-collector defines.
class CountingDefinition final : public plugin::CollectorDefinition {
 public:
  void AllowUndefinedMetrics() override {}
  void AllowValuesAtAnyNamespaceLevel() override {}
  Result<void> DefineExampleConfig(std::string_view) override { return {}; }
  void DefineGroup(std::string_view name, std::string_view) override { groups.emplace_back(name); }
  Result<void> DefineInstancesLimit(int) override { return {}; }
  void DefineMetric(std::string_view ns, std::string_view unit, bool is_default,
                    std::string_view) override {
    metrics.emplace(std::string(ns), std::string(unit));
    defaults += is_default;
  }
  Result<void> DefineTasksPerInstanceLimit(int) override { return {}; }
  Result<void> SetGlobalMetricPrefix(std::string_view, bool) override { return {}; }
  std::vector<std::string> groups;
  std::map<std::string, std::string> metrics;
  int defaults = 0;
};

TEST(CatalogueTest, HaproxyAndApacheDefinitions) {
  CountingDefinition hp;
  ASSERT_TRUE(plugins::haproxy::collector().PluginDefinition(hp));
  EXPECT_EQ(hp.metrics.size(), 133u);
  EXPECT_EQ(hp.defaults, 0);
  EXPECT_EQ(hp.groups, (std::vector<std::string>{"endpoint", "pxname", "svname"}));
  EXPECT_EQ(hp.metrics.at("|haproxy|[endpoint]|[pxname]|[svname]|bin"), "");
  EXPECT_EQ(hp.metrics.at("|haproxy|[endpoint]|[pxname]|[svname]|ctime"), "ms");
  EXPECT_TRUE(hp.metrics.contains("|haproxy|[endpoint]|[pxname]|[svname]|pxname"));
  CountingDefinition ap;
  ASSERT_TRUE(plugins::apache::collectorPlugin().PluginDefinition(ap));
  EXPECT_EQ(ap.metrics.size(), 68u);
  EXPECT_EQ(ap.metrics.at("/apache/[webserver]/total_kbytes"), "B");
  EXPECT_TRUE(ap.metrics.contains("/apache/[webserver]/workers/Keepalive"));
}

// Samples and an endpoint nobody listens on: the collection succeeds with the samples' values,
// the failing endpoints are logged, and the same endpoint twice is collected twice.
TEST_F(TolServicesTest, HaproxySamplesAndAFailingEndpoint) {
  ASSERT_TRUE(manager_->LoadTask("t1", R"({"haproxy": {"endpoints": [
      {"url": "mock://v1.7"}, {"url": "mock://v1.7"}, {"url": "mock://v1.9"},
      {"url": "http://127.0.0.1:1/stats;csv", "timeout": 2000000000}]}})",
                                 {}));
  std::optional<Error> err;
  auto got = Collect(&err);
  EXPECT_FALSE(err) << err->Text();
  ASSERT_FALSE(got.empty());
  const Got& bin = got.at("|haproxy|mock_v1.7|be_0|srv_0|bin");
  EXPECT_EQ(bin.unit, "B");
  EXPECT_EQ(bin.type, plugin::MetricType::kSum);
  const Got& status = got.at("|haproxy|mock_v1.7|fe_0|FRONTEND|status");
  EXPECT_EQ(status.value, plugin::MetricValue(int64_t{4}));
  EXPECT_EQ(status.type, plugin::MetricType::kGauge);
  EXPECT_EQ(got.at("|haproxy|mock_v1.7|be_0|srv_1|status").value, plugin::MetricValue(int64_t{5}));
  EXPECT_EQ(got.at("|haproxy|mock_v1.7|be_0|srv_2|status").value, plugin::MetricValue(int64_t{1}));
  EXPECT_EQ(got.at("|haproxy|mock_v1.7|be_0|srv_4|check_status").value,
            plugin::MetricValue(int64_t{9}));
  EXPECT_EQ(got.at("|haproxy|mock_v1.7|be_0|srv_0|ctime").unit, "ms");
  EXPECT_FALSE(got.contains("|haproxy|mock_v1.7|be_0|srv_0|addr"));
  const auto fetching = sink_->WithMessage("Fetching data failed");
  std::set<std::string> failed;
  for (const auto& r : fetching) failed.insert(pkg::value::Sprint(r.fields.at("endpoint")));
  EXPECT_EQ(failed, (std::set<std::string>{"mock://v1.9", "http://127.0.0.1:1/stats;csv"}));

  // A configuration that does not read fails the task's load.
  for (const char* bad :
       {R"({"haproxy": {"endpoints": [{"url": "ftp://h/x"}]}})",
        R"({"haproxy": {"endpoints": [{"url": "mock://v1.7", "timeout": "5s"}]}})"}) {
    auto r = manager_->LoadTask("t2", bad, {});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(manager_->UnloadTask("t1"));
}

// The statistics page with basic auth and the stats socket of a real haproxy.
TEST_F(TolServicesTest, HaproxyRealHaproxyOverHTTPAndTheSocket) {
  auto hp = ::zelk::testing::haproxy::Haproxy::Start();
  if (!hp && hp.error().Text().ends_with("is not installed")) {
    GTEST_SKIP() << hp.error().Text();
  }
  ASSERT_TRUE(hp) << hp.error().Text();
  const std::string url = (*hp)->StatsURL();
  const std::string config = R"({"haproxy": {"endpoints": [{"url": ")" + url +
                             R"(", "username": "admin", "password": "secret"}, {"url": "unix://)" +
                             (*hp)->Socket() + R"("}, {"url": "http://admin:wrong@127.0.0.1:)" +
                             std::to_string((*hp)->port()) + R"(/stats;csv"}]}})";
  ASSERT_TRUE(manager_->LoadTask("t1", config, {}));
  const std::string http =
      "|haproxy|http_127.0.0.1_" + std::to_string((*hp)->port()) + "_stats_csv";
  std::string sock = "|haproxy|unix" + (*hp)->Socket();
  for (char& c : sock) {
    if (c == '/') c = '_';
  }
  // Wait until the first checks have marked the closed server down.
  std::map<std::string, Got> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = Collect();
        auto a = got.find(http + "|app|down|status");
        auto b = got.find(sock + "|app|down|status");
        return a != got.end() && b != got.end() &&
               a->second.value == plugin::MetricValue(int64_t{1}) &&
               b->second.value == plugin::MetricValue(int64_t{1});
      },
      30s));
  for (const std::string& ep : {http, sock}) {
    SCOPED_TRACE(ep);
    EXPECT_EQ(got.at(ep + "|web|FRONTEND|status").value, plugin::MetricValue(int64_t{4}));
    EXPECT_EQ(got.at(ep + "|app|up|status").value, plugin::MetricValue(int64_t{5}));
    EXPECT_EQ(got.at(ep + "|app|down|check_status").value, plugin::MetricValue(int64_t{5}));
    const Got& bin = got.at(ep + "|stats|FRONTEND|bin");
    EXPECT_EQ(bin.unit, "B");
    EXPECT_EQ(bin.type, plugin::MetricType::kSum);
    // 2.6 writes more columns than positions of the table: each under its own name.
    EXPECT_TRUE(got.contains(ep + "|web|FRONTEND|ssl_sess"));
    EXPECT_TRUE(got.contains(ep + "|web|FRONTEND|h2_headers_rcvd"));
    EXPECT_TRUE(got.contains(ep + "|app|down|chkdown"));
  }
  // Values that do not move match what the socket itself says.
  auto socat = ::zelk::testing::process::Run(
      {"socat", "-", "UNIX-CONNECT:" + (*hp)->Socket()},
      {.stdin_mode = ::zelk::testing::process::StdinMode::kData, .stdin_data = "show stat\n"});
  ASSERT_TRUE(socat && socat->status == 0);
  std::istringstream lines(socat->out);
  std::string header;
  std::getline(lines, header);
  std::vector<std::string> names;
  {
    std::istringstream cells(header.substr(2));
    for (std::string c; std::getline(cells, c, ',');) names.push_back(c);
  }
  int compared = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
    if (cells.size() < 2 || cells[1] != "down") continue;
    for (size_t i = 0; i < cells.size() && i < names.size(); ++i) {
      if (names[i] != "weight" && names[i] != "sid" && names[i] != "check_fall" &&
          names[i] != "check_rise" && names[i] != "act" && names[i] != "bck") {
        continue;
      }
      for (const std::string& ep : {http, sock}) {
        const auto it = got.find(ep + "|app|down|" + names[i]);
        ASSERT_NE(it, got.end()) << names[i];
        EXPECT_EQ(Number(it->second.value), std::stod(cells[i])) << names[i];
        ++compared;
      }
    }
  }
  EXPECT_GE(compared, 8);
  // The wrong password fails that endpoint alone; no password is ever logged.
  bool refused = false;
  for (const auto& r : sink_->WithMessage("Fetching data failed")) {
    refused |= pkg::value::Sprint(r.fields.at("error")) == "HTTP status 401";
  }
  EXPECT_TRUE(refused);
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
  EXPECT_TRUE(manager_->UnloadTask("t1"));
}

}  // namespace
}  // namespace zelk::tests::tolservices
