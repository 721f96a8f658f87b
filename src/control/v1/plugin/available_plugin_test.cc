// Running instances against the real test plugin program.
#include "control/v1/plugin/available_plugin.h"
#include "pkg/fileutils/fileutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "control/v1/plugin/client/conversions.h"
#include "core/control_event/control_event.h"
#include "core/plugin/executable_plugin.h"
#include "grpc/common/security.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/controlv1/running_fixtures.h"
#include "testing/process/children.h"

namespace zelk::control::v1::plugin {
namespace {

using namespace std::chrono_literals;
using namespace ::zelk::testing::controlv1;
namespace common = ::zelk::grpc::common;
namespace events = ::zelk::core::control_event;
using core::plugin::PluginType;

// Waits until the kernel reports the process in `state` ('T': stopped).
bool WaitForProcessState(pid_t pid, char state) {
  // The steady clock keeps the ten-second limit unaffected by changes of the system time. When the
  // limit passes, the caller gets false instead of a hang, so each use has to check the result.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is read afresh on each pass. A failed read becomes empty text, which holds no ')',
    // so it counts as "not in that state yet" and is tried again until the deadline.
    auto read = pkg::fileutils::ReadFile(fmt::format("/proc/{}/stat", pid));
    // For "1234 (sleepy) T 1 ...", rfind lands on the ')', and two characters further, past the
    // space, stands 'T'. Searching from the end matters because the name in parentheses may itself
    // contain a ')'. The size check keeps a cut-off text from being read past its end.
    const std::string text = read ? *read : std::string();
    // "pid (comm) S ...": the state follows the last ')'.
    if (auto at = text.rfind(')');
        at != std::string::npos && at + 2 < text.size() && text[at + 2] == state) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Googletest builds a new fixture object for each test, so every test starts with its own bus,
// recorder and folder, and the event counts in one test never include events recorded in another.
class AvailablePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // Several tests look for log messages, so the level goes down to debug to let messages of that
    // level through as well.
    pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
    // recorder that hears nothing.
    ASSERT_TRUE(bus_->RegisterHandler("recorder", recorder_));
  }

  // The instance gets no process handle (null), only the handshake data. The process stays in the
  // hands of the TestPlugin, which the caller must keep alive for as long as the instance is to
  // reach it.
  std::shared_ptr<availablePlugin> Instance(
      const TestPlugin& plugin, const common::GRPCSecurity& security = common::SecurityTLSOff()) {
    auto ap = newAvailablePlugin(ResponseOf(plugin), bus_, nullptr, security);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(ap) << ap.error().Text();
    // ASSERT macros need a void function, and EXPECT carries on after a failure. Aborting here
    // keeps the dereference below from touching a result that holds an error.
    if (!ap) std::abort();
    return *ap;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  // Each instance is handed this pointer as its emitter and keeps a share of it, so the bus lives
  // at least as long as the last instance that may still emit.
  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  TempDir dir_;
};

TEST_F(AvailablePluginTest, TextFormAndKey) {
  auto plugin = StartPlugin({{"type", "publisher"}, {"name", "file"}, {"version", 2}});
  auto ap = Instance(plugin);
  // Ids start at 0 until a pool assigns one. The text is built with the current id on each call,
  // so the same instance reads id7 after SetID(7). Version 2 shows as "v2.0.0" here but without
  // the "v" in the key.
  EXPECT_EQ(ap->String(), "publisher:file:v2.0.0:id0");
  ap->SetID(7);
  EXPECT_EQ(ap->String(), "publisher:file:v2.0.0:id7");
  EXPECT_EQ(ap->Key(), "publisher/file/2.0.0");
  EXPECT_EQ(ap->TypeName(), "publisher");
  EXPECT_EQ(ap->Timeout(), 50s);
  EXPECT_EQ(ap->HitCount(), 0);
  // Of the typed clients just the one for the plugin's type is set, so code that uses a typed
  // client has to pick it by type or test it for null.
  EXPECT_NE(ap->Client().publisher, nullptr);
  EXPECT_EQ(ap->Client().collector, nullptr);
}

TEST_F(AvailablePluginTest, BothSidesMustAgreeOnTLS) {
  auto certs = ::zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // The daemon is the client side of the connection: it presents the client certificate and checks
  // the plugin's server certificate against the CA. The plugin gets the mirrored set further down.
  const auto daemon_tls = common::SecurityTLSExtended(
      certs->client.cert, certs->client.key, common::SecureSide::kClient, {certs->ca.cert});

  auto plain = StartPlugin({{"name", "plain-one"}});
  // The refusal comes from comparing the handshake with the daemon's settings, before any call is
  // made. The message names the plugin, since that is what an operator can act on.
  auto refused = newAvailablePlugin(ResponseOf(plain), bus_, nullptr, daemon_tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "secure framework can't connect to insecure plugin; plugin_name: plain-one");

  const std::string tls_arg = json{
      {"TLSEnabled", true},
      {"CertPath", certs->server.cert},
      {"KeyPath", certs->server.key},
      {"RootCertPaths",
       certs->ca.cert}}.dump();
  auto secure = StartPlugin({{"name", "secure-one"}}, tls_arg);
  auto refused_too =
      newAvailablePlugin(ResponseOf(secure), bus_, nullptr, common::SecurityTLSOff());
  ASSERT_FALSE(refused_too);
  EXPECT_EQ(refused_too.error().Text(),
            "insecure framework can't connect to secure plugin; plugin_name: secure-one");

  // Agreeing sides talk over mutual TLS.
  auto ap = Instance(secure, daemon_tls);
  // Creating the instance contacts nothing, so this ping is the first traffic and the real proof
  // that the certificates on both sides fit together.
  ap->CheckHealth();
  EXPECT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 1));
}

