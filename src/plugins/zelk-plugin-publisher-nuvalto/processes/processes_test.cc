// The publisher started as the daemon starts a compiled-in plugin and driven over its in-process
// channel, posting to the scripted HTTPS service (its CA trusted through SSL_CERT_FILE), with
// the real host cache over a scripted reader: what each load accepts, and what each publish
// call sends and logs.
#include "plugins/zelk-plugin-publisher-nuvalto/processes/processes.h"

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/hoststat/hoststat.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/proxies/proxies.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::nuvalto::processes {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
namespace fakehttp = ::zelk::testing::fakehttp;
namespace proxies = ::zelk::testing::proxies;
using nlohmann::json;
using ::zelk::testing::support::TempDir;

constexpr std::string_view kToken = "s3cr3t-token";

using ::zelk::testing::v2inprocess::CallContext;

// A metric of the processes collector: /processes/<name>/<kind>.
rpc::Metric ProcessMetric(const std::string& name, const std::string& kind,
                          std::map<std::string, std::string> tags = {}) {
  rpc::Metric m;
  for (const auto& [group, v] : std::vector<std::pair<std::string, std::string>>{
           {"", "processes"}, {"process_name", name}, {"", kind}}) {
    auto* e = m.add_namespace_();
    e->set_name(group);
    e->set_value(v);
  }
  m.mutable_timestamp()->set_sec(1700000000);
  for (auto& [k, v] : tags) (*m.mutable_tags())[k] = v;
  return m;
}
rpc::Metric Double(rpc::Metric m, double v) {
  m.mutable_value()->set_v_double(v);
  return m;
}
rpc::Metric Int(rpc::Metric m, int64_t v) {
  m.mutable_value()->set_v_int64(v);
  return m;
}

// The count of a sum group: an entry with a name and a user only.
rpc::Metric Count() { return Int(ProcessMetric("sshd", "count", {{"process_user", "root"}}), 1); }

// What the scripted service answers, and what it was sent.
struct Service {
  std::mutex mu;
  int status = 202;
  std::string body;
  bool silent = false;

  fakehttp::Handler Handler() {
    return [this](const fakehttp::Request&) {
      std::lock_guard lock(mu);
      return fakehttp::Response{.status = status, .body = body, .silent = silent};
    };
  }
  void Answer(int s, std::string b, bool quiet = false) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
    silent = quiet;
  }
};

class PublisherProcessesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = ::zelk::testing::certs::Certs::Make();
    ASSERT_TRUE(made) << made.error().Text();
    certs_ = new ::zelk::testing::certs::Certs(std::move(*made));
    setenv("SSL_CERT_FILE", certs_->ca.cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    auto s =
        fakehttp::Server::StartTLS(certs_->server.cert, certs_->server.key, service_.Handler());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    reader_->host_info.Set(pkg::hoststat::HostInfoStat{.hostname = "fake-host",
                                                       .os = "linux",
                                                       .platform = "debian",
                                                       .platform_version = "12",
                                                       .kernel_version = "6.1.0"});
  }
  void TearDown() override {
    Stop();
    // No secret reaches a log line, at any level.
    for (const std::string& line : sink_->Lines()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
    pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  }

  // Starts the publisher with the real host cache over the scripted reader, with nothing outside
  // to ask: no cgroup file, no Engine API, a closed metadata port.
  void Start() {
    Settings s;
    s.version_file = dir_.File("no-VERSION");
    s.host_info.reader = reader_;
    s.host_info.info_poll = info_poll_;
    s.host_info.cgroup_path = dir_.File("no-cgroup");
    s.host_info.docker_socket = dir_.File("no-docker.sock");
    s.host_info.metadata_url =
        "http://127.0.0.1:" + std::to_string(::zelk::testing::support::FreePort());
    std::shared_ptr<Publisher> object = New(std::move(s));
    publisher_ = object;
    auto run = ::zelk::testing::v2inprocess::Run::Start(
        std::static_pointer_cast<plugin::Publisher>(std::move(object)), std::string(kName),
        std::string(kVersion), daemon_);
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewPublisherChannelClient(run_->Channel());
  }
  void Stop() {
    if (!run_) return;
    CallContext ctx;
    ASSERT_TRUE(rpc::NewControllerChannelClient(run_->Channel())->Kill(ctx.get(), {}, {}));
    EXPECT_EQ(run_->Wait(10s), 0);
    client_.reset();
    run_.reset();
  }

  Result<void> Load(const std::string& task, const std::string& config) {
    rpc::LoadPublisherRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    CallContext ctx;
    auto r = client_->Load(ctx.get(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> Publish(const std::string& task, const std::vector<rpc::Metric>& metrics) {
    CallContext ctx;
    auto stream = client_->Publish(ctx.get(), {});
    if (!stream) return Unexpected(stream.error());
    rpc::PublishRequest req;
    req.set_task_id(task);
    for (const auto& m : metrics) *req.add_metric_set() = m;
    if (auto sent = (*stream)->Send(std::move(req)); !sent) return sent;
    auto r = (*stream)->CloseAndRecv();
    if (!r) return Unexpected(r.error());
    return {};
  }

  // A configuration that posts to the scripted service, with `extra` members of "endpoint".
  std::string ServiceConfig(const std::string& extra = "") const {
    return R"({"endpoint": {"url": ")" + ReportURL() + R"(", "token": ")" + std::string(kToken) +
           "\"" + extra + "}}";
  }
  std::string ReportURL() const { return server_->URL() + "/v1/agent/report"; }

  // The body of the only request the service got.
  json OnlyReport() const {
    const auto requests = server_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) {
      for (const auto& l : sink_->Lines()) ADD_FAILURE() << l;
    }
    if (requests.empty()) return json();
    return json::parse(requests.back().body);
  }

  // The text of a field of the only entry with `message`.
  std::string Field(std::string_view message, const std::string& field) const {
    const auto records = sink_->WithMessage(message);
    EXPECT_EQ(records.size(), 1u) << message;
    if (records.empty() || !records[0].fields.contains(field)) return "<none>";
    return value::Sprint(records[0].fields.at(field));
  }

  static ::zelk::testing::certs::Certs* certs_;
  TempDir dir_;
  Service service_;
  std::unique_ptr<fakehttp::Server> server_;
  std::shared_ptr<::zelk::testing::hoststat::FakeReader> reader_ =
      std::make_shared<::zelk::testing::hoststat::FakeReader>();
  ::zelk::testing::v2inprocess::DaemonSettings daemon_;
  // A publish waits 11 times this for the first host record.
  std::chrono::milliseconds info_poll_ = 250ms;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::weak_ptr<Publisher> publisher_;
  std::unique_ptr<::zelk::testing::v2inprocess::Run> run_;
  std::unique_ptr<rpc::PublisherClient> client_;
};

::zelk::testing::certs::Certs* PublisherProcessesTest::certs_ = nullptr;

TEST_F(PublisherProcessesTest, OneEntryPerProcessIsPostedWithTheHostMetadata) {
  Start();
  ASSERT_TRUE(Load("t1", R"({"endpoint": {"url": ")" + ReportURL() + R"(", "token": ")" +
                             std::string(kToken) + R"("}, "options": {"hostname_alias": "alias-1"},
      "global_tags": "env:prod", "zelk_version": "4.1.0"})"));
  const std::map<std::string, std::string> sshd = {
      {"process_id", "42"}, {"process_user", "root"}, {"process_command", "/usr/sbin/sshd -D"}};
  const std::map<std::string, std::string> group = {{"process_user", "root"}};
  const std::map<std::string, std::string> cron = {{"process_id", "43"}, {"process_user", "root"}};
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(
      Publish("t1", {
                        Double(ProcessMetric("sshd", "cpu", sshd), 1.5),
                        Double(ProcessMetric("sshd", "memory", sshd), 0.25),
                        Int(ProcessMetric("sshd", "uptime", sshd), 20000),
                        Int(ProcessMetric("sshd", "count", sshd), 1),
                        // A sum group: no process_id, keyed "-root-sshd".
                        Double(ProcessMetric("sshd", "cpu", group), 3.5),
                        Int(ProcessMetric("sshd", "count", group), 2),
                        // An int64 cpu is skipped; the entry keeps what the other metrics gave it.
                        Int(ProcessMetric("cron", "cpu", cron), 7),
                        Double(ProcessMetric("cron", "memory", cron), 0),
                        // Other shapes are skipped with a warning.
                        Double(ProcessMetric("bad", "cpu", {{"process_id", "4x2"}}), 1),
                        Double(ProcessMetric("bad", "cpu", {{"process_id", "+-1"}}), 1),
                        // Without tags: keyed "--other".
                        Double(ProcessMetric("other", "cpu"), 1),
                    }));
  const auto after = std::chrono::system_clock::now();

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const fakehttp::Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/agent/report");
  // "token:s3cr3t-token"
  EXPECT_EQ(r.Header("authorization"), "Basic dG9rZW46czNjcjN0LXRva2Vu");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("user-agent"), "nuvalto-zelkctl-host-agent/4.1.0-49");

  const json report = json::parse(r.body);
  // Keys in the order the service documents them.
  EXPECT_EQ(r.body.find("{\"host_metadata\":{"), 0u) << r.body;
  EXPECT_NE(r.body.find("\"process_snapshot\":{\"updated_at\":"), std::string::npos) << r.body;
  EXPECT_EQ(report["host_metadata"]["host_hostname"], "fake-host");
  EXPECT_EQ(report["host_metadata"]["host_configured_hostname"], "alias-1");
  EXPECT_EQ(report["host_metadata"]["global_tags"], json({{"env", "prod"}}));
  const int64_t updated = report["process_snapshot"]["updated_at"];
  EXPECT_GE(updated, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(updated, std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count());

  std::map<std::string, json> by_name_and_pid;
  for (const json& p : report["process_snapshot"]["processes"]) {
    by_name_and_pid[p.value("name", "") + "/" + std::to_string(p.value("pid", 0))] = p;
  }
  ASSERT_EQ(by_name_and_pid.size(), 4u) << r.body;
  EXPECT_EQ(by_name_and_pid["other/0"].dump(), R"({"cpu":1,"name":"other"})");
  EXPECT_EQ(by_name_and_pid["sshd/42"].dump(),
            R"({"command":"/usr/sbin/sshd -D","cpu":1.5,"memory":0.25,"name":"sshd","pid":42,)"
            R"("uptime":20000,"user":"root"})");
  EXPECT_EQ(by_name_and_pid["sshd/0"].dump(), R"({"cpu":3.5,"name":"sshd","user":"root"})");
  // A supplied 0 is written; the skipped cpu is not.
  EXPECT_EQ(by_name_and_pid["cron/43"].dump(),
            R"({"memory":0,"name":"cron","pid":43,"user":"root"})");
  EXPECT_NE(r.body.find(R"({"name":"sshd","user":"root","pid":42,"command":"/usr/sbin/sshd -D",)"
                        R"("cpu":1.5,"memory":0.25,"uptime":20000})"),
            std::string::npos)
      << r.body;

  const auto measurement =
      sink_->WithMessage("invalid metric's measurement, metrics will be ignored");
  ASSERT_EQ(measurement.size(), 1u);
  EXPECT_EQ(measurement[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(value::Sprint(measurement[0].fields.at("error")),
            "can't read value associated with CPU metric (invalid type: int64)");
  EXPECT_EQ(value::Sprint(measurement[0].fields.at("ns")), "/processes/[process_name=cron]/cpu");
  std::vector<std::string> pids;
  for (const auto& rec : sink_->WithMessage("invalid metric's data, metric will be ignored")) {
    pids.push_back(value::Sprint(rec.fields.at("error")));
  }
  EXPECT_EQ(pids, (std::vector<std::string>{
                      "invalid PID (4x2) for metric: /processes/[process_name=bad]/cpu",
                      "invalid PID (+-1) for metric: /processes/[process_name=bad]/cpu"}));
  EXPECT_EQ(Field("Done POSTing processes information", "http-status-code"), "202");
  EXPECT_EQ(Field("Done POSTing processes information", "_module"), "publisher-processes");
  EXPECT_EQ(Field("Done POSTing processes information", "block"), "Publish");
  EXPECT_TRUE(sink_->Contains("Sending processes information to Nuvalto"));
}

TEST_F(PublisherProcessesTest, MetricsOfAnotherShapeAreSkippedWithAWarning) {
  Start();
  ASSERT_TRUE(Load("t1", ServiceConfig()));
  rpc::Metric two;
  for (const char* v : {"processes", "cpu"}) two.add_namespace_()->set_value(v);
  two.mutable_value()->set_v_double(1);
  rpc::Metric foreign;
  for (const char* v : {"host", "sshd", "cpu"}) foreign.add_namespace_()->set_value(v);
  foreign.mutable_value()->set_v_double(1);
  rpc::Metric memory = ProcessMetric("a", "memory", {{"process_id", "7"}});
  memory.mutable_value()->set_v_float(1.5F);
  rpc::Metric uptime = Double(ProcessMetric("a", "uptime", {{"process_id", "7"}}), 2);
  ASSERT_TRUE(Publish("t1", {two, foreign, memory, uptime}));

  std::vector<std::string> errors;
  for (const auto& rec : sink_->Records()) {
    if (rec.level == pkg::log::Level::kWarning && rec.fields.contains("error")) {
      errors.push_back(rec.message + ": " + value::Sprint(rec.fields.at("error")));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "invalid metric's namespace, metric will be ignored: invalid metric "
                        "(namespace should contain 3 elements): '/processes/cpu'",
                        "invalid metric's namespace, metric will be ignored: unexpected metric: "
                        "'/host/sshd/cpu'",
                        "invalid metric's measurement, metrics will be ignored: can't read value "
                        "associated with memory metric (invalid type: float32)",
                        "invalid metric's measurement, metrics will be ignored: can't read value "
                        "associated with uptime metric (invalid type: float64)",
                    }));
  // Nothing was left to report.
  EXPECT_FALSE(OnlyReport()["process_snapshot"].contains("processes"));
}

// The library hands a publisher no request without metrics, so the report of none is built and
// sent here directly.
TEST_F(PublisherProcessesTest, WithoutMetricsTheReportHoldsTheHostAndTheTimeOnly) {
  Config config = DefaultConfig();
  config.Endpoint.URL = ReportURL();
  config.Endpoint.Token = kToken;
  hostinfo::InfoHost info;
  info.HostName = "fake-host";
  const auto now = std::chrono::system_clock::time_point(1700000000s + 700ms);
  auto batch = BuildProcessBatch(pkg::log::Entry(), config, &info, {}, now);
  ASSERT_TRUE(batch) << batch.error().Text();
  auto text = MarshalProcessesBatch(*batch);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"host_metadata":{"host_hostname":"fake-host"},"process_snapshot":{"updated_at":)"
            R"(1700000000}})");

  auto http = pkg::httpclient::Client::New({.timeout = 5s});
  ASSERT_TRUE(http) << http.error().Text();
  ASSERT_TRUE(SendProcessInfo(pkg::log::Entry(), config, **http, *batch));
  EXPECT_EQ(OnlyReport(), json::parse(*text));

  // Without a host record nothing is built.
  auto none = BuildProcessBatch(pkg::log::Entry(), config, nullptr, {}, now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Missing host information");
}

TEST_F(PublisherProcessesTest, LoadsThatFailSayWhy) {
  daemon_.log_level = pkg::log::Level::kTrace;
  Start();
  struct Case {
    std::string config;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"{}", "could not validate configuration: token cannot be empty"},
           {R"({"endpoint": {"token": ""}})",
            "could not validate configuration: token cannot be empty"},
           // The token comes before the other checks.
           {R"({"options": {"host_check_timeout": 0}})",
            "could not validate configuration: token cannot be empty"},
           {R"({"endpoint": {"token": "t"}, "options": {"host_check_timeout": 0}})",
            "could not validate configuration: invalid value of host_check_timeout"},
           {R"({"endpoint": {"token": "t"}, "options": {"ec2": {"check_timeout": "0s"}}})",
            "could not validate configuration: invalid value of ec2.check_timeout"},
           {R"({"endpoint": {"token": "t"}, "options": {"ec2": {"check_retries": -1}}})",
            "could not validate configuration: invalid value of ec2.check_retries"},
           {R"({"endpoint": {"token": "t", "timeout": "fifteen"}})", "invalid configuration: "},
       }) {
    auto r = Load("bad", tc.config);
    ASSERT_FALSE(r) << tc.config;
    EXPECT_NE(r.error().Text().find(": " + tc.error), std::string::npos)
        << tc.config << ": " << r.error().Text();
  }
  EXPECT_EQ(reader_->Calls(::zelk::testing::hoststat::Op::kHostInfo), 0u);

  // A token alone (also the deprecated form's) loads with the agent-report defaults.
  sink_->Clear();
  ASSERT_TRUE(Load("token-only", R"({"endpoint": {"token": "s3cr3t-1"}})"));
  const std::string shown = Field("Unmarshaled config", "unmarshaled_config");
  EXPECT_NE(shown.find("https://metrics.nuvalto.com/v1/agent/report"), std::string::npos) << shown;
  EXPECT_NE(shown.find("15s"), std::string::npos) << shown;
  ASSERT_TRUE(Load("v1", R"({"_v1_config_": {"token": "s3cr3t-2"}})"));
}

