// The in-process connection, the controller, tracing and the connection helpers.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/communication/grpc/controller.h"
#include "control/v2/plugin/communication/grpc/tracing.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "testing/pluginrpcfake/serve.h"
#include "testing/support/eventually.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

namespace log = pkg::log;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::pluginrpcfake::ScriptedPlugin;
using testing::pluginrpcfake::ServeInProcess;
using testing::support::Eventually;

constexpr auto kTimeout = std::chrono::seconds(20);

std::shared_ptr<ClientConn> InProcess(std::shared_ptr<ScriptedPlugin> plugin) {
  auto conn = NewClientConn(ServeInProcess(std::move(plugin), false), {});
  EXPECT_TRUE(conn);
  return *conn;
}

// Covers the whole life of an in-process connection: ready, closed, closed again. After Close both
// the controller and a direct Invoke on the connection fail with the same text, which shows that
// the refusal comes from the connection itself.
TEST(ChannelTest, CallsAfterCloseFailAndKillStillSucceeds) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto conn = InProcess(plugin);
  EXPECT_EQ(conn->GetState(), ConnectivityState::kReady);
  EXPECT_EQ(conn->Transport(), "channels");
  Controller controller(conn, kTimeout);
  ASSERT_TRUE(controller.Ping());

  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(conn->GetState(), ConnectivityState::kShutdown);
  auto ping = controller.Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), "transport is closing: in-process grpc shutdown");
  rpc::PingResponse resp;
  rpc::PingRequest req;
  EXPECT_EQ(conn->Invoke({}, "/pluginrpc.Controller/Ping", &req, &resp, {}).error().Text(),
            "transport is closing: in-process grpc shutdown");
  EXPECT_FALSE(conn->NewStream({}, {}, "/pluginrpc.Collector/Collect", {}));
  // The plugin is gone: Kill counts it as killed, and closing again succeeds.
  EXPECT_TRUE(controller.Kill());
  EXPECT_TRUE(conn->Close());
  // Kill found the connection closed, so no request reached the plugin.
  EXPECT_EQ(plugin->kills.load(), 0);
}

// Close has to return only after a running handler has finished. The order is forced: the handler
// is entered, then the closer starts, then the handler is released.
TEST(ChannelTest, CloseWaitsForCallsInProgress) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  pkg::sync::Signal entered;
  pkg::sync::Signal release;
  auto handler_done = std::make_shared<std::atomic<bool>>(false);
  // The signals are captured by copy, and copies share one state: closing entered in here wakes
  // the test's own Wait.
  plugin->on_ping = [entered, release, handler_done](const pkg::sync::Context&) -> Result<> {
    entered.Close();
    release.Wait();
    handler_done->store(true);
    return {};
  };
  auto conn = InProcess(plugin);
  Controller controller(conn, kTimeout);
  std::thread caller([&] { EXPECT_TRUE(controller.Ping()); });
  entered.Wait();
  std::atomic<bool> close_started{false};
  std::atomic<bool> done_when_closed{false};
  std::thread closer([&] {
    close_started = true;
    EXPECT_TRUE(conn->Close());
    // Read right after Close returns. A false here means that Close came back while the handler
    // was still running.
    done_when_closed = handler_done->load();
  });
  ASSERT_TRUE(Eventually([&] { return close_started.load(); }));
  release.Close();
  caller.join();
  closer.join();
  EXPECT_TRUE(done_when_closed.load());
  EXPECT_EQ(conn->GetState(), ConnectivityState::kShutdown);
}

// A channel whose calls throw on the calling thread.
class ThrowingChannel final : public grpchan::Channel {
 public:
  // Throws rather than returning a Result, so the exception leaves on the caller's thread, where
  // the connection has to catch it.
  Result<> Invoke(const pkg::sync::Context&, std::string_view, const grpchan::Message*,
                  grpchan::Message*, const grpchan::CallOptionList&) override {
    throw std::runtime_error("boom");
  }
  Result<std::unique_ptr<grpchan::ClientStream>> NewStream(
      const pkg::sync::Context&, const grpchan::StreamDesc&, std::string_view,
      const grpchan::CallOptionList&) override {
    throw std::runtime_error("stream boom");
  }
};

