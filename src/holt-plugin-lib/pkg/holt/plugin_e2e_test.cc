// The Plugin against the fake holt service on loopback with mutual TLS: in this process (the
// certificates handed over directly) and as zelk-test-holt-component, which reads them on its
// standard input and ends on signals.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "holt-api-public/holt-client/messages/health_check.pb.h"
#include "holt-plugin-lib/pkg/holt/connect.h"
#include "holt-plugin-lib/pkg/holt/dump.h"
#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::holt_plugin_lib::pkg::holt {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace fake = ::zelk::testing::holt;
namespace certs = ::zelk::testing::certs;
namespace process = ::zelk::testing::process;
using ::testing::HasSubstr;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

class PluginE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    certs_ = new certs::Certs(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    auto f = fake::FakeHolt::Start(*certs_);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fake_ = std::move(*f);
    sink_ = std::make_shared<zlog::MemorySink>();
    zlog::Default()->SetSink(sink_);
  }
  void TearDown() override { zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2)); }

  // A Plugin in this process, dialling the fake with the client pair of the test certificates.
  std::shared_ptr<Plugin> Make(std::vector<Option> extra = {}) {
    CertificateData data;
    data.CaPublic = Read(certs_->ca.cert);
    data.ClientPublic = Read(certs_->client.cert);
    data.ClientPrivate = Read(certs_->client.key);
    std::vector<Option> opts = {
        WithPluginID("p"),
        WithPort(fake_->port()),
        WithStorageDir(dir_.path()),
        WithSyncConfigInterval(1h),
        WithGetMessagesRetryWait(200ms),
        WithConnectivityCheckInterval(100ms),
        internal::WithConnector([data](const zsync::Context& ctx, const options& o) {
          return internal::DialWithCertificates(ctx, o, data);
        }),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto p = NewPlugin(std::move(opts));
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? *p : nullptr;
  }

  bool WaitSent(size_t n) {
    return fake_->WaitFor([&] { return fake_->Sent().size() >= n; }, 20s);
  }

  static void ExpectHealthAnswer(const fake::SentMessage& sent) {
    ASSERT_EQ(sent.message.headers().size(), 1u);
    ASSERT_TRUE(sent.message.headers().contains("qv-jex-content-type"));
    const auto& values = sent.message.headers().at("qv-jex-content-type").values();
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0], "health-check-response");
    HealthCheckResponse r;
    ASSERT_TRUE(r.ParseFromString(sent.message.payload()));
    EXPECT_EQ(r.status_message(), "Not implemented");
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static certs::Certs* certs_;
  TempDir dir_;
  std::unique_ptr<fake::FakeHolt> fake_;
  std::shared_ptr<zlog::MemorySink> sink_;
};

certs::Certs* PluginE2ETest::certs_ = nullptr;