TEST_F(PublisherProcessesTest, AnswersOtherThan200Or202AreLoggedAndTheCallSucceeds) {
  Start();
  ASSERT_TRUE(Load("t1", ServiceConfig()));
  service_.Answer(200, "");
  ASSERT_TRUE(Publish("t1", {Count()}));
  EXPECT_EQ(Field("Done POSTing processes information", "http-status-code"), "200");

  service_.Answer(401, "{\"error\":\"bad token\"}");
  ASSERT_TRUE(Publish("t1", {Count()}));
  EXPECT_EQ(Field("Error occurred when tried to publish processes information", "error"),
            "wrong response from Nuvalto (HTTP 401): {\"error\":\"bad token\"}");
  const auto answer = sink_->WithMessage("Error while POSTing processes information");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(value::Sprint(answer[0].fields.at("http-status-code")), "401");
  EXPECT_EQ(value::Sprint(answer[0].fields.at("http-response")), "{\"error\":\"bad token\"}");
  EXPECT_EQ(
      sink_->WithMessage("Error occurred when tried to publish processes information")[0].level,
      pkg::log::Level::kError);
  EXPECT_EQ(server_->Requests().size(), 2u);

  // An answer's body is read up to 1 MiB; the cut is logged.
  service_.Answer(500, std::string(3 << 20, 'x'));
  sink_->Clear();
  ASSERT_TRUE(Publish("t1", {Count()}));
  EXPECT_TRUE(sink_->Contains("Error occurred when reading response"));
  EXPECT_EQ(Field("Error occurred when tried to publish processes information", "error"),
            "wrong response from Nuvalto (HTTP 500): " + std::string(1 << 20, 'x'));
}

