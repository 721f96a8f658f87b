/*
 * Exercises the plugin server from outside, over loopback TCP, over the in-process channel and
 * with mutual TLS, and judges it by RPC results, captured log entries and elapsed time. Serve
 * builds a server, registers the fake collector and runs startGRPC on a thread; Dial then gives a
 * controller client for the port, whose Ping and Kill drive the server. Registration has to come
 * before serving, because a started gRPC server refuses new services. A Serving joins its thread
 * when destroyed, so a test has to bring serving to an end, by Kill or by missed pings, or it
 * hangs there.
 */
#include "zelk-plugin-lib/v2/internal/service/server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpchan/grpcadapter/client.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/rpcutil/rpcutil.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

using namespace std::chrono_literals;
namespace log = pkg::log;
namespace rpc = pluginrpc;
using testing::certs::Certs;
using testing::pluginrpc::FakePlugin;
using testing::support::Eventually;

// A plugin server serving on a thread of its own until startGRPC returns.
struct Serving {
  std::shared_ptr<Server> server;
  // Stays null, with port 0, when the options ask for the in-process channel; startGRPC then gets
  // a null listener.
  std::unique_ptr<Listener> listener;
  int port = 0;
  // Closed once startGRPC has returned. Tests wait on it with a limit, which joining the thread
  // could not give them.
  pkg::sync::Signal done;
  // Declared last and so destroyed first: its body uses the server, the listener and the signal
  // above.
  std::jthread thread;

  ~Serving() {
    if (thread.joinable()) thread.join();
  }
};

// Starts serving with `options`, the fake plugin's collector service registered first.
std::unique_ptr<Serving> Serve(
    const runner::Options& options, std::chrono::nanoseconds timeout, uint64_t max_missed,
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>()) {
  auto s = std::make_unique<Serving>();
  auto server = NewGRPCServer(pkg::sync::Context(), options);
  EXPECT_TRUE(server) << server.error().Text();
  if (!server) return nullptr;
  s->server = *server;
  if (!options.AsThread) {
    // Port 0 lets the system pick a free port, which is read back below. The listener exists
    // before the serving thread runs, so the port is known as soon as this helper returns.
    auto l = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().Text();
    s->listener = std::move(*l);
    s->port = s->listener->Addr().Port;
  }
  EXPECT_TRUE(rpc::RegisterHandlerCollector(*s->server, plugin));
  // The raw pointer stays valid after the return: the object lives on the heap, so only its owner
  // moves, and its destructor joins this thread before the members go.
  s->thread = std::jthread([s = s.get(), timeout, max_missed] {
    startGRPC(pkg::sync::Context(), s->server, s->listener.get(), timeout, max_missed);
    s->done.Close();
  });
  return s;
}

// Without creds the client speaks plain text, which suits a server made without TLS.
std::unique_ptr<rpc::ControllerClient> Dial(
    int port, std::shared_ptr<::grpc::ChannelCredentials> creds = {}) {
  auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", port, creds);
  EXPECT_TRUE(conn);
  return rpc::NewControllerChannelClient(
      grpchan::grpcadapter::NewClientConn(*conn, creds != nullptr));
}

// The deadline turns a server that never answers into a failed result after 5 s instead of a
// hanging test.
Result<rpc::PingResponse> Ping(rpc::ControllerClient& c) {
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 5s);
  auto r = c.Ping(ctx, {}, {});
  cancel();
  return r;
}

// Success means that the answer arrived, not that the server has stopped; for that, callers wait
// on the done signal.
Result<rpc::KillResponse> Kill(rpc::ControllerClient& c) {
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 5s);
  auto r = c.Kill(ctx, {}, {});
  cancel();
  return r;
}

// Kill reaches startGRPC as the KillRequest() error, which it recognises by identity and does not
// log as a major error. With no call left running, the graceful stop then ends well before its 10
// s limit.
TEST(PluginServerTest, PingThenKillEndsServingQuietly) {
  auto sink = log::CaptureForTest();
  auto s = Serve(runner::Options{}, 6s, 3);
  ASSERT_TRUE(s);
  auto client = Dial(s->port);
  ASSERT_TRUE(Ping(*client)) << Ping(*client).error().Text();
  ASSERT_TRUE(Kill(*client));
  ASSERT_TRUE(s->done.WaitFor(5s));
  EXPECT_FALSE(sink->Contains("Major error occurred - plugin will be shut down"));
  EXPECT_TRUE(sink->Contains("GRPC server stopped gracefully"));
  EXPECT_FALSE(Ping(*client));  // nothing listens any more
}