TEST_F(PluginE2ETest, HealthCheckSyncAndDispatchThroughTheService) {
  fake_->SetSync(fake::SyncScript::Full(7, "h", {{"k", "task", "abc", 7}}));
  struct Changes : SyncConfigHandler {
    Result<bool> ProcessRecord(const zsync::Context&, const ConfigurationRecord&) override {
      return true;
    }
    Result<bool> ProcessResult(const zsync::Context&, const SyncConfigurationResult&) override {
      return false;
    }
  };
  auto p = Make({WithConfigDumpFormat("json"), WithSyncConfigHandler(std::make_shared<Changes>())});
  {
    auto started = p->Start(zsync::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() == 1; }, 20s));
  ASSERT_TRUE(sink_->WaitForMessage("Saving configuration snapshot", 20s));
  ASSERT_TRUE(fake_->WaitFor(
      [&] { return std::filesystem::exists(dir_.path() + "/configuration.dump.json"); }, 20s));
  EXPECT_EQ(
      Read(dir_.path() + "/configuration.dump.json"),
      R"({"SyncResult":{"Revision":7,"RevisionHashSHA256":"h","IsFull":true,"Records":[{"Key":"k","Type":"task","Payload":"YWJj","Revision":7}]}})"
      "\n");

  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"health-check-request"}}}));
  ASSERT_TRUE(WaitSent(1));
  ExpectHealthAnswer(fake_->Sent()[0]);

  fake_->Deliver(fake::MakeMessage({{"x-other", {"1"}}}));
  ASSERT_TRUE(sink_->WaitForMessage("Not a JEX message", 20s));
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"no-such-type"}}}));
  ASSERT_TRUE(sink_->WaitForMessage("Unknown message type", 20s));

  // A sync on request, asking from the revision taken in.
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() == 2; }, 20s));
  EXPECT_EQ(fake_->SyncRevisions(), (std::vector<int64_t>{0, 7}));
  EXPECT_EQ(fake_->Sent().size(), 1u);
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginE2ETest, RestartedServiceIsReachedAgain) {
  auto p = Make();
  {
    auto started = p->Start(zsync::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, 20s));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() == 1; }, 20s));
  fake_->Stop();
  ASSERT_TRUE(sink_->WaitForMessage("Failed reading messages stream", 20s));
  ASSERT_TRUE(fake_->Restart().has_value());
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, 20s));
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"health-check-request"}}}));
  ASSERT_TRUE(WaitSent(1));
  ExpectHealthAnswer(fake_->Sent()[0]);
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() == 2; }, 20s));
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginE2ETest, ClientOperationsAndAFailedSend) {
  fake::plugins::GetSettingsResponse first;
  auto* s = first.add_settings();
  s->set_key("a");
  s->set_value("1");
  fake::plugins::GetSettingsResponse second;
  second.add_settings()->set_key("b");
  fake_->SetSettings({first, second});
  auto p = Make();
  {
    auto started = p->Start(zsync::Context::Background());
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }
  auto settings = p->GetSettings(zsync::Context::Background());
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  ASSERT_EQ((*settings)->SettingsList.size(), 1u);
  EXPECT_EQ((*settings)->SettingsList[0]->Key, "a");

  fake_->SetStatus("SendMessage", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto h = jex::NewEmptyHeaders();
  h->AppendValue("qv-jex-content-type", "mine");
  auto r = p->SendMessage(zsync::Context::Background(), jex::NewJexMessage(h, "x"));
  ASSERT_FALSE(r.has_value());
  auto logged = sink_->WithMessage("Error sending message");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("status_message").AsString(), "no");
  EXPECT_EQ(logged[0].fields.at("proto_code").AsInt(), 7);
  fake_->SetStatus("SendMessage", grpc::Status::OK);
  EXPECT_TRUE(p->SendMessage(zsync::Context::Background(), jex::NewJexMessage(h, "x")).has_value());
  EXPECT_TRUE(sink_->Contains(" message sent with payload size: 1"));
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginE2ETest, HandedOverConnectionServesTheCallsWithoutStart) {
  fake_->SetSync(fake::SyncScript::Full(7, "h", {{"k", "task", "abc", 7}}));
  auto conn = ::zelk::holt_plugin_lib::holt::DialContext(
      zsync::Context::Background(), fake_->target(), {}, Read(certs_->ca.cert),
      Read(certs_->client.cert), Read(certs_->client.key));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto p = Make();
  auto before = p->SyncConfiguration(zsync::Context::Background(), 0);
  ASSERT_FALSE(before.has_value());
  p->UseConnection(*conn);
  auto r = p->SyncConfiguration(zsync::Context::Background(), 0);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Revision, 7);
  ASSERT_EQ(r->Records.size(), 1u);
  EXPECT_EQ(r->Records[0].Payload, "abc");
  auto h = jex::NewEmptyHeaders();
  h->AppendValue("qv-jex-content-type", "error-report");
  EXPECT_TRUE(p->SendMessage(zsync::Context::Background(), jex::NewJexMessage(h, "e")).has_value());
  ASSERT_TRUE(WaitSent(1));
  // No task was started: nothing to wait for, and the caller's connection still works.
  EXPECT_TRUE(p->Wait().has_value());
  EXPECT_TRUE(fake_->OpenStreams().empty());
  auto again = ::zelk::holt_plugin_lib::holt::NewClient(*conn)->SyncConfiguration(
      zsync::Context::Background(), 7);
  EXPECT_TRUE(again.has_value());
}

// ---- the component as a process ----

class ComponentTest : public PluginE2ETest {
 protected:
  // Starts the component with the certificates of `pair` on its standard input.
  process::Process Spawn(std::vector<std::string> flags, const certs::Pair* pair = nullptr) {
    const std::string input = dir_.path() + "/certs.json";
    std::ofstream(input) << (pair ? fake::CertificateDataJSON(*certs_, *pair) : std::string());
    std::string cmd = std::string("exec '") + ZELK_HOLT_COMPONENT + "' --port " +
                      std::to_string(fake_->port()) + " --storage-dir '" + dir_.path() + "'";
    for (const auto& f : flags) cmd += " '" + f + "'";
    cmd += " < '" + input + "'";
    auto p = process::Process::Spawn({"/bin/sh", "-c", cmd});
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return std::move(*p);
  }
};

TEST_F(ComponentTest, SignalEndsItWithTheSignalError) {
  auto p = Spawn({"--connectivity-check-interval", "100ms"}, &certs_->client);
  ASSERT_EQ(p.ReadLine(30s), "started") << p.Stderr();
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, 20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.ReadLine(30s), "signaled: context canceled") << p.Stderr();
  EXPECT_EQ(p.Wait(30s), 1);
}

