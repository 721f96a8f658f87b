/*
 * Runs calls through the in-process channel from a plugin client to a fake plugin and checks what
 * each side sees. Most tests build a fixture, register the controller and collector handlers,
 * install a lambda on the plugin to play the handler, and then call through a typed client or the
 * channel itself. What a handler saw is stored in locals of the test and read once the call has
 * returned. The deadline test shares a heap object instead, because its handlers can outlive the
 * call. Failures are compared by exact code and message text.
 */
#include "grpchan/inprocgrpc/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpchan/status.h"
#include "grpchan/transport_stream.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "testing/support/eventually.h"

namespace zelk::grpchan::inprocgrpc {
namespace {

namespace sync = pkg::sync;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::pluginrpc::FakePlugin;
using namespace std::chrono_literals;

// Put only into a caller's context, so that a handler can look for it and find nothing.
const sync::ContextKey<std::string> kCallerKey{"caller-only"};

using Fixture = testing::pluginrpc::PluginChannel;

// The ASSERT leaves this helper before `r.error()` is touched on a success, but it does not leave
// the test that called it: later lines of that test still run.
void ExpectStatus(const Result<>& r, Code code, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << "expected " << CodeName(code) << " " << message;
  EXPECT_EQ(CodeOf(r.error()), code) << r.error().Text();
  EXPECT_EQ(MessageOf(r.error()), message);
}

template <typename T>
void ExpectStatus(const Result<T>& r, Code code, const std::string& message) {
  // Drops the value and keeps only the outcome, so both overloads share one set of checks. A
  // success turns into an empty success, which the first overload reports as a failure.
  ExpectStatus(r ? Result<>() : Result<>(Fail(r.error())), code, message);
}

TEST(ChannelTest, CallAfterHandOverWaitsForTheAnnouncedServices) {
  auto plugin = std::make_shared<FakePlugin>();
  sync::Channel<std::string> handshakes(1);
  sync::Channel<std::shared_ptr<Channel>> channels(1);
  sync::Signal release;
  std::jthread plugin_side([&] {
    // The last argument blocks on `release`, which holds the plugin side between handing over its
    // channel and registering its services for as long as the test needs.
    testing::pluginrpc::StartInProcess(plugin, false, R"({"Meta":{"RPCVersion":"2.0.0"}})",
                                       handshakes, channels, [&] { release.Wait(); });
  });
  EXPECT_EQ(handshakes.Recv(), R"({"Meta":{"RPCVersion":"2.0.0"}})");
  EXPECT_EQ(handshakes.Recv(), std::nullopt);  // closed after the line
  auto ch = *channels.Recv();
  auto controller = rpc::NewControllerChannelClient(ch);

  // Nothing is registered yet: a call with a short deadline waits until its end.
  auto [short_ctx, cancel_short] = sync::WithTimeout(sync::Context::Background(), 20ms);
  ExpectStatus(controller->Ping(short_ctx, {}, {}), Code::kDeadlineExceeded,
               "context deadline exceeded");
  cancel_short();

  // `started` shows that the thread runs, not that Ping is already waiting. Either order must
  // succeed: a call that comes after the registration simply finds its service.
  std::atomic<bool> started = false;
  std::optional<Result<rpc::PingResponse>> result;
  std::jthread caller([&] {
    started = true;
    result = controller->Ping(sync::Context::Background(), {}, {});
  });
  ASSERT_TRUE(testing::support::Eventually([&] { return started.load(); }));
  release.Close();
  // The caller thread writes `result` without a lock, so it may be read only after the join.
  caller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().Text();
  // One ping, not two: the call that ran out of time above never reached the plugin.
  EXPECT_EQ(plugin->pings.load(), 1);
}

// A missing service is reported at once when no registrations are outstanding. The message names
// the service if that is unknown, and the method if the service is registered but lacks it.
TEST(ChannelTest, UnknownServicesAndMethodsAreUnimplemented) {
  Fixture none;
  // Nothing announced, nothing registered: fails at once.
  ExpectStatus(none.controller->Ping(sync::Context::Background(), {}, {}), Code::kUnimplemented,
               "service pluginrpc.Controller not implemented");

  Fixture f;
  f.RegisterControllerAndCollector();
  const sync::Context bg;
  rpc::PingResponse pong;
  const rpc::PingRequest ping;
  // The leading "/" is optional.
  EXPECT_TRUE(f.ch->Invoke(bg, "pluginrpc.Controller/Ping", &ping, &pong, {}));
  // Proves that the path without a slash reached the handler, not just that the call returned
  // success.
  EXPECT_EQ(f.plugin->pings.load(), 1);

  rpc::CollectResponse out;
  rpc::CollectRequest in;
  // Collector is registered here, so the lookup gets past the service and the error names the
  // method.
  ExpectStatus(f.ch->Invoke(bg, "/pluginrpc.Collector/Collect", &in, &out, {}),
               Code::kUnimplemented, "method pluginrpc.Collector/Collect not implemented");
  // The fixture registered only the controller and the collector, so Publisher already fails at
  // the service.
  ExpectStatus(f.publisher->Info(bg, {}, {}), Code::kUnimplemented,
               "service pluginrpc.Publisher not implemented");
  // The stream description is a real one, yet the path names a method that does not exist: the
  // path decides the lookup.
  ExpectStatus(
      f.ch->NewStream(bg, rpc::Collector_ServiceDesc().streams[0], "/pluginrpc.Collector/Load", {}),
      Code::kUnimplemented, "method pluginrpc.Collector/Load not implemented");
  // The method exists and a response is supplied, so the null request alone causes the Internal
  // error.
  ExpectStatus(f.ch->Invoke(bg, "/pluginrpc.Controller/Ping", nullptr, &pong, {}), Code::kInternal,
               "request message is nil");
}

TEST(ChannelTest, HandlerOutcomesReachTheCaller) {
  Fixture f;
  f.RegisterControllerAndCollector();
  const sync::Context bg;

  f.plugin->on_ping = [](const sync::Context&, const rpc::PingRequest&) {
    // A reply that holds neither an error nor a message. The client must get an error here, not a
    // null response to dereference.
    return rpc::Reply<rpc::PingResponse>(nullptr);
  };
  ExpectStatus(f.controller->Ping(bg, {}, {}), Code::kInternal,
               "handler returned neither error nor response message");

  // A handler's own error arrives unchanged, status or not.
  f.plugin->on_ping = [](const sync::Context&, const rpc::PingRequest&) {
    return rpc::Reply<rpc::PingResponse>(Fail(StatusError(Code::kNotFound, "no such task")));
  };
  ExpectStatus(f.controller->Ping(bg, {}, {}), Code::kNotFound, "no such task");
  f.plugin->on_ping = [](const sync::Context&, const rpc::PingRequest&) {
    return rpc::Reply<rpc::PingResponse>(Fail("plain failure"));
  };
  auto plain = f.controller->Ping(bg, {}, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "plain failure");
  // The text alone would not show whether the error had been wrapped in a status on its way, so
  // its kind is checked too.
  EXPECT_FALSE(IsStatus(plain.error()));

  // An exception becomes Internal with its text, and the channel goes on serving.
  f.plugin->on_ping = [](const sync::Context&,
                         const rpc::PingRequest&) -> rpc::Reply<rpc::PingResponse> {
    throw std::runtime_error("plugin bug");
  };
  ExpectStatus(f.controller->Ping(bg, {}, {}), Code::kInternal, "plugin bug");
  // Without a lambda the fake answers Ping itself, so this call shows that the exception above
  // left the channel usable.
  f.plugin->on_ping = nullptr;
  EXPECT_TRUE(f.controller->Ping(bg, {}, {}));
}

// Both rounds expect the same headers and trailers, since a handler that fails must not lose the
// metadata it has already set.
TEST(ChannelTest, HeadersAndTrailersReachTheCallOptionsAlsoOnError) {
  for (bool fail : {false, true}) {
    Fixture f;
    f.RegisterControllerAndCollector();
    f.plugin->on_ping = [fail](const sync::Context& ctx, const rpc::PingRequest&) {
      EXPECT_EQ(Method(ctx), "/pluginrpc.Controller/Ping");
      // SetHeader only stores h1. SendHeader then sends it together with h2, which closes the
      // headers, so h3 is refused and must not show up at the caller.
      EXPECT_TRUE(SetHeader(ctx, Metadata{{"h1", "a"}}));
      EXPECT_TRUE(SendHeader(ctx, Metadata{{"h2", "b"}}));
      auto again = SetHeader(ctx, Metadata{{"h3", "c"}});
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Text(), "headers already sent");
      }
      // Keys are folded to lower case: T1 and t1 become the single key t1 with the values x and y,
      // in that order.
      EXPECT_TRUE(SetTrailer(ctx, Metadata{{"T1", "x"}, {"t1", "y"}}));
      if (fail) return rpc::Reply<rpc::PingResponse>(Fail(StatusError(Code::kAborted, "no")));
      return rpc::Reply<rpc::PingResponse>(std::make_unique<rpc::PingResponse>());
    };
    Metadata headers, trailers, second_headers;
    // The header option is given twice with different targets, and both must be filled.
    auto r = f.controller->Ping(
        sync::Context::Background(), {},
        {HeaderOption(&headers), TrailerOption(&trailers), HeaderOption(&second_headers)});
    EXPECT_EQ(r.has_value(), !fail);
    EXPECT_EQ(headers, (Metadata{{"h1", "a"}, {"h2", "b"}})) << fail;
    EXPECT_EQ(second_headers, headers);
    EXPECT_EQ(trailers.Get("t1"), (std::vector<std::string>{"x", "y"})) << fail;
  }
}

