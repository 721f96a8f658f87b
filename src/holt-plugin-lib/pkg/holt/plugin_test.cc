// The Plugin's lifecycle, dispatch, health checks, settings and sync against an in-memory holt
// service (no gRPC), so that the suite also runs under ThreadSanitizer. The e2e suite drives the
// same paths through the fake service on loopback.
#include "holt-plugin-lib/pkg/holt/plugin.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "holt-plugin-lib/pkg/holt/dump.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::holt_plugin_lib::pkg::holt {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
using ::testing::HasSubstr;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The service's side: a message stream the test feeds, recorded sends, scripted sync results.
class MemoryAgent : public AgentClient {
 public:
  Result<std::string> GetAccessToken(const zsync::Context&) override { return "a"; }
  Result<std::string> GetIDToken(const zsync::Context&) override { return "i"; }
  Result<std::string> GetHoltClientID(const zsync::Context&) override { return "c"; }
  Result<> GetMessages(const zsync::Context& ctx,
                       ::zelk::holt_plugin_lib::holt::MessageHandler handler) override {
    streams_opened++;
    for (;;) {
      std::optional<jex::JexMessage> m;
      std::optional<bool> end;
      int fired = zsync::Select().Recv(inbox, &m).Recv(stream_end, &end).Done(ctx).Run();
      if (fired == 2) return Unexpected(*ctx.Err());
      if (fired == 1) return Fail("stream broken");
      if (!m) return {};
      handler(ctx, *m);
    }
  }
  Result<std::shared_ptr<KETParams>> GetKETParams(const zsync::Context&) override {
    return std::make_shared<KETParams>();
  }
  Result<std::shared_ptr<Settings>> GetSettings(const zsync::Context&) override {
    settings_fetched++;
    auto s = std::make_shared<Settings>();
    s->SettingsList.push_back(std::make_shared<Setting>(Setting{"k", "v"}));
    return s;
  }
  Result<> SendMessage(const zsync::Context&, const jex::JexMessage& msg) override {
    std::lock_guard lock(mu);
    sent.push_back(msg);
    return {};
  }
  Result<SyncConfigurationResult> SyncConfiguration(const zsync::Context&,
                                                    int64_t revision) override {
    std::lock_guard lock(mu);
    revisions.push_back(revision);
    return result;
  }

  std::vector<jex::JexMessage> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<int64_t> Revisions() {
    std::lock_guard lock(mu);
    return revisions;
  }
  void SetResult(SyncConfigurationResult r) {
    std::lock_guard lock(mu);
    result = std::move(r);
  }

  zsync::Channel<jex::JexMessage> inbox{16};
  zsync::Channel<bool> stream_end{1};
  std::atomic<int> streams_opened{0};
  std::atomic<int> settings_fetched{0};
  std::mutex mu;
  std::vector<jex::JexMessage> sent;
  std::vector<int64_t> revisions;
  SyncConfigurationResult result{
      .Revision = 0, .RevisionHashSHA256 = "h0", .IsFull = false, .Records = {}};
};

jex::JexMessage Msg(const std::string& content_type) {
  auto h = jex::NewEmptyHeaders();
  if (!content_type.empty()) h->AppendValue("qv-jex-content-type", content_type);
  return jex::NewJexMessage(h, "");
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<zlog::MemorySink>();
    zlog::Default()->SetSink(sink_);
    zlog::Default()->SetLevel(zlog::Level::kDebug);
    agent_ = std::make_shared<MemoryAgent>();
  }
  void TearDown() override {
    zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2));
    zlog::Default()->SetLevel(zlog::Level::kInfo);
  }

  // A Plugin over the in-memory service with the storage folder of the test and short timers.
  std::shared_ptr<Plugin> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {
        WithPluginID("p"),
        WithStorageDir(dir_.path()),
        WithConnectivityCheckInterval(50ms),
        WithSyncConfigInterval(1h),
        WithGetMessagesRetryWait(50ms),
        internal::WithConnector([agent = agent_](const zsync::Context&, const options&) {
          internal::Agent a;
          a.certificates.CaPublic = "ca";
          a.client = agent;
          return Result<internal::Agent>(a);
        }),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto p = NewPlugin(std::move(opts));
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? *p : nullptr;
  }

  bool Logged(std::string_view message, std::chrono::milliseconds t = 10s) {
    return sink_->WaitForMessage(message, t);
  }

  std::string DumpPath(std::string_view format) const {
    return dir_.path() + "/" + DumpFileName(format);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  std::shared_ptr<zlog::MemorySink> sink_;
  std::shared_ptr<MemoryAgent> agent_;
};