// An endpoint URL no request can be made for is logged, without its user information, and the
// call succeeds.
TEST_F(PublisherProcessesTest, EndpointURLsThatCannotBeUsedAreLogged) {
  Start();
  struct Case {
    std::string url;
    std::string message;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"https://u:s3cr3t-url@127.0.0.1:bad/v1/agent/report", "Can't create a request object",
            "parse \"https://<redacted>@127.0.0.1:bad/v1/agent/report\": invalid port \":bad\" "
            "after host"},
           {"ftp://127.0.0.1/v1/agent/report", "Error occurred when sending request to Nuvalto",
            "Post \"ftp://127.0.0.1/v1/agent/report\": unsupported protocol scheme \"ftp\""},
       }) {
    SCOPED_TRACE(tc.url);
    sink_->Clear();
    ASSERT_TRUE(Load(tc.url, R"({"endpoint": {"token": "tk", "url": ")" + tc.url + "\"}}"));
    ASSERT_TRUE(Publish(tc.url, {Count()}));
    EXPECT_EQ(Field(tc.message, "error"), tc.error);
    EXPECT_EQ(Field("Error occurred when tried to publish processes information", "error"),
              tc.error);
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// A time-out of 0 is no time-out to go without: the request gets the default one and is sent.
TEST_F(PublisherProcessesTest, AZeroTimeOutMeansTheDefaultOne) {
  Start();
  ASSERT_TRUE(Load("zero", ServiceConfig(R"(, "timeout": 0)")));
  ASSERT_TRUE(Load("zero-text", ServiceConfig(R"(, "timeout": "0s")")));
  ASSERT_TRUE(Publish("zero", {Count()}));
  ASSERT_TRUE(Publish("zero-text", {Count()}));
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_TRUE(
      sink_->WithMessage("Error occurred when tried to publish processes information").empty());
}