// The caller's context is built in three layers: a plain value, outgoing metadata and a timeout.
// The metadata and the deadline cross to the handler; the plain value does not.
TEST(ChannelTest, HandlerContextHasMetadataPeerAndDeadlineButNoCallerValues) {
  Fixture f;
  f.RegisterControllerAndCollector();
  struct Seen {
    std::optional<Metadata> incoming;
    std::optional<Peer> peer;
    std::optional<sync::Context::TimePoint> deadline;
    // Starts as true so that the check at the end fails if the handler never ran.
    bool caller_value = true;
  } seen;
  f.plugin->on_ping = [&seen](const sync::Context& ctx, const rpc::PingRequest&) {
    // The metadata and the peer are copied out, so the checks after the call do not depend on how
    // long the handler's context lives.
    if (const Metadata* md = FromIncomingContext(ctx)) seen.incoming = *md;
    if (const Peer* p = PeerFromContext(ctx)) seen.peer = *p;
    seen.deadline = ctx.Deadline();
    seen.caller_value = ctx.Value(kCallerKey) != nullptr;
    return rpc::Reply<rpc::PingResponse>(std::make_unique<rpc::PingResponse>());
  };
  sync::Context ctx = sync::WithValue(sync::Context::Background(), kCallerKey, std::string("x"));
  ctx = NewOutgoingContext(ctx, Metadata{{"task-id", "t1"}});
  auto [timed, cancel] = sync::WithTimeout(ctx, 1h);
  Peer caller_peer;
  ASSERT_TRUE(f.controller->Ping(timed, {}, {PeerOption(&caller_peer)}));
  cancel();
  // What the caller attached as outgoing metadata is incoming metadata for the handler.
  EXPECT_EQ(seen.incoming, (Metadata{{"task-id", "t1"}}));
  const Peer inproc{.addr = Addr{.network = "inproc", .address = "0"}, .auth_type = "inproc"};
  EXPECT_EQ(seen.peer, inproc);
  EXPECT_EQ(caller_peer, inproc);
  // The time points are equal, not merely close: the handler gets the caller's deadline itself,
  // not a new timeout counted from its own start.
  EXPECT_EQ(seen.deadline, timed.Deadline());
  EXPECT_FALSE(seen.caller_value);
}