TEST_F(PluginTest, OptionsAreCheckedAsTheyApply) {
  struct Case {
    Option opt;
    const char* error;
  };
  const Case cases[] = {
      {WithPort(0), nullptr},
      {WithPort(1024), nullptr},
      {WithPort(70000), nullptr},
      {WithPort(1), "failed to set option: invalid port number"},
      {WithPort(1023), "failed to set option: invalid port number"},
      {WithPort(-5), "failed to set option: invalid port number"},
      {WithMaxGRPCMessageSize(0), nullptr},
      {WithMaxGRPCMessageSize(-1), "failed to set option: invalid message size"},
      {WithConfigDumpFormat("gob"), nullptr},
      {WithConfigDumpFormat("xml"), "failed to set option: invalid configuration dump format: xml"},
      {WithSyncConfigInterval(0s), "failed to set option: invalid sync config interval: 0s"},
      {WithHealthcheckMaxInterval(-1s),
       "failed to set option: invalid health check max interval: -1s"},
      {WithSyncConfigHandler(nullptr), "failed to set option: invalid sync configuration handler"},
  };
  for (const auto& c : cases) {
    auto p = NewPlugin({WithPluginID("p"), c.opt});
    if (c.error == nullptr) {
      EXPECT_TRUE(p.has_value()) << p.error().Text();
    } else {
      ASSERT_FALSE(p.has_value()) << c.error;
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
}

TEST_F(PluginTest, FoldersResolveAgainstTheWorkingFolder) {
  const auto old_cwd = std::filesystem::current_path();
  const std::string base = std::filesystem::canonical(dir_.path()).string();
  std::filesystem::create_directories(base + "/a/b/c/d");
  std::filesystem::current_path(base + "/a/b/c/d");
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{old_cwd};

  auto with_ids = NewPlugin({WithPluginID("zelk-plugin"), WithInstanceID("zelk-instance")});
  ASSERT_TRUE(with_ids.has_value());
  EXPECT_EQ((*with_ids)->StorageDirForTest(), base + "/a/plugin-storage/zelk-plugin/zelk-instance");
  EXPECT_EQ((*with_ids)->OutboxDirForTest(), base + "/a/outbox/zelk-plugin/zelk-instance");
  EXPECT_FALSE(sink_->Contains(
      "Plugin ID was not set. It impacts proper outbox and plugin-storage paths evaluation."));

  auto no_id = NewPlugin({WithInstanceID("i")});
  ASSERT_TRUE(no_id.has_value());
  EXPECT_EQ((*no_id)->StorageDirForTest(), base + "/a/plugin-storage/i");
  EXPECT_EQ(sink_
                ->WithMessage("Plugin ID was not set. It impacts proper outbox and plugin-storage "
                              "paths evaluation.")
                .size(),
            1u);

  auto custom = NewPlugin({WithPluginID("p"), WithStorageDir("state/x")});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ((*custom)->StorageDirForTest(), base + "/a/b/c/d/state/x");
  EXPECT_FALSE(std::filesystem::exists(base + "/a/b/c/d/state"));
  EXPECT_FALSE(std::filesystem::exists(base + "/a/plugin-storage"));
}

TEST_F(PluginTest, NeverStartedPluginWaitsForNothingAndItsCallsFail) {
  auto p = Make();
  EXPECT_TRUE(p->Wait().has_value());
  EXPECT_TRUE(p->Stop().has_value());
  auto r = p->SyncConfiguration(zsync::Context::Background(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "plugin is not connected to KET Agent");
  EXPECT_FALSE(p->SendMessage(zsync::Context::Background(), Msg("x")).has_value());
}

TEST_F(PluginTest, HealthCheckIsAnsweredWithOneMessage) {
  auto p = Make();
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  EXPECT_EQ(p->Certificates().CaPublic, "ca");
  agent_->inbox.Send(Msg("health-check-request"));
  ASSERT_TRUE(Eventually([&] { return !agent_->Sent().empty(); }));
  auto sent = agent_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto headers = sent[0].Headers->GetAllHeadersAsMap();
  EXPECT_EQ(headers, (std::map<std::string, std::vector<std::string>>{
                         {"qv-jex-content-type", {"health-check-response"}}}));
  HealthCheckResponse r;
  ASSERT_TRUE(r.ParseFromString(sent[0].Message));
  EXPECT_EQ(r.status_message(), "Not implemented");
  EXPECT_EQ(r.status_code(), HealthCheckResponse::STATUS_CODE_UNSPECIFIED);
  EXPECT_GT(r.update_time_unix(), 1700000000);
  EXPECT_TRUE(Logged("health check response message sent with payload size: " +
                     std::to_string(sent[0].Message.size())));
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginTest, NoHealthCheckWithinTheMaxIntervalEndsRun) {
  auto p = Make({WithHealthcheckMaxInterval(1s)});
  auto start = std::chrono::steady_clock::now();
  auto r = p->Run(zsync::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "lost connection to KET Agent");
  // More than the whole seconds of the limit, and not much more than one check period later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PluginTest, HealthChecksKeepTheWatchdogQuiet) {
  auto p = Make({WithHealthcheckMaxInterval(1s)});
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    agent_->inbox.Send(Msg("health-check-request"));
    std::this_thread::sleep_for(200ms);  // the pace of the service's checks, not a sync
  }
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginTest, ShutdownRequestEndsRunWithoutError) {
  auto p = Make();
  agent_->inbox.Send(Msg("plugin-shutdown-request"));
  EXPECT_TRUE(p->Run(zsync::Context::Background()).has_value());
  EXPECT_TRUE(sink_->Contains("Received a graceful shutdown request, will exit"));
}

TEST_F(PluginTest, EndOfTheCallersContextIsItsCause) {
  auto p = Make();
  auto [ctx, cancel] = zsync::WithCancel(zsync::Context::Background());
  ASSERT_TRUE(p->Start(ctx).has_value());
  cancel();
  auto r = p->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
}

TEST_F(PluginTest, SignalEndsThePlugin) {
  auto p = Make();
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto r = p->Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signaled: context canceled");
}

TEST_F(PluginTest, DispatchByContentType) {
  std::atomic<int> mine{0};
  std::atomic<int> builtin{0};
  auto p = Make({
      WithMessageHandler("my-type", [&](const zsync::Context&, const jex::JexMessage&) { mine++; }),
      WithMessageHandler("my-type", [&](const zsync::Context&, const jex::JexMessage&) { mine++; }),
      WithMessageHandler("health-check-request",
                         [&](const zsync::Context&, const jex::JexMessage&) { builtin++; }),
  });
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  agent_->inbox.Send(Msg(""));
  ASSERT_TRUE(Logged("Not a JEX message"));
  auto two = Msg("a");
  two.Headers->AppendValue("qv-jex-content-type", "b");
  agent_->inbox.Send(two);
  ASSERT_TRUE(sink_->WaitFor(
      [](const auto& recs) {
        int n = 0;
        for (const auto& r : recs) n += r.message == "Not a JEX message";
        return n == 2;
      },
      10s));
  agent_->inbox.Send(Msg("My-Type"));
  ASSERT_TRUE(Logged("Unknown message type"));
  auto unknown = sink_->WithMessage("Unknown message type");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].fields.at("payload_size").AsInt(), 0);
  agent_->inbox.Send(Msg("my-type"));
  ASSERT_TRUE(Eventually([&] { return mine == 2; }));
  agent_->inbox.Send(Msg("health-check-request"));
  ASSERT_TRUE(Eventually([&] { return agent_->Sent().size() == 1; }));
  // A message without a registered rpc side is dropped without a word.
  agent_->inbox.Send(Msg("qv-holt-rpc-request"));
  agent_->inbox.Send(Msg("qv-holt-rpc-response"));
  EXPECT_TRUE(p->Stop().has_value());
  EXPECT_EQ(builtin, 0);
  EXPECT_EQ(sink_->WithMessage("Unknown message type").size(), 1u);
}

