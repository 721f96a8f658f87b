// Remote plugins: the mock collector's handshake served over HTTP on loopback (by the plugin
// library's stand-alone mode, or by a small server of the test's own), loaded by URI and watched
// until it stops answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/v1/plugin_manager.h"
#include "core/control_event/control_event.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "testing/controlv1/manager_fixtures.h"
#include "testing/plugins/plugin_process.h"
#include "testing/support/free_port.h"

namespace zelk::control::v1 {
namespace {

namespace events = ::zelk::core::control_event;
using core::plugin::PluginType;
using ::zelk::testing::controlv1::CatalogDouble;
using ::zelk::testing::controlv1::EventRecorder;
using ::zelk::testing::controlv1::Eventually;
using ::zelk::testing::controlv1::TinyHttpServer;
using ::zelk::testing::plugins::MockCollectorPath;
using ::zelk::testing::plugins::PluginProcess;
using ::zelk::testing::support::FreePort;

// The interval between health checks of a remote plugin in these tests. At 20 ms, the eleven
// failed checks that lead to an unload take about 220 ms plus the time of the checks themselves.
constexpr std::chrono::milliseconds kPeriod{20};

// Builds the details of a plugin known only by its URI. A URL that does not parse is recorded as a
// test failure and leaves Uri unset; ASSERT is no option here, because it needs a function
// returning void.
std::shared_ptr<core::Details> RemoteDetails(const std::string& url) {
  auto d = std::make_shared<core::Details>();
  auto parsed = pkg::netutil::Parse(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) d->Uri = *parsed;
  return d;
}

// gtest builds a new fixture for each test, so the plugin table, catalog, bus and recorder start
// out empty every time.
class RemotePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // The recorder joins the bus before any plugin is loaded, so the first health check events are
    // not missed.
    ASSERT_TRUE(bus_->RegisterHandler("recorder", recorder_));
    mgr_->SetMetricCatalog(catalog_);
    mgr_->SetPluginLoadTimeout(std::chrono::seconds(10));
  }

  // The mock collector in stand-alone mode: it serves its handshake over HTTP and needs no pings.
  PluginProcess StartStandAlone(int& port) {
    port = FreePort();
    auto p = PluginProcess::Start(
        MockCollectorPath(), {"-stand-alone", "-stand-alone-port", std::to_string(port), "{}"});
    EXPECT_TRUE(p) << p.error().Text();
    // Waiting for the preamble line holds the test back until the plugin has reported its address;
    // a load tried earlier could find no server on the port.
    auto line = p->ReadLine(std::chrono::seconds(20));
    EXPECT_EQ(line.value_or(""), "Preamble URL: 127.0.0.1:" + std::to_string(port)) << p->Stderr();
    return std::move(*p);
  }

  // Gives a failed assertion something readable to print, whichever way the load or unload went.
  std::string Text(const LoadResult& r) { return r ? std::string("ok") : r.error()->Error(); }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<CatalogDouble> catalog_ = std::make_shared<CatalogDouble>();
  std::shared_ptr<pluginManager> mgr_ = newPluginManager({OptSetStandaloneCheckPeriod(kPeriod)});
};

// Follows a stand-alone plugin through its whole life: load, successful checks, death of the
// process, then removal by the watcher without any unload call.
TEST_F(RemotePluginTest, StandAloneCollectorLoadsAndIsUnloadedAfterElevenFailedChecks) {
  int port = 0;
  PluginProcess p = StartStandAlone(port);
  auto lp = mgr_->PreloadAndKillPlugin(
      RemoteDetails("http://127.0.0.1:" + std::to_string(port) + "/"), bus_);
  ASSERT_TRUE(lp) << Text(lp);
  EXPECT_TRUE((*lp)->IsRemote());
  EXPECT_EQ((*lp)->key(), "collector/mock/1.0.0");
  // The mock collector's three metrics must be in the catalog now, so that the empty catalog at
  // the end proves the unload took them out.
  EXPECT_EQ(catalog_->Of("collector/mock/1.0.0").size(), 3u);
  EXPECT_TRUE(sink_->Contains("Plugin is remote"));
  // The plugin keeps running: the daemon does not own it.
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(0)).has_value());
  // Two successes show that the check repeats. They also place the later failures after a healthy
  // phase, so the unload comes from the kill below.
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 2));
  EXPECT_TRUE(mgr_->all().contains("collector/mock/1.0.0"));

  p.Kill();
  ASSERT_TRUE(Eventually([&] { return mgr_->all().empty(); }));
  // The limit is 10 failures and must be exceeded: the tenth failed check still leaves the plugin
  // loaded, the eleventh unloads it.
  EXPECT_TRUE(recorder_->WaitFor(events::HealthCheckFailedEvent::kNamespace, 11));
  EXPECT_TRUE(sink_->Contains(
      "unloading standalone plugin because exceed the maxium number of health check failures "
      "10"));
  EXPECT_TRUE(catalog_->Entries().empty());
}