TEST(ChannelTest, EachSideWorksOnItsOwnCopy) {
  Fixture f;
  f.RegisterControllerAndCollector();
  rpc::InfoRequest req;
  req.set_task_id("task-1");
  const rpc::InfoRequest* seen = nullptr;
  f.plugin->on_info = [&seen](const sync::Context&, const rpc::InfoRequest& in) {
    // Only the address is kept, for comparison after the call. The request may be gone by then, so
    // `seen` must not be dereferenced.
    seen = &in;
    // The handler's request is its own: changing it leaves the caller's alone.
    const_cast<rpc::InfoRequest&>(in).set_task_id("changed by the handler");
    auto out = std::make_unique<rpc::InfoResponse>();
    out->set_info("info");
    return rpc::Reply<rpc::InfoResponse>(std::move(out));
  };
  auto r = f.collector->Info(sync::Context::Background(), req, {});
  ASSERT_TRUE(r) << r.error().Text();
  // Different addresses show that the handler was given another object; the next line shows that
  // writing to it did not reach the caller's.
  EXPECT_NE(seen, &req);
  EXPECT_EQ(req.task_id(), "task-1");
  EXPECT_EQ(r->info(), "info");
}

TEST(ChannelTest, TheCallEndsWithItsContext) {
  Fixture f;
  f.RegisterControllerAndCollector();
  // `entered` rises before the wait and `ended` after it, so equal counts mean that no handler is
  // still held in its wait.
  struct Handlers {
    std::atomic<int> entered = 0;
    std::atomic<int> ended = 0;
  };
  // By value: handlers may still run when the test has returned.
  auto handlers = std::make_shared<Handlers>();
  f.plugin->on_ping = [handlers](const sync::Context& ctx, const rpc::PingRequest&) {
    ++handlers->entered;
    ctx.Wait();  // the handler's context ends with the caller's
    ++handlers->ended;
    return rpc::Reply<rpc::PingResponse>(std::make_unique<rpc::PingResponse>());
  };
  // A deadline that passes before a handler thread has taken the request ends the call before the
  // plugin's code runs, which a loaded machine can make happen: the deadline grows until a
  // handler is reached.
  for (auto timeout = 10ms; handlers->entered == 0 && timeout <= 10s; timeout *= 2) {
    // The timeouts run 10ms, 20ms, 40ms and so on. The last possible one is 5120ms, because the
    // next, 10240ms, is over the 10s bound.
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), timeout);
    // The same error is expected in every round, whether or not a handler was reached.
    ExpectStatus(f.controller->Ping(ctx, {}, {}), Code::kDeadlineExceeded,
                 "context deadline exceeded");
    cancel();
  }
  ASSERT_GT(handlers->entered, 0);
  // The call returns to its caller without waiting for the handler, so the handler's end has to be
  // polled for.
  EXPECT_TRUE(testing::support::Eventually([&] { return handlers->ended == handlers->entered; }));

  // Baseline for the second half: the canceller waits until the count rises above it, so the
  // cancellation meets a handler that is already running.
  const int before = handlers->entered;
  auto [cancelable, cancel2] = sync::WithCancel(sync::Context::Background());
  std::jthread canceller([&] {
    // Cancelled on every way out: the call below waits for it.
    EXPECT_TRUE(testing::support::Eventually([&] { return handlers->entered > before; }));
    cancel2();
  });
  // This context has no deadline, so only `cancel2` can end the call.
  ExpectStatus(f.controller->Ping(cancelable, {}, {}), Code::kCanceled, "context canceled");
  EXPECT_TRUE(testing::support::Eventually([&] { return handlers->ended == handlers->entered; }));
}