class Recorder : public SyncConfigHandler {
 public:
  explicit Recorder(bool change) : change_(change) {}
  Result<bool> ProcessRecord(const zsync::Context&, const ConfigurationRecord& r) override {
    std::lock_guard lock(mu);
    keys.push_back(r.Key);
    if (r.Key == "bad") return Fail("record refused");
    return change_;
  }
  Result<bool> ProcessResult(const zsync::Context&, const SyncConfigurationResult& r) override {
    std::lock_guard lock(mu);
    results.push_back(r.Revision);
    return false;
  }
  std::vector<int64_t> Results() {
    std::lock_guard lock(mu);
    return results;
  }
  std::mutex mu;
  std::vector<std::string> keys;
  std::vector<int64_t> results;

 private:
  bool change_;
};

SyncConfigurationResult Seven() {
  return SyncConfigurationResult{
      .Revision = 7,
      .RevisionHashSHA256 = "h",
      .IsFull = true,
      .Records = {{.Key = "k", .Type = "task", .Payload = "abc", .Revision = 7}},
  };
}

TEST_F(PluginTest, DefaultHandlerSyncsAtStartAndOnRequestAndWritesNothing) {
  auto p = Make();
  agent_->SetResult(Seven());
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return agent_->Revisions().size() == 1; }));
  EXPECT_TRUE(Logged("No configuration changes detected"));
  agent_->inbox.Send(Msg("sync-configuration"));
  ASSERT_TRUE(Eventually([&] { return agent_->Revisions().size() == 2; }));
  agent_->inbox.Send(Msg("refresh-settings"));
  ASSERT_TRUE(Eventually([&] { return agent_->settings_fetched == 2; }));
  EXPECT_TRUE(p->Stop().has_value());
  // The revision the component took in is asked from next time.
  EXPECT_EQ(agent_->Revisions(), (std::vector<int64_t>{0, 7}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(PluginTest, ChangeWritesTheDumpAndItIsReplayedInItsFormat) {
  auto handler = std::make_shared<Recorder>(true);
  agent_->SetResult(Seven());
  {
    auto p = Make({WithConfigDumpFormat("json"), WithSyncConfigHandler(handler)});
    ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
    ASSERT_TRUE(Logged("Saving configuration snapshot"));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DumpPath("json")); }));
    EXPECT_TRUE(p->Stop().has_value());
  }
  EXPECT_EQ(
      Read(DumpPath("json")),
      R"({"SyncResult":{"Revision":7,"RevisionHashSHA256":"h","IsFull":true,"Records":[{"Key":"k","Type":"task","Payload":"YWJj","Revision":7}]}})"
      "\n");
  EXPECT_EQ(std::filesystem::status(DumpPath("json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the dump itself: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  // A new Plugin (default format yaml) replays the JSON dump before Start returns, without
  // saving it, and then saves JSON.
  auto replay = std::make_shared<Recorder>(true);
  agent_->SetResult(SyncConfigurationResult{
      .Revision = 8,
      .RevisionHashSHA256 = "h8",
      .Records = {{.Key = "k8", .Type = "", .Payload = "", .Revision = 8}}});
  auto p = Make({WithSyncConfigHandler(replay), WithSyncConfigInterval(1h)});
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  auto results = replay->Results();
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(std::find(results.begin(), results.end(), 7) != results.end());
  ASSERT_TRUE(Eventually([&] { return Read(DumpPath("json")).find("k8") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(DumpPath("yaml")));
  EXPECT_TRUE(p->Stop().has_value());
  // The replay leaves the held revision: the first sync asked with 0.
  EXPECT_EQ(agent_->Revisions().at(1), 0);
}

TEST_F(PluginTest, SaveReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  TempDir elsewhere;
  const std::string target = elsewhere.path() + "/precious";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, DumpPath("json"));
  auto p = Make({WithConfigDumpFormat("json")});
  ASSERT_TRUE(p->SaveConfiguration(Seven()).has_value());
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(DumpPath("json")));
  EXPECT_THAT(Read(DumpPath("json")), HasSubstr("\"RevisionHashSHA256\":\"h\""));
}

TEST_F(PluginTest, OneFailedRecordDoesNotStopTheSave) {
  auto handler = std::make_shared<Recorder>(true);
  auto r = Seven();
  r.Records.insert(r.Records.begin(),
                   ConfigurationRecord{.Key = "bad", .Type = "", .Payload = "", .Revision = 0});
  agent_->SetResult(r);
  auto p = Make({WithConfigDumpFormat("gob"), WithSyncConfigHandler(handler)});
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  ASSERT_TRUE(Logged("Failed to process configuration record"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DumpPath("gob")); }));
  EXPECT_TRUE(p->Stop().has_value());
  auto back = DecodeDump("gob", Read(DumpPath("gob")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(::zelk::holt_plugin_lib::holt::MarshalJSON(*back),
            ::zelk::holt_plugin_lib::holt::MarshalJSON(r));
}

TEST_F(PluginTest, CorruptDumpFailsStartAndStopEndsTheTasks) {
  std::ofstream(DumpPath("json")) << "{\"SyncResult\": ";
  auto p = Make();
  auto r = p->Start(zsync::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("failed to load configuration: "));
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginTest, MissingStorageFolderIsNoDumpAndSavesFail) {
  auto handler = std::make_shared<Recorder>(true);
  agent_->SetResult(Seven());
  auto p = Make({WithStorageDir(dir_.path() + "/absent"), WithSyncConfigHandler(handler)});
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  EXPECT_TRUE(sink_->Contains("No saved configuration dump found"));
  ASSERT_TRUE(Logged("Unable to save configuration"));
  EXPECT_TRUE(p->Stop().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/absent"));
}

TEST_F(PluginTest, FailedStreamIsReopenedAfterTheRetryWait) {
  auto p = Make();
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return agent_->streams_opened == 1; }));
  agent_->stream_end.Send(true);
  ASSERT_TRUE(Logged("Failed reading messages stream"));
  ASSERT_TRUE(Eventually([&] { return agent_->streams_opened == 2; }));
  agent_->inbox.Send(Msg("health-check-request"));
  ASSERT_TRUE(Eventually([&] { return agent_->Sent().size() == 1; }));
  EXPECT_TRUE(p->Stop().has_value());
}

TEST_F(PluginTest, CrashOfAHandlerEndsOnlyTheReader) {
  auto p = Make({WithMessageHandler("boom", [](const zsync::Context&, const jex::JexMessage&) {
    throw std::runtime_error("kaboom");
  })});
  ASSERT_TRUE(p->Start(zsync::Context::Background()).has_value());
  agent_->inbox.Send(Msg("boom"));
  ASSERT_TRUE(Logged("Recovered from panic from getMessages"));
  // Then the stack, at error level too.
  ASSERT_TRUE(sink_->WaitFor(
      [](const auto& recs) {
        return std::any_of(recs.begin(), recs.end(), [](const zlog::Record& r) {
          return r.level == zlog::Level::kError && r.message.find("routine") != std::string::npos;
        });
      },
      10s));
  auto rec = sink_->WithMessage("Recovered from panic from getMessages");
  EXPECT_EQ(rec[0].level, zlog::Level::kError);
  EXPECT_EQ(rec[0].fields.at("scope").AsString(), "holtPlugin.Start()");
  EXPECT_FALSE(rec[0].fields.at("error").AsString().empty());
  // The crashed task was counted down (Wait returns), and the crash was no cause of the end.
  EXPECT_TRUE(p->Stop().has_value());
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::holt