// The connection catches what a channel throws and turns it into an ordinary error, with "panic: "
// before the exception's text. Ping and NewStream cover the unary and the streaming path, hence
// two log entries; the first is checked to carry the bare text, "boom", without the prefix.
TEST(ChannelTest, ACrashOnTheCallingThreadBecomesTheCallsError) {
  auto sink = log::CaptureForTest();
  auto conn = NewClientConn(std::make_shared<ThrowingChannel>(), {});
  ASSERT_TRUE(conn);
  Controller controller(*conn, kTimeout);
  auto r = controller.Ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "panic: boom");
  auto s = (*conn)->NewStream({}, {}, "/x/y", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "panic: stream boom");
  auto logged = sink->WithMessage("panic from inprocess plugin on gRPC call");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("error")), "boom");
  // The stack follows each crash entry.
  auto lines = sink->Records();
  bool stack_follows = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].message == "panic from inprocess plugin on gRPC call") {
      stack_follows = lines[i + 1].level == log::Level::kWarning && !lines[i + 1].message.empty();
    }
  }
  EXPECT_TRUE(stack_follows);
}

// Kill does two things in order: it asks the plugin, then closes the connection. No separate Close
// is needed afterwards.
TEST(ControllerTest, KillAsksThePluginAndClosesTheConnection) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto conn = InProcess(plugin);
  Controller controller(conn, kTimeout);
  ASSERT_TRUE(controller.Kill());
  EXPECT_EQ(plugin->kills.load(), 1);
  EXPECT_TRUE(plugin->killed.IsClosed());
  EXPECT_EQ(conn->GetState(), ConnectivityState::kShutdown);
}

// A refusal is an answer, so IsGone doesn't excuse it as it does a closed connection. Close
// succeeds here, and the plugin's error comes back without further text.
TEST(ControllerTest, AKillThePluginRefusesIsReportedAndTheConnectionClosed) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  plugin->on_kill = [](const pkg::sync::Context&) -> Result<> {
    return Fail(grpchan::StatusError(grpchan::Code::kFailedPrecondition, "busy"));
  };
  auto conn = InProcess(plugin);
  Controller controller(conn, kTimeout);
  auto r = controller.Kill();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = FailedPrecondition desc = busy");
  EXPECT_EQ(conn->GetState(), ConnectivityState::kShutdown);
}

// A default-built controller has no client to call through; both calls return before using the
// connection.
TEST(ControllerTest, AnEmptyControllerHasNoController) {
  Controller empty;
  EXPECT_EQ(empty.Kill().error().Text(), "No controller");
  EXPECT_EQ(empty.Ping().error().Text(), "No controller");
}