// The expected count goes from 1 to 0 with the first registration and stays at 0 after the extra
// one. It is then raised to 1 again and brought back to 0 by Publisher.
TEST(ChannelTest, RegistrationErrorsAndTheExpectationCount) {
  auto ch = std::make_shared<Channel>();
  auto plugin = std::make_shared<FakePlugin>();
  ch->SetHandlersExpectations(1);
  ASSERT_TRUE(rpc::RegisterHandlerController(*ch, plugin));
  auto twice = rpc::RegisterHandlerController(*ch, plugin);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "service pluginrpc.Controller: handler already registered");

  // An implementation of another service does not satisfy the description.
  struct OnlyController : rpc::ControllerServer {
    // Neither body runs, as the registration below fails. They exist because the interface
    // requires them.
    rpc::Reply<rpc::KillResponse> Kill(const sync::Context&, const rpc::KillRequest&) override {
      return nullptr;
    }
    rpc::Reply<rpc::PingResponse> Ping(const sync::Context&, const rpc::PingRequest&) override {
      return nullptr;
    }
  };
  auto wrong =
      ch->RegisterService(rpc::Collector_ServiceDesc(), std::make_shared<OnlyController>());
  ASSERT_FALSE(wrong);
  // Only the two ends of the message are compared, since the language does not fix how the name of
  // a local type is spelled in between.
  EXPECT_TRUE(wrong.error().Text().starts_with("service pluginrpc.Collector: handler of type "))
      << wrong.error().Text();
  EXPECT_TRUE(
      wrong.error().Text().ends_with("OnlyController does not satisfy "
                                     "pluginrpc.CollectorServer"))
      << wrong.error().Text();

  // Registrations beyond the count leave it at zero: calls do not wait.
  ASSERT_TRUE(rpc::RegisterHandlerCollector(*ch, plugin));
  auto controller = rpc::NewControllerChannelClient(ch);
  // The timeout bounds the test: if the channel still expected registrations, the Ping would fail
  // after 10s instead of hanging.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 10s);
  EXPECT_TRUE(controller->Ping(ctx, {}, {}));
  // A new announcement makes lookups wait again, until its registration.
  ch->SetHandlersExpectations(1);
  auto [short_ctx, cancel_short] = sync::WithTimeout(sync::Context::Background(), 10ms);
  // Controller has long been registered, yet the call waits: lookups depend on the outstanding
  // count, not on whether their own service is present.
  ExpectStatus(controller->Ping(short_ctx, {}, {}), Code::kDeadlineExceeded,
               "context deadline exceeded");
  ASSERT_TRUE(rpc::RegisterHandlerPublisher(*ch, plugin));
  // Registering Publisher, a service this call does not use, is enough to end the wait.
  EXPECT_TRUE(controller->Ping(ctx, {}, {}));
  cancel();
  cancel_short();
}