TEST_F(AvailablePluginTest, ClientByTypeAndRPCType) {
  struct Case {
    PluginType type;
    int rpc;
    std::string address;
    std::string error;  // empty: made
  };
  // Nothing needs to listen at port 1, because creating a client does not connect; the address
  // only has to be well formed. Just the last row breaks that rule, with a valid type and RPC
  // type, so that its error can come from the address alone. The row with type 7 has an otherwise
  // accepted RPC type, so its error can come from the type alone.
  const std::vector<Case> cases = {
      {PluginType::kCollector, 2, "127.0.0.1:1", ""},
      {PluginType::kCollector, 3, "127.0.0.1:1", ""},
      {PluginType::kCollector, 5, "127.0.0.1:1", "invalid RPCTYPE: 5"},
      {PluginType::kProcessor, 2, "127.0.0.1:1", ""},
      {PluginType::kProcessor, 3, "127.0.0.1:1", "invalid RPCTYPE: 3"},
      {PluginType::kPublisher, 3, "127.0.0.1:1", "invalid RPCTYPE: 3"},
      {PluginType::kStreamingCollector, 2, "127.0.0.1:1", "invalid RPCTYPE: 2"},
      {PluginType::kStreamingCollector, 3, "127.0.0.1:1", ""},
      {PluginType{7}, 2, "127.0.0.1:1", "bad plugin type"},
      {PluginType::kCollector, 2, "no-port", "error while creating client connection: bad address"},
  };
  for (const Case& c : cases) {
    Response response;
    response.Type = c.type;
    response.Meta.Name = "cpu";
    // Plain numbers in the table let it carry values that the factory must refuse, such as 5.
    response.Meta.RPCType = rpcType{c.rpc};
    response.ListenAddress = c.address;
    auto ap = newAvailablePlugin(response, bus_, nullptr, common::SecurityTLSOff());
    SCOPED_TRACE(fmt::format("type {} rpc {}", static_cast<int>(c.type), c.rpc));
    if (c.error.empty()) {
      ASSERT_TRUE(ap) << ap.error().Text();
      // RPC type 3 selects the streaming client even for a plain collector: the row {kCollector,
      // 3} fills stream_collector, while {kCollector, 2} leaves it null.
      const bool streaming = c.rpc == 3;
      EXPECT_EQ((*ap)->Client().stream_collector != nullptr, streaming);
    } else {
      ASSERT_FALSE(ap);
      EXPECT_EQ(ap.error().Text(), c.error);
    }
  }
}