TEST(PluginServerTest, MissedPingsEndServingWithAMajorError) {
  auto sink = log::CaptureForTest();
  // Nobody dials, so no ping arrives. Both numbers return in the expected error text: 2 misses,
  // 100ms.
  auto s = Serve(runner::Options{}, 100ms, 2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->done.WaitFor(10s));
  auto major = sink->WithMessage("Major error occurred - plugin will be shut down");
  // startGRPC logs this message either when registration fails, where it returns early, or after
  // the first error, so one run gives at most one entry.
  ASSERT_EQ(major.size(), 1u);
  EXPECT_EQ(major[0].level, log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(major[0].fields.at("error")),
            "ping message missed 2 times (timeout: 100ms)");
}

TEST(PluginServerTest, ASecondKillDoesNotHoldTheStop) {
  auto sink = log::CaptureForTest();
  auto s = Serve(runner::Options{}, 6s, 3);
  ASSERT_TRUE(s);
  auto client = Dial(s->port);
  ASSERT_TRUE(Ping(*client));
  const auto start = std::chrono::steady_clock::now();
  // One Kill is answered; the other may find the server already going away, but must return.
  std::atomic<int> answered{0};
  std::jthread a([&] { answered += Kill(*client) ? 1 : 0; });
  std::jthread b([&] { answered += Kill(*client) ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_GE(answered.load(), 1);
  // startGRPC takes a single error and then cancels the context given to the control service. A
  // second Kill still waiting to deliver its own error would count as a running call and hold
  // GracefulStop for the full 10 s, so both this wait and the 5 s bound below would fail.
  ASSERT_TRUE(s->done.WaitFor(9s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(sink->Contains(
      "GRPC server couldn't have been stopped gracefully. Some metrics might have been lost"));
}

TEST(PluginServerTest, AStopThatRunsOutOfTimeCancelsAndLeavesTheStuckCall) {
  auto sink = log::CaptureForTest();
  auto plugin = std::make_shared<FakePlugin>();
  pkg::sync::Signal release;
  plugin->on_collect = [release](const rpc::CollectRequest&, rpc::Collector_CollectServer&) {
    release.Wait();  // plugin code that ignores its context
    return Result<>();
  };
  // Built by hand instead of through Serve, because startGRPC stops with the default 10 s and this
  // test needs its own short timeout.
  auto server = NewGRPCServer(pkg::sync::Context(), runner::Options{});
  ASSERT_TRUE(server);
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  ASSERT_TRUE(rpc::RegisterHandlerCollector(**server, plugin));
  // Stop closes the listener, so Accept fails, but Serve reports success because stopping_ is
  // already set.
  std::jthread serve([&] { EXPECT_TRUE((*server)->Serve(l->get())); });
  auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", (*l)->Addr().Port, nullptr);
  ASSERT_TRUE(conn);
  auto collector = rpc::NewCollectorChannelClient(grpchan::grpcadapter::NewClientConn(*conn));
  // The 30 s deadline outlasts the waits below, so the client's own timeout is not what ends the
  // stream.
  auto [call, cancel_call] = pkg::sync::WithTimeout(pkg::sync::Context(), 30s);
  auto stream = collector->Collect(call, {}, {});
  ASSERT_TRUE(stream);
  // Without a call in its handler the running count could be zero, and the graceful stop would
  // succeed at once.
  ASSERT_TRUE(Eventually([&] { return plugin->collects.load() == 1; }, 10s));

  const auto start = std::chrono::steady_clock::now();
  // The stuck handler keeps the count at 1, so the 300 ms run out and Stop takes over. It leaves
  // the framework's shutdown to a detached thread, which is why this returns within the bound
  // although the handler is still blocked.
  shutdownPlugin(pkg::sync::Context(), *server, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(sink->Contains(
      "GRPC server couldn't have been stopped gracefully. Some metrics might have been lost"));
  serve.join();
  auto got = (*stream)->Recv();
  EXPECT_FALSE(got);  // cancelled by the forced stop
  // Released only after the read: a handler that had ended by itself would make the failed read no
  // proof of a forced cancel.
  release.Close();
  cancel_call();
}

TEST(PluginServerTest, InProcessServingOverTheChannel) {
  auto sink = log::CaptureForTest();
  runner::Options options;
  options.AsThread = true;
  options.EnableTLS = true;  // not looked at in-process
  auto plugin = std::make_shared<FakePlugin>();
  auto server = NewGRPCServer(pkg::sync::Context(), options);
  ASSERT_TRUE(server) << server.error().Text();
  auto* wrapper = dynamic_cast<Channel*>(server->get());
  ASSERT_NE(wrapper, nullptr);
  // This handle keeps the channel alive after the stop, which resets only the wrapper's reference.
  std::shared_ptr<grpchan::inprocgrpc::Channel> handle = wrapper->Inner();
  ASSERT_TRUE(handle);
  // The daemon may call as soon as it holds the handle; its calls wait for both services.
  auto controller = rpc::NewControllerChannelClient(handle);
  // The channel expects two services: the collector registered next and the control service that
  // startGRPC adds. This ping can therefore finish only once the serving thread below has started.
  std::jthread early([&] { EXPECT_TRUE(Ping(*controller)); });
  ASSERT_TRUE(rpc::RegisterHandlerCollector(**server, plugin));
  pkg::sync::Signal done;
  std::jthread serving([&] {
    // The in-process Serve ignores the null listener and returns success at once. No error is
    // queued by that, so startGRPC keeps waiting until the Kill.
    startGRPC(pkg::sync::Context(), *server, nullptr, 0ns, 0);
    done.Close();
  });
  early.join();
  auto collector = rpc::NewCollectorChannelClient(handle);
  auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 5s);
  rpc::InfoRequest req;
  req.set_task_id("t1");
  auto info = collector->Info(ctx, req, {});
  ASSERT_TRUE(info) << info.error().Text();
  cancel();
  ASSERT_TRUE(Kill(*controller));
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(sink->Contains("GRPC server stopped gracefully"));
  EXPECT_FALSE(sink->Contains("Major error occurred - plugin will be shut down"));
  EXPECT_EQ(wrapper->Inner(), nullptr);
}

// One set of certificates is made for the whole suite and shared through a static pointer.
class PluginTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = Certs::Make();
    ASSERT_TRUE(made) << made.error().Text();
    certs_ = new Certs(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  const Certs& certs() { return *certs_; }

  runner::Options TLS(std::string ca_paths) {
    runner::Options o;
    o.EnableTLS = true;
    o.TLSServerCertPath = certs().server.cert;
    o.TLSServerKeyPath = certs().server.key;
    o.TLSClientCAPath = std::move(ca_paths);
    return o;
  }
  // A null pair gives a client with no certificate of its own. It still trusts the server's CA, so
  // a refusal comes from the server's check of the client.
  std::shared_ptr<::grpc::ChannelCredentials> Client(const testing::certs::Pair* pair) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = pkg::fileutils::ReadFile(certs().ca.cert).value();
    if (pair != nullptr) {
      o.pem_cert_chain = pkg::fileutils::ReadFile(pair->cert).value();
      o.pem_private_key = pkg::fileutils::ReadFile(pair->key).value();
    }
    return ::grpc::SslCredentials(o);
  }
  bool Pings(int port, const testing::certs::Pair* pair) {
    auto c = Dial(port, Client(pair));
    return Ping(*c).has_value();
  }
  static Certs* certs_;
};
Certs* PluginTLSTest::certs_ = nullptr;

TEST_F(PluginTLSTest, OnlyClientsOfTheTrustedCAConnect) {
  auto s = Serve(TLS(certs().ca.cert), 0ns, 0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Pings(s->port, &certs().client));
  EXPECT_FALSE(Pings(s->port, nullptr));
  EXPECT_FALSE(Pings(s->port, &certs().other_client));
  auto plain = Dial(s->port);
  EXPECT_FALSE(Ping(*plain));

  // TLS 1.2 passes the handshake, TLS 1.1 does not (even when the client would allow it). The
  // RPC framework then drops the connection, which s_client reports as its failure: only the
  // negotiated session counts.
  const std::string target = "127.0.0.1:" + std::to_string(s->port);
  // Searches the merged output for the session line and ignores the exit status. Security level 0
  // lets the client offer TLS 1.1 at all, so that the refusal is the server's.
  auto handshake = [&](const char* version, const char* session) {
    auto r = testing::process::Run(
        {"openssl", "s_client", "-connect", target, version, "-cipher", "DEFAULT@SECLEVEL=0",
         "-cert", certs().client.cert, "-key", certs().client.key, "-CAfile", certs().ca.cert},
        {.stderr_mode = testing::process::StderrMode::kMerge}, 30s);
    if (!r) return false;
    const bool ok = r->out.find(session) != std::string::npos;
    if (!ok) std::cerr << "openssl s_client " << version << ":\n" << r->out;
    return ok;
  };
  EXPECT_TRUE(handshake("-tls1_2", "New, TLSv1.2, Cipher is ECDHE-"));
  // True here means that no session was negotiated: the text searched for is the one s_client
  // prints after a failed handshake.
  EXPECT_TRUE(handshake("-tls1_1", "New, (NONE), Cipher is (NONE)"));

  auto c = Dial(s->port, Client(&certs().client));
  ASSERT_TRUE(Kill(*c));
  ASSERT_TRUE(s->done.WaitFor(5s));
}

TEST_F(PluginTLSTest, ACAFolderTrustsEveryCertificateBelowIt) {
  auto sink = log::CaptureForTest();
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(certs().dir()) / "client-cas";
  fs::create_directories(dir / "more");
  fs::copy_file(certs().ca.cert, dir / "ca.crt", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "readme.txt") << "notes\n";
  fs::copy_file(certs().other_ca.cert, dir / "more" / "other.crt",
                fs::copy_options::overwrite_existing);
  auto s = Serve(TLS(dir.string()), 0ns, 0);
  ASSERT_TRUE(s);
  // Only readme.txt is reported, and it does not make loading fail. The certificate in the
  // subfolder is loaded too, as the other client's ping shows.
  EXPECT_EQ(sink->WithMessage("given file is not a certificate").size(), 1u);
  EXPECT_TRUE(Pings(s->port, &certs().client));
  EXPECT_TRUE(Pings(s->port, &certs().other_client));
  auto c = Dial(s->port, Client(&certs().client));
  ASSERT_TRUE(Kill(*c));
  ASSERT_TRUE(s->done.WaitFor(5s));
}

TEST_F(PluginTLSTest, WithoutACANoClientIsTrusted) {
  // No client can reach the plugin, so serving ends when the pings stay away.
  auto s = Serve(TLS(""), 3s, 1);
  ASSERT_TRUE(s);
  EXPECT_FALSE(Pings(s->port, &certs().client));
  EXPECT_FALSE(Pings(s->port, &certs().other_client));
  ASSERT_TRUE(s->done.WaitFor(10s));
}

TEST_F(PluginTLSTest, BadSettingsFailServerCreation) {
  // The key pair is loaded before the CAs, so it has to be valid for this error to appear. A
  // trailing colon after a good path is enough to cause it.
  EXPECT_EQ(NewGRPCServer(pkg::sync::Context(), TLS(certs().ca.cert + ":")).error().Text(),
            "can't read client CA Cert(s)");
  EXPECT_EQ(NewGRPCServer(pkg::sync::Context(), TLS("/no/such/ca")).error().Text(),
            "can't read client CA Cert(s)");
  runner::Options swapped = TLS(certs().ca.cert);
  // Certificate and key are each readable, but they belong to different pairs.
  swapped.TLSServerKeyPath = certs().client.key;
  EXPECT_EQ(NewGRPCServer(pkg::sync::Context(), swapped).error().Text(),
            "invalid TLS certificate: private key does not match public key");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