// Hands out a fixed token or a fixed error, and records the first URI of each request.
class StaticCreds final : public PerRPCCredentials {
 public:
  explicit StaticCreds(bool fail) : fail_(fail) {}
  Result<std::map<std::string, std::string>> GetRequestMetadata(
      const sync::Context&, const std::vector<std::string>& uri) override {
    // Recorded before the failure check, so a refused request leaves its URI too. `at` throws if
    // the list is empty.
    uris.push_back(uri.at(0));
    if (fail_) return Fail("no token today");
    return std::map<std::string, std::string>{{"Authorization", "Bearer t"}};
  }
  // Returning true makes the test cover credentials that demand a secure transport: the in-process
  // channel must accept them as well.
  bool RequireTransportSecurity() const override { return true; }
  std::vector<std::string> uris;

 private:
  bool fail_;
};

TEST(ChannelTest, PerCallCredentialsJoinTheOutgoingMetadata) {
  Fixture f;
  f.RegisterControllerAndCollector();
  Metadata seen;
  f.plugin->on_ping = [&seen](const sync::Context& ctx, const rpc::PingRequest&) {
    // Dereferenced without a null check, because the calls of this test carry at least the key
    // "a".
    seen = *FromIncomingContext(ctx);
    return rpc::Reply<rpc::PingResponse>(std::make_unique<rpc::PingResponse>());
  };
  auto creds = std::make_shared<StaticCreds>(false);
  const sync::Context ctx = NewOutgoingContext(sync::Context::Background(), {{"a", "1"}});
  ASSERT_TRUE(f.controller->Ping(ctx, {}, {PerRPCCredsOption(creds)}));
  // The caller's own metadata stays, and the credential's key "Authorization" arrives in lower
  // case.
  EXPECT_EQ(seen, (Metadata{{"a", "1"}, {"authorization", "Bearer t"}}));
  // The URI is the channel's fixed network and address, "inproc:0", followed by the full method
  // path.
  EXPECT_EQ(creds->uris, std::vector<std::string>{"inproc:0/pluginrpc.Controller/Ping"});

  auto failing = std::make_shared<StaticCreds>(true);
  auto r = f.controller->Ping(ctx, {}, {PerRPCCredsOption(failing)});
  ASSERT_FALSE(r);
  // The credentials' error reaches the caller with its text unchanged.
  EXPECT_EQ(r.error().Text(), "no token today");
}