// The plugin process is stopped (SIGSTOP), so pings go unanswered, and later resumed.
TEST_F(AvailablePluginTest, APluginThatStopsAnsweringDiesAfterTenChecksAndRecovers) {
  auto plugin = StartPlugin({{"name", "sleepy"}});
  auto ap = Instance(plugin);
  // The id is set before any check because the dead-instance event carries it, and the runner uses
  // ids to tell instances of one plugin apart.
  ap->SetID(3);
  // The first check also opens the connection: it gets the default time limit.
  ap->CheckHealth();
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 1));
  EXPECT_FALSE(sink_->Contains("health is ok")) << "no failure came before";
  // With 200 ms per check the ten failures take about two seconds instead of the hundred that the
  // default limit would need.
  ap->SetHealthCheckTimeout(200ms);

  plugin.Signal(SIGSTOP);
  // A signal takes effect some time after it is sent. Without this wait the plugin could still
  // answer the first ping, and the run of failures would come out one short.
  ASSERT_TRUE(WaitForProcessState(plugin.pid(), 'T'));
  // Nine failures stay one below kDeadAfterFailedChecks, so no death may be reported yet; the
  // single check that follows makes the tenth.
  for (int i = 1; i <= 9; ++i) ap->CheckHealth();
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckFailedEvent::kNamespace, 9));
  EXPECT_EQ(recorder_->Count(events::DeadAvailablePluginEvent::kNamespace), 0);
  ap->CheckHealth();
  ASSERT_TRUE(recorder_->WaitFor(events::DeadAvailablePluginEvent::kNamespace, 1));
  EXPECT_EQ(ap->FailedHealthChecks(), 10);
  // Every event reaches the recorder on a thread of its own, so the tenth failure may arrive
  // after the death.
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckFailedEvent::kNamespace, 10));
  EXPECT_EQ(recorder_->Count(events::HealthCheckFailedEvent::kNamespace), 10);

  for (const auto& e : recorder_->Events()) {
    // The recorder holds events of several types, and the static_cast below is valid only for a
    // body of this one, so the namespace has to be compared first.
    if (e.Namespace() != events::DeadAvailablePluginEvent::kNamespace) continue;
    const auto& dead = static_cast<const events::DeadAvailablePluginEvent&>(*e.Body);
    EXPECT_EQ(dead.Key, "collector/sleepy/1.0.0");
    EXPECT_EQ(dead.Id, 3u);
    EXPECT_EQ(dead.String, "collector:sleepy:v1.0.0:id3");
  }
  EXPECT_TRUE(sink_->Contains("heartbeat failed"));

  plugin.Signal(SIGCONT);
  // The short limit was meant for a stopped process. The resumed one gets the full ten seconds, so
  // a slow wake-up is not counted as an eleventh failure.
  ap->SetHealthCheckTimeout(10s);
  ap->CheckHealth();
  // The count is two because the check before the stop already succeeded once. A single success
  // sets the run of failures back to 0, so it would take ten new ones to reach the limit again.
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 2));
  EXPECT_EQ(ap->FailedHealthChecks(), 0);
  EXPECT_TRUE(sink_->Contains("health is ok"));
  EXPECT_EQ(recorder_->Count(events::DeadAvailablePluginEvent::kNamespace), 1);
}

TEST_F(AvailablePluginTest, ALateAnswerNeverCountsForTheNextCheck) {
  // The ping takes 600 ms against a limit of 100 ms, so each check gives up long before its answer
  // arrives, yet the answer does arrive and has to be dropped.
  auto plugin = StartPlugin({{"delay_ms", 600}, {"delay_methods", json::array({"Ping"})}});
  auto ap = Instance(plugin);
  ap->SetHealthCheckTimeout(100ms);
  ap->CheckHealth();
  EXPECT_EQ(ap->FailedHealthChecks(), 1);
  // The first check's ping answers well after its check gave up ...
  ASSERT_TRUE(sink_->WaitForMessage("late ping answer dropped", 10s));
  // ... and the next check still waits for a ping of its own, which is slow again.
  ap->CheckHealth();
  // If the checks shared one result slot, the first ping's late answer would pass for the second
  // check's and reset the count to 0.
  EXPECT_EQ(ap->FailedHealthChecks(), 2);
  EXPECT_EQ(recorder_->Count(events::HealthCheckSucceededEvent::kNamespace), 0);
}