// The status code decides, not the text. Unavailable counts as gone whatever it says, and the
// in-process shutdown error does so even when wrapped, while "transport is closing" under Internal
// and a plain "connection refused" do not.
TEST(ConnectionTest, IsGoneReadsTheCallsStatus) {
  struct Case {
    Error err;
    bool gone;
  };
  const std::vector<Case> cases = {
      {grpchan::StatusError(grpchan::Code::kUnavailable, "connection refused"), true},
      {grpchan::StatusError(grpchan::Code::kUnavailable, "anything at all"), true},
      {ErrInProcShutdown(), true},
      {ErrConnClosing(), true},
      {Wrapf(ErrInProcShutdown(), "couldn't receive: {}"), true},
      {grpchan::StatusError(grpchan::Code::kInternal, "transport is closing"), false},
      {Error("connection refused"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGone(c.err), c.gone) << c.err.Text();
}

// The null channel asks for TCP, and base is given no handshake response to take an address from,
// so there is nothing to dial.
TEST(ConnectionTest, TcpNeedsAHandshake) {
  data::PluginBase base("x", core::plugin::PluginType::kCollector, {},
                        std::make_shared<core::Details>());
  auto conn = NewClientConn(nullptr, base);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "not enough data to establish new connection");
}

TEST(ConnectionTest, SecurityFromDetails) {
  core::Details d;
  d.CertPath = "/c.crt";
  d.KeyPath = "/c.key";
  // One string holds several paths, separated by colons; this one gives two entries, /ca1.pem and
  // /cas.
  d.CACertPaths = "/ca1.pem:/cas";
  auto sec = securityFromDetails(d);
  EXPECT_TRUE(sec.TLSEnabled);
  EXPECT_EQ(sec.SecureSide, ::zelk::grpc::common::SecureSide::kClient);
  EXPECT_EQ(sec.TLSCertPath, "/c.crt");
  EXPECT_EQ(sec.TLSKeyPath, "/c.key");
  EXPECT_EQ(sec.CACertPaths, (std::vector<std::string>{"/ca1.pem", "/cas"}));
  // An empty string has to give an empty list, not a list holding one empty path.
  d.CACertPaths.clear();
  EXPECT_TRUE(securityFromDetails(d).CACertPaths.empty());
}

// Each traced call logs a start and an end entry that share one request id. The test goes through
// three stages on one sink: two successful calls, one failing on a closed connection, and one with
// the log level set above trace.
TEST(TracingTest, OneStartAndOneEndPerCallAtTraceLevelOnly) {
  auto sink = log::CaptureForTest();
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto conn = InProcess(plugin);
  Controller controller(conn, kTimeout);
  ASSERT_TRUE(controller.Ping());
  ASSERT_TRUE(controller.Ping());
  auto will = sink->WithMessage("Will do gRPC call");
  auto done = sink->WithMessage("Done gRPC call");
  ASSERT_EQ(will.size(), 2u);
  ASSERT_EQ(done.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string id = pkg::value::Sprint(will[i].fields.at("request-id"));
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}")) << id;
    EXPECT_EQ(pkg::value::Sprint(done[i].fields.at("request-id")), id);
    EXPECT_EQ(pkg::value::Sprint(will[i].fields.at("request")), "Ping");
    EXPECT_EQ(pkg::value::Sprint(will[i].fields.at("grpc-transport")), "channels");
    EXPECT_EQ(pkg::value::Sprint(will[i].fields.at("_module")), "grpc");
    EXPECT_EQ(pkg::value::Sprint(will[i].fields.at("conn-state")), "READY");
    EXPECT_TRUE(done[i].fields.contains("duration"));
    EXPECT_TRUE(done[i].fields.contains("grpc-resp"));
    EXPECT_FALSE(done[i].fields.contains("grpc-error"));
  }
  EXPECT_NE(pkg::value::Sprint(will[0].fields.at("request-id")),
            pkg::value::Sprint(will[1].fields.at("request-id")));

  // A failed call carries its error.
  ASSERT_TRUE(conn->Close());
  // Drops the entries of the two earlier calls, so that the count of one below refers to the
  // failed call alone.
  sink->Clear();
  EXPECT_FALSE(controller.Ping());
  done = sink->WithMessage("Done gRPC call");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(done[0].fields.at("grpc-error")),
            "transport is closing: in-process grpc shutdown");
  EXPECT_EQ(pkg::value::Sprint(done[0].fields.at("conn-state")), "SHUTDOWN");

  // Below trace level nothing at all.
  sink->Clear();
  // Debug leaves out trace entries. A new connection follows because the first one is closed, and
  // its call still has to succeed with tracing off.
  log::Default()->SetLevel(log::Level::kDebug);
  auto conn2 = InProcess(plugin);
  Controller controller2(conn2, kTimeout);
  ASSERT_TRUE(controller2.Ping());
  for (const auto& r : sink->Records()) {
    EXPECT_FALSE(r.fields.contains("request-id")) << r.message;
    EXPECT_NE(r.message, "Will do gRPC call");
  }
}

// Small numbers need leading zeros to fill eight digits. Without padding, about one in 16 evenly
// spread values would come out short, so a single id would seldom show it.
TEST(TracingTest, RequestIdsAreEightHexDigits) {
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(RE2::FullMatch(NewRequestID(), "[0-9a-f]{8}"));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