// The thread ids of `pid` whose names start with one of `prefixes`.
std::vector<pid_t> ThreadsNamed(pid_t pid, std::vector<std::string> prefixes) {
  std::vector<pid_t> out;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    for (const auto& p : prefixes) {
      if (comm.starts_with(p)) out.push_back(static_cast<pid_t>(std::stoi(task.path().filename())));
    }
  }
  return out;
}

TEST_F(ComponentTest, SignalToAnRPCThreadCountsAsWell) {
  auto p = Spawn({}, &certs_->client);
  ASSERT_EQ(p.ReadLine(30s), "started") << p.Stderr();
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, 20s));
  // The RPC framework's own threads, which the component never sees.
  auto threads = ThreadsNamed(p.pid(), {"grpc", "default-executo", "resolver-execu"});
  ASSERT_FALSE(threads.empty());
  ASSERT_EQ(syscall(SYS_tgkill, p.pid(), threads[0], SIGTERM), 0);
  EXPECT_EQ(p.ReadLine(30s), "signaled: context canceled") << p.Stderr();
  EXPECT_EQ(p.Wait(30s), 1);
}

TEST_F(ComponentTest, ShutdownRequestEndsItWithOk) {
  auto p = Spawn({}, &certs_->client);
  ASSERT_EQ(p.ReadLine(30s), "started") << p.Stderr();
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"plugin-shutdown-request"}}}));
  EXPECT_EQ(p.ReadLine(30s), "ok") << p.Stderr();
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("Received a graceful shutdown request, will exit"));
}

TEST_F(ComponentTest, NoHealthCheckEndsItAsLostConnection) {
  auto p = Spawn({"--healthcheck-max-interval", "2s", "--connectivity-check-interval", "200ms"},
                 &certs_->client);
  ASSERT_EQ(p.ReadLine(30s), "started") << p.Stderr();
  EXPECT_EQ(p.ReadLine(30s), "lost connection to KET Agent") << p.Stderr();
  EXPECT_EQ(p.Wait(30s), 1);
}

TEST_F(ComponentTest, DumpReplayedBeforeStartAndCorruptDumpFailsStart) {
  SyncConfigurationResult r;
  r.Revision = 3;
  r.RevisionHashSHA256 = "h3";
  r.Records.push_back({.Key = "kept", .Type = "task", .Payload = "p", .Revision = 3});
  auto text = EncodeDump("json", r);
  ASSERT_TRUE(text.has_value());
  std::ofstream(dir_.path() + "/configuration.dump.json") << *text;
  fake_->SetSync(fake::SyncScript::Full(4, "h4", {{"new", "task", "q", 4}}));
  {
    auto p = Spawn({"--report-changes"}, &certs_->client);
    ASSERT_EQ(p.ReadLine(30s), "started") << p.Stderr();
    // The replayed record was logged before "started" was printed; standard error is its own
    // pipe, read on its own, so it is awaited rather than expected at once.
    EXPECT_TRUE(p.WaitForStderr("key=kept", 30s)) << p.Stderr();
    ASSERT_TRUE(fake_->WaitFor(
        [&] {
          return Read(dir_.path() + "/configuration.dump.json").find("\"new\"") !=
                 std::string::npos;
        },
        20s));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/configuration.dump.yaml"));
    p.Signal(SIGINT);
    EXPECT_EQ(p.ReadLine(30s), "signaled: context canceled");
  }
  std::ofstream(dir_.path() + "/configuration.dump.json") << "{\"SyncResult\":";
  auto p = Spawn({}, &certs_->client);
  auto line = p.ReadLine(30s);
  ASSERT_TRUE(line.has_value()) << p.Stderr();
  EXPECT_THAT(*line, ::testing::StartsWith("failed to load configuration: ")) << *line;
  EXPECT_EQ(p.Wait(30s), 1);
}

TEST_F(ComponentTest, CredentialsThatNeverArriveOrDoNotFit) {
  auto closed = Spawn({});
  EXPECT_EQ(closed.ReadLine(30s), "failed to connect to KET Agent: failed to read credentials: EOF")
      << closed.Stderr();
  EXPECT_EQ(closed.Wait(30s), 1);
  // Another CA's client is refused by the service: nothing gets through, the component runs on.
  auto stranger = Spawn({}, &certs_->other_client);
  ASSERT_EQ(stranger.ReadLine(30s), "started") << stranger.Stderr();
  ASSERT_TRUE(stranger.WaitForStderr("Failed reading messages stream", 30s));
  EXPECT_TRUE(fake_->OpenStreams().empty());
  EXPECT_TRUE(fake_->SyncRevisions().empty());
  stranger.Signal(SIGHUP);
  EXPECT_EQ(stranger.ReadLine(30s), "signaled: context canceled");
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::holt