TEST_F(AvailablePluginTest, PluginTagsOnCollectorMetrics) {
  struct Case {
    PluginType type;
    core::metric::Tags tags;
    core::metric::Tags want;
  };
  // The rows cover a missing tag, a tag that is already set and must win over the plugin's own
  // name, and the two types whose metrics pass through untouched.
  const std::vector<Case> cases = {
      {PluginType::kCollector, {}, {{"collector_plugin", "cpu"}}},
      {PluginType::kCollector,
       {{"collector_plugin", "upstream"}, {"a", "b"}},
       {{"collector_plugin", "upstream"}, {"a", "b"}}},
      {PluginType::kStreamingCollector, {{"a", "b"}}, {{"a", "b"}, {"collector_plugin", "cpu"}}},
      {PluginType::kProcessor, {{"a", "b"}}, {{"a", "b"}}},
      {PluginType::kPublisher, {}, {}},
  };
  for (const Case& c : cases) {
    Response response;
    response.Type = c.type;
    response.Meta.Name = "cpu";
    // A streaming collector is accepted only with the streaming RPC type, so a fixed kGRPC would
    // make that row fail in the factory before any tagging.
    response.Meta.RPCType =
        c.type == PluginType::kStreamingCollector ? rpcType::kGRPCStream : rpcType::kGRPC;
    response.ListenAddress = "127.0.0.1:1";
    auto ap = newAvailablePlugin(response, bus_, nullptr, common::SecurityTLSOff());
    ASSERT_TRUE(ap) << ap.error().Text();
    auto m = std::make_shared<MetricType>();
    m->Namespace_ = core::metric::Namespace().AddStaticElements({"a", "b"});
    m->Tags_ = c.tags;
    m->Data_ = 42.5;
    m->Unit_ = "B";
    auto tagged = (*ap)->AddPluginTags(m);
    EXPECT_EQ(tagged->Tags(), c.want) << static_cast<int>(c.type);
    // The tagged metric reads these fields from its source, so they must come out the same whether
    // or not tags were added.
    EXPECT_EQ(tagged->Namespace().String(), "/a/b");
    EXPECT_EQ(tagged->Unit(), "B");
    EXPECT_EQ(pkg::value::Sprint(tagged->Data()), "42.5");
  }
}

// The metrics of one reply share a record block and tag tables: each tagged metric has its own
// tags plus the plugin's, whatever table came before it, and the collected ones keep theirs.
TEST_F(AvailablePluginTest, PluginTagsOnABatchLeaveTheCollectedMetricsAlone) {
  Response response;
  response.Type = PluginType::kCollector;
  response.Meta.Name = "cpu";
  response.Meta.RPCType = rpcType::kGRPC;
  response.ListenAddress = "127.0.0.1:1";
  auto ap = newAvailablePlugin(response, bus_, nullptr, common::SecurityTLSOff());
  ASSERT_TRUE(ap) << ap.error().Text();

  using Tags = core::metric::Tags;
  auto a = std::make_shared<const Tags>(Tags{{"a", "1"}});
  auto b = std::make_shared<const Tags>(Tags{{"collector_plugin", "up"}});
  // The order is deliberate: the same table twice in a row, a change to another, no table at all,
  // then a return to the first. A result reused from the preceding metric without comparing tables
  // would show up at index 2, 3 or 4.
  const std::vector<std::shared_ptr<const Tags>> tables = {a, a, b, nullptr, a};
  auto block = std::make_shared<std::vector<client::metric>>();
  block->reserve(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    block->emplace_back(core::metric::Namespace().AddStaticElements({"m", std::to_string(i)}),
                        pkg::semverutil::Version{}, nullptr, pkg::timefmt::TimePoint{},
                        pkg::timefmt::TimePoint{}, pkg::value::Value(int64_t(i)), tables[i], "",
                        "B");
  }
  std::vector<std::shared_ptr<core::metric::Metric>> collected;
  // This shared_ptr constructor shares ownership of the whole block while pointing at one element.
  // Any one metric therefore keeps the block alive, and the block must not grow from here on,
  // since that could move the elements.
  for (auto& m : *block) collected.push_back(std::shared_ptr<core::metric::Metric>(block, &m));

  auto tagged = (*ap)->AddPluginTagsToAll(collected);
  // Index 2 keeps "up", because a tag already set wins, and index 3, which had no table, ends up
  // with the plugin's tag alone.
  const std::vector<Tags> want = {{{"a", "1"}, {"collector_plugin", "cpu"}},
                                  {{"a", "1"}, {"collector_plugin", "cpu"}},
                                  {{"collector_plugin", "up"}},
                                  {{"collector_plugin", "cpu"}},
                                  {{"a", "1"}, {"collector_plugin", "cpu"}}};
  ASSERT_EQ(tagged.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tagged[i]->Tags(), want[i]) << i;
    EXPECT_EQ(tagged[i]->Namespace().String(), "/m/" + std::to_string(i));
    EXPECT_EQ(pkg::value::Sprint(tagged[i]->Data()), std::to_string(i));
    EXPECT_EQ(collected[i]->Tags(), tables[i] ? *tables[i] : Tags{}) << i;
  }
  // Tagging a tagged metric again reads the same fields.
  auto again = (*ap)->AddPluginTags(tagged[0]);
  EXPECT_EQ(again->Tags(), want[0]);
  // This compares addresses, not contents: the namespace seen through two rounds of tagging is
  // still the object in the collected metric, so nothing was copied.
  EXPECT_EQ(again->HeldNamespace(), collected[0]->HeldNamespace());
}