TEST_F(RemotePluginTest, HandshakeFromTheTestsOwnServerKeepsTheNameAndEndsWithAnUnload) {
  // The plugin runs in its normal mode here and prints its handshake on standard output; the
  // environment variable makes it report a mixed-case name.
  auto p = PluginProcess::Start(MockCollectorPath(), {"{}"},
                                {R"(ZELK_MOCK_COLLECTOR={"name":"MyMock"})"});
  ASSERT_TRUE(p) << p.error().Text();
  auto handshake = p->ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(handshake) << p->Stderr();
  // Serving the printed line over HTTP makes the plugin remote for the manager, although its
  // process is a child of this test.
  TinyHttpServer server({.status = 200, .body = *handshake});

  auto lp = mgr_->PreloadAndKillPlugin(RemoteDetails(server.Url("/handshake")), bus_);
  ASSERT_TRUE(lp) << Text(lp);
  // Unlike a local plugin, a remote one keeps the name it reports.
  EXPECT_EQ((*lp)->key(), "collector/MyMock/1.0.0");
  EXPECT_FALSE(sink_->Contains("Uppercase plugin name"));
  ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, 1));

  // The same URI again: the table refuses the key, and the watcher of the first stays alone.
  auto again = mgr_->PreloadAndKillPlugin(RemoteDetails(server.Url("/handshake")), bus_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error()->Error().starts_with("plugin is already loaded")) << Text(again);
  // Still the three metrics of the first load: the refused one changed nothing in the catalog.
  EXPECT_EQ(catalog_->Of("collector/MyMock/1.0.0").size(), 3u);

  // The unload has to use the name with its capitals, since that is how the key was stored.
  auto gone = mgr_->UnloadPlugin("MyMock", PluginType::kCollector, (*lp)->Version());
  ASSERT_TRUE(gone) << Text(gone);
  // The watcher notices the unload only at its next check, hence the wait for its message.
  EXPECT_TRUE(sink_->WaitForMessage("Standalone plugin is not loaded", std::chrono::seconds(10)));
  EXPECT_FALSE(p->Wait(std::chrono::milliseconds(0)).has_value());
}

// Separates the two steps of ending: beginShutdown stops the watching, teardown empties the table.
TEST_F(RemotePluginTest, ShutdownEndsTheWatcher) {
  int port = 0;
  PluginProcess p = StartStandAlone(port);
  auto lp = mgr_->PreloadAndKillPlugin(
      RemoteDetails("http://127.0.0.1:" + std::to_string(port) + "/"), bus_);
  ASSERT_TRUE(lp) << Text(lp);
  mgr_->beginShutdown();
  EXPECT_TRUE(sink_->WaitForMessage("Shutting down. stop health checks for standalone plugin.",
                                    std::chrono::seconds(10)));
  // Shutting down unloads nothing by itself; teardown does.
  EXPECT_EQ(mgr_->all().size(), 1u);
  mgr_->teardown();
  EXPECT_TRUE(mgr_->all().empty());
}

TEST_F(RemotePluginTest, BodyThatIsNotAHandshake) {
  TinyHttpServer server({.status = 200, .body = "not json at all"});
  auto lp = mgr_->PreloadAndKillPlugin(RemoteDetails(server.Url()), bus_);
  ASSERT_FALSE(lp);
  // The JSON error itself is only logged. The load goes on with an empty response, whose RPC type
  // is 0, and it is that value which gets refused.
  EXPECT_EQ(lp.error()->Error(), "invalid RPCTYPE: 0");
  EXPECT_TRUE(sink_->Contains("Error during json unmarshal"));
  EXPECT_TRUE(mgr_->all().empty());
}

// Calls the fetch directly, without a manager, to check its limits on status, size and time and
// the wording of its errors.
TEST_F(RemotePluginTest, FetchIsBoundedAndWantsSuccess) {
  struct Case {
    std::string name;
    TinyHttpServer::Answer answer;
    std::string want;  // part of the error
  };
  // The huge body is 2 << 20 = 2097152 bytes, twice the limit of 1048576. The silent server holds
  // its answer back, so the 500 ms limit given below has to end the fetch.
  const std::vector<Case> cases = {
      {"status", {.status = 500, .body = "{}"}, "unexpected HTTP status 500"},
      {"not-found", {.status = 404, .body = ""}, "unexpected HTTP status 404"},
      {"huge",
       {.status = 200, .body = std::string(2 << 20, 'x')},
       "the answer is larger than 1048576 bytes"},
      {"silent", {.status = 200, .body = "", .hold = true}, "timed out"},
  };
  for (const Case& c : cases) {
    TinyHttpServer server(c.answer);
    // Credentials in the URI never show in the error.
    std::string url = server.Url("/x");
    url.replace(url.find("127.0.0.1"), 0, "user:secret@");
    auto got = FetchRemoteHandshake(url, std::chrono::milliseconds(500));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos) << got.error().Text();
    // The user name may stay in the error text; only the password has to be gone.
    EXPECT_TRUE(got.error().Text().starts_with("Get \"http://user:")) << got.error().Text();
  }

  // Nobody listening.
  auto refused = FetchRemoteHandshake("http://127.0.0.1:" + std::to_string(FreePort()) + "/",
                                      std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  // Only the start of the message is compared, so the wording of the connection error after it can
  // differ between systems.
  EXPECT_TRUE(refused.error().Text().starts_with("Get \"http://127.0.0.1:"))
      << refused.error().Text();

  // A good answer comes back whole.
  TinyHttpServer ok({.status = 200, .body = R"({"Meta":{}})"});
  auto body = FetchRemoteHandshake(ok.Url(), std::chrono::seconds(5));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"Meta":{}})");
}

}  // namespace
}  // namespace zelk::control::v1