// Every wait has its limit: a service that never answers ends the request at the endpoint's
// time-out, and a service gone ends it at once; both are logged, and the call succeeds.
TEST_F(PublisherProcessesTest, AServiceThatIsSilentOrGoneIsLoggedAndTheCallSucceeds) {
  Start();
  ASSERT_TRUE(Load("t1", ServiceConfig(R"(, "timeout": "300ms")")));
  service_.Answer(202, "", /*quiet=*/true);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(Publish("t1", {Count()}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(server_->Requests().size(), 1u);
  const std::string timed_out = Field("Error occurred when sending request to Nuvalto", "error");
  EXPECT_EQ(timed_out.rfind("Post \"" + ReportURL() + "\": ", 0), 0u) << timed_out;

  const std::string url = ReportURL();
  server_.reset();
  sink_->Clear();
  ASSERT_TRUE(Publish("t1", {Count()}));
  EXPECT_NE(Field("Error occurred when tried to publish processes information", "error")
                .find("Post \"" + url + "\": "),
            std::string::npos);
  // Recreated for TearDown's sake: nothing else uses it.
  auto s = fakehttp::Server::Start(service_.Handler());
  ASSERT_TRUE(s);
  server_ = std::move(*s);
}

TEST_F(PublisherProcessesTest, ARequestGoesThroughTheProxyOfAllProxy) {
  auto proxy = proxies::SharedTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  // Set before the publisher's threads start, taken away after they end.
  setenv("ALL_PROXY", ((*proxy)->URL()).c_str(), 1);
  daemon_.log_level = pkg::log::Level::kTrace;
  Start();
  ASSERT_TRUE(Load("t1", ServiceConfig()));
  ASSERT_TRUE(Publish("t1", {Double(ProcessMetric("sshd", "cpu", {{"process_id", "1"}}), 1)}));
  EXPECT_TRUE((*proxy)->WaitForLog("CONNECT 127.0.0.1:" + std::to_string(server_->port()), 5s))
      << (*proxy)->Log();
  EXPECT_EQ(OnlyReport()["process_snapshot"]["processes"][0]["pid"], 1);
  Stop();
  EXPECT_TRUE(::zelk::testing::support::Eventually([&] { return publisher_.expired(); }, 10s));
  unsetenv("ALL_PROXY");
}

TEST_F(PublisherProcessesTest, AProxyNoClientCanUseFailsTheCallAndNoSecretIsLogged) {
  daemon_.log_level = pkg::log::Level::kTrace;
  Start();
  ASSERT_TRUE(Load("socks4", ServiceConfig(R"(, "proxy_url": "socks4://127.0.0.1:1080",
      "proxy_user": "pu", "proxy_password": "s3cr3t-pass")")));
  auto r = Publish("socks4", {Count()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("can't create http client: proxy: unknown scheme: socks4"),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(server_->Requests().empty());

  // A proxy with credentials in its URL, at trace level: the body and the proxy are logged, the
  // token and the passwords never (TearDown checks every line).
  auto proxy = proxies::SharedTinyproxy();
  ASSERT_TRUE(proxy) << proxy.error().Text();
  const std::string with_password =
      "http://pu:s3cr3t-url@127.0.0.1:" + std::to_string((*proxy)->port());
  ASSERT_TRUE(Load("t1", ServiceConfig(R"(, "proxy_url": ")" + with_password + "\"")));
  ASSERT_TRUE(Publish("t1", {Double(ProcessMetric("sshd", "cpu", {{"process_id", "1"}}), 1)}));
  EXPECT_TRUE(sink_->Contains("POST body (processes information request)"));
  EXPECT_TRUE(sink_->Contains("Metric: /processes/[process_name=sshd]/cpu 1 map[process_id:1]"));
  EXPECT_TRUE(sink_->Contains("Unmarshaled config"));
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(PublisherProcessesTest, BeforeTheFirstHostRecordTheMetricsAreDropped) {
  reader_->host_info.Set(Fail("uname failed"));
  info_poll_ = 10ms;
  Start();
  ASSERT_TRUE(Load("t1", ServiceConfig()));
  ASSERT_TRUE(Publish("t1", {Double(ProcessMetric("sshd", "cpu", {{"process_id", "1"}}), 1)}));
  EXPECT_TRUE(sink_->Contains("HostInfo not available yet"));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(PublisherProcessesTest, TheHostCacheStartsOnceAndEndsWithThePluginObject) {
  Start();
  EXPECT_EQ(reader_->Calls(::zelk::testing::hoststat::Op::kHostInfo), 0u);
  ASSERT_TRUE(Load("t1", ServiceConfig()));
  ASSERT_TRUE(Load("t2", ServiceConfig()));
  ASSERT_TRUE(Publish("t1", {Count()}));
  ASSERT_TRUE(Publish("t2", {Count()}));
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(reader_->Calls(::zelk::testing::hoststat::Op::kHostInfo), 1u);

  // The refresher sleeps for a minute; the object going ends it at once.
  const auto begin = std::chrono::steady_clock::now();
  Stop();
  EXPECT_TRUE(::zelk::testing::support::Eventually([&] { return publisher_.expired(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::processes