TEST_F(AvailablePluginTest, StopAsksThePluginToEnd) {
  const std::string log = dir_.File("calls.jsonl");
  auto plugin = StartPlugin({{"call_log", log}});
  auto ap = Instance(plugin);
  ASSERT_TRUE(ap->Stop("unsubscription event"));
  auto kills = Calls(log, "Kill", 1);
  ASSERT_EQ(kills.size(), 1u);
  // The reason given to Stop travels to the plugin in its Kill request.
  EXPECT_EQ(kills[0]["request"].dump(), R"({"Reason":"unsubscription event"})");
  // This instance has no process handle, so the process can only have ended because it was asked
  // to, and status 0 shows an orderly exit.
  EXPECT_EQ(plugin.Wait(20s), 0);
}

TEST_F(AvailablePluginTest, StopOfARemotePluginOnlyClosesTheConnection) {
  const std::string log = dir_.File("calls.jsonl");
  auto plugin = StartPlugin({{"call_log", log}});
  auto ap = Instance(plugin);
  // The flag has to be set before Stop, which goes by it to choose between asking the plugin to
  // end and merely closing the connection.
  ap->SetIsRemote(true);
  // A successful ping first shows that the connection worked, so the failure after Stop can be put
  // down to the closing.
  ASSERT_TRUE(ap->Client().any->Ping());
  ASSERT_TRUE(ap->Stop("daemon exiting"));
  auto after = ap->Client().any->Ping();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().Text(), ::testing::HasSubstr("closing"));
  EXPECT_TRUE(Calls(log, "Kill", 0, 0ms).empty());
  EXPECT_FALSE(plugin.Wait(0ms)) << "the remote plugin keeps running";
}