TEST(ChannelTest, UnaryInterceptorWrapsEveryHandler) {
  Fixture f;
  std::vector<std::string> methods;
  // Installed before the handlers are registered; this test does not cover the opposite order.
  f.ch->WithServerUnaryInterceptor([&methods](const sync::Context& ctx, const Message& req,
                                              const UnaryServerInfo& info,
                                              const UnaryHandlerFunc& handler) {
    // Noted before the decision, so a call that is refused appears in the list as well.
    methods.emplace_back(info.full_method);
    if (info.full_method == "/pluginrpc.Controller/Kill") {
      // Returning without calling `handler` ends the call here, and the plugin never sees the
      // Kill.
      return Result<std::unique_ptr<Message>>(Fail(StatusError(Code::kPermissionDenied, "no")));
    }
    return handler(ctx, req);
  });
  f.RegisterControllerAndCollector();
  EXPECT_TRUE(f.controller->Ping(sync::Context::Background(), {}, {}));
  ExpectStatus(f.controller->Kill(sync::Context::Background(), {}, {}), Code::kPermissionDenied,
               "no");
  EXPECT_EQ(methods,
            (std::vector<std::string>{"/pluginrpc.Controller/Ping", "/pluginrpc.Controller/Kill"}));
  EXPECT_EQ(f.plugin->pings.load(), 1);
}

TEST(ChannelTest, ConcurrentCallersShareOneChannel) {
  Fixture f;
  f.RegisterControllerAndCollector();
  // Runs for several callers at the same time, so it builds its reply from its own request alone
  // and touches no shared state.
  f.plugin->on_info = [](const sync::Context&, const rpc::InfoRequest& in) {
    auto out = std::make_unique<rpc::InfoResponse>();
    out->set_info("info of " + in.task_id());
    return rpc::Reply<rpc::InfoResponse>(std::move(out));
  };
  std::atomic<int> good = 0;
  {
    // The inner scope matters: destroying the vector joins the threads, so `good` is final when it
    // is read below.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      callers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          rpc::InfoRequest req;
          // Each request has an id of its own, such as "3-17", so a reply delivered to the wrong
          // caller would not match.
          req.set_task_id(std::to_string(t) + "-" + std::to_string(i));
          auto r = f.collector->Info(sync::Context::Background(), req, {});
          if (r && r->info() == "info of " + req.task_id()) good.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace
}  // namespace zelk::grpchan::inprocgrpc
