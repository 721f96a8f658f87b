// Connections over TCP on 127.0.0.1: mutual TLS with certificates made by openssl, plugin
// programs that die, tracing and closing.
#include <signal.h>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/communication/grpc/clients.h"
#include "control/v2/plugin/communication/grpc/controller.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/pluginrpcfake/serve.h"
#include "testing/process/process.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

namespace log = pkg::log;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::pluginrpcfake::LoopbackServer;
using testing::pluginrpcfake::ScriptedPlugin;
using namespace std::chrono_literals;

// The timeout given to the controllers and the collector client here, except where a TLS refusal
// is expected, which gets 5s.
constexpr auto kTimeout = std::chrono::seconds(20);

// A base whose handshake names 127.0.0.1:`port`, with the given details.
data::PluginBase Base(int port, std::shared_ptr<core::Details> details) {
  // Only the address is filled in. A base with a handshake answers from it, so Name() of this base
  // gives the name in the Response and not "fake".
  auto response = std::make_shared<data::Response>();
  response->GRPC = {.IP = "127.0.0.1", .Port = port};
  return data::PluginBase("fake", core::plugin::PluginType::kCollector, {}, std::move(details),
                          response);
}

// Gives each test its own certificates and a TLS server that is handed the CA's certificate for
// judging clients. The members are destroyed in reverse order, so the server goes before the
// certificates and the plugin it was started with.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::certs::Certs::Make();
    // The certificates come first because the server's options name their paths. A fatal failure
    // in SetUp makes gtest skip the test body, so the tests can use certs_ and server_ without
    // checking them.
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_.emplace(std::move(*certs));
    auto server = LoopbackServer::Start(
        plugin_, {.tls = ::zelk::grpc::common::SecurityTLSExtended(
                      certs_->server.cert, certs_->server.key,
                      ::zelk::grpc::common::SecureSide::kServer, {certs_->ca.cert})});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // `cas` may hold several paths joined by ":", as the first test does.
  std::shared_ptr<core::Details> Tls(std::string cert, std::string key, std::string cas) {
    auto d = std::make_shared<core::Details>();
    d->TLSEnabled = true;
    d->CertPath = std::move(cert);
    d->KeyPath = std::move(key);
    d->CACertPaths = std::move(cas);
    return d;
  }

  std::shared_ptr<ScriptedPlugin> plugin_ = std::make_shared<ScriptedPlugin>();
  std::optional<testing::certs::Certs> certs_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(TlsTest, MutualTlsWithTheDetailsMaterial) {
  // The CA paths text may name several places; a folder that holds no certificate is passed over.
  auto conn = NewClientConn(
      nullptr, Base(server_->port(), Tls(certs_->client.cert, certs_->client.key,
                                         certs_->ca.cert + ":" + certs_->other_ca.cert)));
  ASSERT_TRUE(conn) << conn.error().Text();
  Controller controller(*conn, kTimeout);
  auto ping = controller.Ping();
  ASSERT_TRUE(ping) << ping.error().Text();
  // The plugin's own counter shows that the call arrived there, not merely that the client saw a
  // success.
  EXPECT_EQ(plugin_->pings.load(), 1);
}

TEST_F(TlsTest, TheServerRefusesOthers) {
  // Plaintext against a TLS server, and a client certificate of another CA.
  auto plain = NewClientConn(nullptr, Base(server_->port(), std::make_shared<core::Details>()));
  // Making the connection succeeds even though the server will refuse it; the refusal shows only
  // in the first call.
  ASSERT_TRUE(plain);
  EXPECT_FALSE(Controller(*plain, 5s).Ping());
  auto stranger = NewClientConn(
      nullptr, Base(server_->port(),
                    Tls(certs_->other_client.cert, certs_->other_client.key, certs_->ca.cert)));
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(Controller(*stranger, 5s).Ping());
  // Neither ping reached the plugin, so both were stopped before the handler and not on the way
  // back.
  EXPECT_EQ(plugin_->pings.load(), 0);
}

TEST_F(TlsTest, MissingMaterialIsAnInvalidCredential) {
  auto conn = NewClientConn(
      nullptr, Base(server_->port(),
                    Tls(certs_->dir() + "/missing.crt", certs_->client.key, certs_->ca.cert)));
  // Unlike a refusal by the server, a missing certificate file fails while the connection is made,
  // before any call.
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("invalid tls credentials: ")) << conn.error().Text();
}

// The fake plugin program, started as the daemon starts a plugin, with its handshake read.
struct Program {
  // Owns the running program, so a test keeps its Program for as long as it calls the plugin or
  // waits for its exit.
  testing::process::Process process;
  data::PluginBase base;
};

// The handshake is the first line the program prints, and it carries the address to connect to.
// Waiting for it also means that the program has got as far as announcing itself before a test
// connects.
Program StartProgram() {
  auto p = testing::process::Process::Spawn(
      {testing::pluginrpcfake::FakeProgramPath(), "--plugin-api-v2"},
      {.env = {"ZELK_PLUGINRPC_FAKE"}});
  EXPECT_TRUE(p) << p.error().Text();
  auto line = p->ReadLine(std::chrono::seconds(30));
  EXPECT_TRUE(line);
  auto response = std::make_shared<data::Response>();
  EXPECT_TRUE(data::UnmarshalJSON(line.value_or(""), *response));
  // The process is moved into the result. The base takes the handshake just read, so its address
  // is the one the program reported.
  return Program{std::move(*p), data::PluginBase("fake", core::plugin::PluginType::kCollector, {},
                                                 std::make_shared<core::Details>(), response)};
}