TEST_F(AvailablePluginTest, KillTerminatesTheProcessAndRemovesTheUnpackedFolder) {
  auto process = core::plugin::NewExecutablePluginWithEnv(
      {::zelk::testing::v1testplugin::TestPluginPath(), R"({"TLSEnabled":false})"},
      {R"(ZELK_TEST_PLUGIN={"name":"packaged"})"}, {.kill_grace = 5s});
  ASSERT_TRUE(process) << process.error().Text();
  // The test keeps its own share of the handle, so it can still ask about the process after the
  // instance has killed it.
  auto handle = WrapExecutablePlugin(std::move(*process));
  Response response;
  ASSERT_TRUE(handle->Run(20s, response, false));
  auto ap = newAvailablePlugin(response, bus_, handle, common::SecurityTLSOff());
  ASSERT_TRUE(ap) << ap.error().Text();

  // The exec path set below is the inner "rootfs", but the folder expected to vanish is its
  // parent, "unpacked". Kill removes it only for an instance marked as coming from a package.
  const std::filesystem::path unpacked = dir_.File("unpacked");
  std::filesystem::create_directories(unpacked / "rootfs");
  (*ap)->SetExecPath((unpacked / "rootfs").string());
  (*ap)->SetFromPackage(true);
  ASSERT_TRUE((*ap)->Kill("plugin dead"));
  EXPECT_TRUE(handle->Exited().first);
  EXPECT_FALSE(std::filesystem::exists(unpacked));
  EXPECT_TRUE(sink_->Contains("plugin has not exited. terminate plugin process."));
  EXPECT_TRUE(sink_->Contains("plugin terminated successfully"));

  // A second kill finds the process gone.
  ASSERT_TRUE((*ap)->Kill("plugin dead"));
  // Killing twice has to succeed, even though the process and the unpacked folder are both gone by
  // then.
  EXPECT_TRUE(sink_->Contains("plugin has exited"));
}

// An instance whose process ends without the daemon asking is dead at once; one the daemon
// stopped is not.
TEST_F(AvailablePluginTest, AnUnaskedEndOfTheProcessMakesTheInstanceDeadAtOnce) {
  auto start = [&](const std::string& name) {
    auto ep = core::plugin::NewExecutablePluginWithEnv(
        {::zelk::testing::v1testplugin::TestPluginPath(), R"({"TLSEnabled":false})"},
        {"ZELK_TEST_PLUGIN=" + json{{"name", name}}.dump()});
    EXPECT_TRUE(ep) << ep.error().Text();
    auto process = WrapExecutablePlugin(std::move(*ep));
    Response response;
    auto ran = process->Run(30s, response, true);
    EXPECT_TRUE(ran) << ran.error().Text();
    // Unlike the fixture's Instance, this hands over the process, without which there would be no
    // end to watch for.
    auto ap = newAvailablePlugin(response, bus_, process, common::SecurityTLSOff());
    EXPECT_TRUE(ap) << ap.error().Text();
    if (!ap) std::abort();
    return *ap;
  };

  auto crashing = start("crashing");
  // The id comes before the watch, because the process may end at any moment afterwards and the
  // event must already carry the right id.
  crashing->SetID(3);
  crashing->WatchProcessExit();
  const auto pids = ::zelk::testing::process::ChildrenNamed("zelk-v1-test-plugin");
  // The process is found by name among this program's children, so there must be exactly one match
  // for the signal to reach the intended plugin.
  ASSERT_EQ(pids.size(), 1u);
  // SIGKILL cannot be caught, and it is sent past the instance, so neither Stop nor Kill has
  // marked the end as expected.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(recorder_->WaitFor(events::DeadAvailablePluginEvent::kNamespace, 1, 10s));
  const auto dead = recorder_->Of(events::DeadAvailablePluginEvent::kNamespace);
  ASSERT_EQ(dead.size(), 1u);
  const auto& ev = static_cast<const events::DeadAvailablePluginEvent&>(*dead[0].Body);
  EXPECT_EQ(ev.Id, 3u);
  EXPECT_EQ(ev.Key, "collector/crashing/1.0.0");
  EXPECT_EQ(ev.String, "collector:crashing:v1.0.0:id3");
  // No check was ever started here, so the death can only have come from watching the process.
  EXPECT_EQ(recorder_->Count(events::HealthCheckFailedEvent::kNamespace), 0)
      << "no health check was needed";

  auto stopped = start("stopped");
  stopped->SetID(4);
  stopped->WatchProcessExit();
  ASSERT_TRUE(stopped->Stop("unsubscription event"));
  // Waiting for this message makes sure the end has been noticed before the deaths are counted.
  // The count then stays at one, the death of the crashed instance.
  EXPECT_TRUE(sink_->WaitForMessage("plugin process ended as asked", 10s));
  EXPECT_EQ(recorder_->Count(events::DeadAvailablePluginEvent::kNamespace), 1);
  EXPECT_TRUE(stopped->Kill("unsubscription event"));
}

}  // namespace
}  // namespace zelk::control::v1::plugin