TEST(TcpTest, KillOfAPluginThatWasKilledSucceeds) {
  Program program = StartProgram();
  auto conn = NewClientConn(nullptr, program.base);
  ASSERT_TRUE(conn);
  Controller controller(*conn, kTimeout);
  // A ping first, so that the connection has been in use before the program dies.
  ASSERT_TRUE(controller.Ping());
  program.process.Signal(SIGKILL);
  // Waiting for the exit makes sure that Kill meets a dead program and not one still dying. Death
  // by a signal is reported as 128 plus its number: 128 + 9 = 137 for SIGKILL.
  ASSERT_EQ(program.process.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  auto killed = controller.Kill();
  EXPECT_TRUE(killed) << killed.error().Text();
  // Kill closes the connection even though nobody was left to answer the call.
  EXPECT_EQ((*conn)->GetState(), ConnectivityState::kShutdown);
}

TEST(TcpTest, KillEndsARunningPluginProgram) {
  Program program = StartProgram();
  auto conn = NewClientConn(nullptr, program.base);
  ASSERT_TRUE(conn);
  Controller controller(*conn, kTimeout);
  ASSERT_TRUE(controller.Kill());
  // An exit code of 0 tells an orderly end from death by a signal, which would give 128 or more.
  EXPECT_EQ(program.process.Wait(std::chrono::seconds(20)), 0);
  // Closed by Kill: a second close says so.
  EXPECT_TRUE((*conn)->Close().error().Is(ErrConnClosing()));
}

TEST(TcpTest, ConnectingIsLazyAndARefusedCallMeansGone) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto server = LoopbackServer::Start(plugin, {});
  ASSERT_TRUE(server);
  // Read before the shutdown: the server is started only to get a port on which nothing listens
  // afterwards.
  const int port = (*server)->port();
  (*server)->Shutdown();
  auto conn = NewClientConn(nullptr, Base(port, std::make_shared<core::Details>()));
  // Succeeds with nobody listening, since no connecting is done until the first call.
  ASSERT_TRUE(conn);
  auto ping = Controller(*conn, kTimeout).Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(grpchan::CodeOf(ping.error()), grpchan::Code::kUnavailable) << ping.error().Text();
  EXPECT_TRUE(IsGone(ping.error()));
  // A plugin that is already gone counts as killed, so the same refusal that fails Ping lets Kill
  // succeed.
  EXPECT_TRUE(Controller(*conn, kTimeout).Kill());
}

TEST(TcpTest, ClosingEndsCallsInFlight) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  // The handler captures a copy of this signal, and closing the copy wakes the Wait on the
  // original below.
  pkg::sync::Signal entered;
  plugin->on_collect = [entered](const rpc::CollectRequest&,
                                 rpc::Collector_CollectServer& s) -> Result<> {
    entered.Close();
    // Holds the call open until its context ends, so it cannot finish by itself before the
    // connection is closed.
    s.Context().Wait();
    return {};
  };
  auto server = LoopbackServer::Start(plugin, {});
  ASSERT_TRUE(server);
  auto conn = NewClientConn(nullptr, Base((*server)->port(), std::make_shared<core::Details>()));
  ASSERT_TRUE(conn);
  Collector client(*conn, kTimeout, nullptr);
  CollectResult result;
  // Collect blocks, so it runs on its own thread while this one closes the connection.
  std::thread caller([&] { result = client.Collect("t"); });
  // Without this wait Close could come before the call had started, and the test would not cover a
  // call in flight.
  entered.Wait();
  ASSERT_TRUE((*conn)->Close());
  // `result` is written by the other thread and may be read only after the join.
  caller.join();
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(IsGone(*result.error)) << result.error->Text();
  EXPECT_EQ((*conn)->GetState(), ConnectivityState::kShutdown);
}

TEST(TcpTest, TracesNameTheNativeTransport) {
  // Installed before the connection is made, so that its "Establishing new connection" message is
  // captured too.
  auto sink = log::CaptureForTest();
  auto plugin = std::make_shared<ScriptedPlugin>();
  auto server = LoopbackServer::Start(plugin, {});
  ASSERT_TRUE(server);
  auto conn = NewClientConn(nullptr, Base((*server)->port(), std::make_shared<core::Details>()));
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->Transport(), "native");
  ASSERT_TRUE(Controller(*conn, kTimeout).Ping());
  auto will = sink->WithMessage("Will do gRPC call");
  auto done = sink->WithMessage("Done gRPC call");
  // One ping gives exactly one start and one end.
  ASSERT_EQ(will.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(will[0].fields.at("grpc-transport")), "native");
  // The shared identifier is what pairs the end of a call with its start.
  EXPECT_EQ(pkg::value::Sprint(done[0].fields.at("request-id")),
            pkg::value::Sprint(will[0].fields.at("request-id")));
  // The state is read again at the end, when the ping has already brought the connection up.
  EXPECT_EQ(pkg::value::Sprint(done[0].fields.at("conn-state")), "READY");
  ASSERT_EQ(sink->WithMessage("Establishing new connection for gRPC communication").size(), 1u);
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
