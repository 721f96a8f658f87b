// The collect service with a real collector context manager, driven through the protocol's stubs
// over gRPC on 127.0.0.1 and over the in-process channel.
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "grpchan/status.h"
#include "pkg/chrono/clock.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/plugins.h"
#include "testing/v2plugin/served.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

namespace rpc = pluginrpc;
namespace proxy = plugins::collector::proxy;
using ::testing::ElementsAre;
using testing::support::Eventually;
using testing::v2plugin::Served;
using testing::v2plugin::TestCollector;
using testing::v2plugin::TestStreamingCollector;
using testing::v2plugin::Transport;
using namespace std::chrono_literals;

// What one Collect call delivered: its reply messages, then how it ended.
struct Outcome {
  std::vector<rpc::CollectResponse> replies;
  Result<void> end;  // success, or the call's failure

  // Counts metrics only, so a reply that carries warnings shows up as 0.
  std::vector<int> Sizes() const {
    std::vector<int> out;
    for (const auto& r : replies) out.push_back(r.metric_set_size());
    return out;
  }
};

// Runs each test once per transport, with a real context manager behind the service. Serve must
// come first in a test, since it makes the client that the other helpers call.
class CollectServiceTest : public ::testing::TestWithParam<Transport> {
 protected:
  CollectServiceTest() {
    logger_->SetSink(sink_);
    logger_->SetLevel(pkg::log::Level::kDebug);
  }
  ~CollectServiceTest() override {
    client_.reset();  // the in-process channel, which holds the service, goes with its stubs
    served_.reset();
    if (manager_) {
      // A count of 1 means the fixture is the last holder, so no stream, service or running
      // collect kept the manager. The last of them may let go on another thread, hence the
      // polling.
      EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; }));
    }
  }

  // Builds the chain from the plugin up: wrapped collector, context manager, service, transport,
  // client stub.
  template <typename Plugin>
  void Serve(std::shared_ptr<Plugin> plugin, uint64_t chunk_size = 100) {
    std::shared_ptr<internal::Collector> wrapped;
    // The two factories take different plugin types, so the choice has to be made at compile time;
    // with a plain if both calls would have to compile for either type.
    if constexpr (std::is_same_v<Plugin, TestStreamingCollector>) {
      wrapped = NewStreamingCollector("test", "1.0.0", plugin);
    } else {
      wrapped = NewCollector("test", "1.0.0", plugin);
    }
    manager_ = proxy::NewContextManager(ctx_, wrapped, nullptr,
                                        {.clock = &clock_, .unloadRetryPause = 10ms});
    auto service = NewCollectService(ctx_, manager_, chunk_size);
    served_ = std::make_unique<Served>(GetParam(), [&](grpchan::ServiceRegistry& r) {
      return rpc::RegisterHandlerCollector(r, service);
    });
    ASSERT_TRUE(served_->status()) << served_->status().error().Text();
    client_ = rpc::NewCollectorChannelClient(served_->channel());
  }

  // Returns just success or the failure, since a load response holds nothing the tests look at.
  Result<void> Load(const std::string& task, const std::string& config = "{}",
                    std::vector<std::string> selectors = {}) {
    rpc::LoadCollectorRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    for (auto& s : selectors) req.add_metric_selectors(s);
    auto r = client_->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> Unload(const std::string& task) {
    rpc::UnloadCollectorRequest req;
    req.set_task_id(task);
    auto r = client_->Unload(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  // The caller supplies the context, so a test can cancel the collect while it runs. A call that
  // can't start fails the test and gives null.
  std::unique_ptr<rpc::Collector_CollectClient> Open(const std::string& task,
                                                     const pkg::sync::Context& ctx) {
    rpc::CollectRequest req;
    req.set_task_id(task);
    auto stream = client_->Collect(ctx, req, {});
    EXPECT_TRUE(stream) << stream.error().Text();
    return stream ? std::move(*stream) : nullptr;
  }
  static Outcome Read(rpc::Collector_CollectClient& stream) {
    Outcome out;
    for (;;) {
      auto reply = stream.Recv();
      if (!reply) {
        // End of stream is how a successful call finishes, so `end` keeps its initial success;
        // another error is stored as the call's failure.
        if (!reply.error().Is(grpchan::Eof())) out.end = Unexpected(reply.error());
        return out;
      }
      // Replies that came before a failure are kept, which lets the tests check what was delivered
      // ahead of it.
      out.replies.push_back(std::move(*reply));
    }
  }
  // If the stream can't be opened the empty Outcome reads as a success, but Open has already
  // recorded the test failure.
  Outcome Collect(const std::string& task = "t1") {
    auto stream = Open(task, Deadline());
    return stream ? Read(*stream) : Outcome{};
  }
  // A call that hangs ends with an error after 30 seconds instead of blocking the test run.
  pkg::sync::Context Deadline() {
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 30s);
    cancels_.push_back(cancel);
    return ctx;
  }
  // Success gives an empty text, so comparing with an expected message also fails when the call
  // wrongly succeeded.
  static std::string Message(const Outcome& o) {
    return o.end ? "" : grpchan::MessageOf(o.end.error());
  }

  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  // Built from logger_, so it has to be declared after it.
  pkg::sync::Context ctx_ =
      plugins::common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_));
  // The manager keeps a pointer to this clock. Members are destroyed in reverse order, so the
  // clock must stay declared before manager_ to outlive the fixture's hold on it.
  pkg::chrono::FakeClock clock_;
  std::shared_ptr<proxy::ContextManager> manager_;
  std::unique_ptr<Served> served_;
  std::unique_ptr<rpc::CollectorClient> client_;
  std::vector<pkg::sync::CancelFunc> cancels_;
};

INSTANTIATE_TEST_SUITE_P(Transports, CollectServiceTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess),
                         [](const auto& info) { return TransportName(info.param); });

// A collect body steered by the task's JSON config: it adds `count` metrics valued 0, 1, 2 and so
// on, then `warnings` warnings, and then fails with `error` or throws `throw` if one is set.
// Missing counts mean 0, so the config "{}" collects nothing and succeeds.
Result<void> AddCounted(plugin::CollectContext& ctx) {
  const int n = std::stoi(ctx.ConfigValue("count").value_or("0"));
  for (int i = 0; i < n; ++i) {
    if (auto added = ctx.AddMetric("/test/m" + std::to_string(i), double(i)); !added) return added;
  }
  for (int i = 0; i < std::stoi(ctx.ConfigValue("warnings").value_or("0")); ++i) {
    ctx.AddWarning("warning " + std::to_string(i));
  }
  if (auto e = ctx.ConfigValue("error")) return Fail(*e);
  if (auto e = ctx.ConfigValue("throw")) throw std::runtime_error(*e);
  return {};
}

TEST_P(CollectServiceTest, RepliesCarryAtMostOneChunkSizeOfMetricsThenTheWarnings) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_collect = AddCounted;
  Serve(plugin);
  ASSERT_TRUE(Load("250", R"({"count":250,"warnings":2})"));
  ASSERT_TRUE(Load("100", R"({"count":100})"));
  ASSERT_TRUE(Load("none", "{}"));

  Outcome o = Collect("250");
  ASSERT_TRUE(o.end) << o.end.error().Text();
  // 250 metrics at 100 per reply give three replies; the 0 is the message that holds the two
  // warnings.
  EXPECT_THAT(o.Sizes(), ElementsAre(100, 100, 50, 0));
  ASSERT_EQ(o.replies[3].warnings_size(), 2);
  EXPECT_EQ(o.replies[3].warnings(1).message(), "warning 1");
  EXPECT_GT(o.replies[3].warnings(0).timestamp().sec(), 0);
  // Index 49 of the third reply is metric 100 + 100 + 49 = 249, the last one, so the order
  // survived the split.
  EXPECT_EQ(o.replies[2].metric_set(49).namespace_(1).value(), "m249");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.replies[i].warnings_size(), 0);

  // A count that fills one reply exactly must not bring an empty reply after it.
  EXPECT_THAT(Collect("100").Sizes(), ElementsAre(100));
  Outcome none = Collect("none");
  EXPECT_TRUE(none.end);
  // A collect without results sends no message at all, just its successful end.
  EXPECT_TRUE(none.replies.empty());
}

TEST_P(CollectServiceTest, PluginErrorsAndThrowsEndTheCallAfterWhatCameBefore) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_collect = AddCounted;
  Serve(plugin);
  ASSERT_TRUE(Load("fail", R"({"count":2,"warnings":1,"error":"disk gone"})"));
  ASSERT_TRUE(Load("throw", R"({"count":2,"throw":"bad index"})"));
  ASSERT_TRUE(Load("ok", R"({"count":1})"));

  Outcome failed = Collect("fail");
  // The body returned its error after adding 2 metrics and 1 warning, and both replies still
  // arrive before the failure.
  EXPECT_THAT(failed.Sizes(), ElementsAre(2, 0));
  EXPECT_EQ(failed.replies[1].warnings_size(), 1);
  EXPECT_EQ(Message(failed),
            "plugin errored while collecting metrics: user-defined Collect method ended with "
            "error: disk gone");
  // The plugin's error carries no status code of its own, so the caller sees kUnknown.
  EXPECT_EQ(grpchan::CodeOf(failed.end.error()), grpchan::Code::kUnknown);

  Outcome thrown = Collect("throw");
  // Unlike with a returned error, the 2 metrics added before the throw are not delivered.
  EXPECT_TRUE(thrown.replies.empty());
  EXPECT_EQ(Message(thrown),
            "plugin errored while collecting metrics: user-defined function has ended with panic: "
            "bad index");
  EXPECT_THAT(Collect("ok").Sizes(), ElementsAre(1));  // the plugin lives on
}

TEST_P(CollectServiceTest, ConcurrentCollectsAndUnloadOfARunningOne) {
  auto plugin = std::make_shared<TestCollector>();
  pkg::sync::Signal entered;
  std::atomic<bool> cancelled = false;
  // The body reports that it runs and then blocks until its context ends, which keeps the task
  // busy for as long as the test needs.
  plugin->on_collect = [&](plugin::CollectContext& ctx) -> Result<void> {
    EXPECT_TRUE(ctx.AddMetric("/test/before", 1.0));
    entered.Close();
    ctx.Done().Wait();
    cancelled = true;
    return {};
  };
  Serve(plugin);
  ASSERT_TRUE(Load("t1"));
  auto first = Open("t1", Deadline());
  ASSERT_TRUE(first);
  // Without this wait the second Collect could reach the manager first, and the refusal would hit
  // the wrong call.
  entered.Wait();
  // The refusal comes back as a chunk's error, not as a failed request, hence the prefix that
  // Collect adds.
  EXPECT_EQ(Message(Collect("t1")),
            "plugin errored while collecting metrics: can't process collect request, other "
            "request for the same id (t1) is in progress");
  ASSERT_TRUE(Unload("t1"));
  Outcome o = Read(*first);  // the cancelled collect ends without its results
  EXPECT_TRUE(o.end);
  EXPECT_TRUE(o.replies.empty());
  // The flag is set on the plugin's side, perhaps after the stream has already ended, so it is
  // polled.
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
  EXPECT_EQ(Message(Collect("t1")),
            "plugin errored while collecting metrics: can't find a context for a given id: t1");
}

TEST_P(CollectServiceTest, AStreamSendsWhatEachSecondBrought) {
  auto plugin = std::make_shared<TestStreamingCollector>();
  // One unbuffered channel serves both ways: the test sends the number of a second, and the body
  // sends it back once its metrics and warnings are added.
  pkg::sync::Channel<int> seconds(0);
  plugin->on_stream = [&](plugin::CollectContext& ctx) -> Result<void> {
    for (;;) {
      std::optional<int> s;
      // Select returns the position of the case that fired: 0 is the received second, 1 the end of
      // the context.
      if (pkg::sync::Select().Recv(seconds, &s).Done(ctx.RawContext()).Run() == 1) return {};
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(ctx.AddMetric("/test/s" + std::to_string(*s) + "_" + std::to_string(i), 1.0));
      }
      ctx.AddWarning("second " + std::to_string(*s));
      ctx.AddWarning("again");
      seconds.Send(*s);  // done with this second
    }
  };
  Serve(plugin);
  ASSERT_TRUE(Load("t1"));
  auto stream = Open("t1", Deadline());
  ASSERT_TRUE(stream);
  for (int s = 0; s < 3; ++s) {
    ASSERT_TRUE(seconds.Send(s));
    // Taking the number back proves that all five metrics and both warnings are in before the
    // clock moves, so they fall into the same second.
    ASSERT_TRUE(seconds.Recv());
    // The clock may advance only when somebody sleeps on it; an earlier step would have no sleeper
    // to wake.
    ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
    clock_.Advance(1s);
    auto metrics = stream->Recv();
    ASSERT_TRUE(metrics) << metrics.error().Text();
    // Five metrics fit into one reply of at most 100, and the warnings follow in a reply of their
    // own.
    ASSERT_EQ(metrics->metric_set_size(), 5);
    EXPECT_EQ(metrics->metric_set(0).namespace_(1).value(), "s" + std::to_string(s) + "_0");
    auto warnings = stream->Recv();
    ASSERT_TRUE(warnings);
    ASSERT_EQ(warnings->warnings_size(), 2);
    EXPECT_EQ(warnings->warnings(0).message(), "second " + std::to_string(s));
  }
  ASSERT_TRUE(Unload("t1"));
  // The results of the three seconds were already read, so after the unload just a successful end
  // is left.
  Outcome rest = Read(*stream);
  EXPECT_TRUE(rest.end);
  EXPECT_TRUE(rest.replies.empty());
}

TEST_P(CollectServiceTest, ACallerThatGoesAwayEndsTheCollect) {
  // Both kinds of collector have to notice that the caller left, so the whole scenario runs once
  // for each.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "one-shot");
    std::atomic<bool> ended = false;
    auto body = [&](plugin::CollectContext& ctx) -> Result<void> {
      ctx.Done().Wait();
      ended = true;
      return {};
    };
    if (streaming) {
      auto plugin = std::make_shared<TestStreamingCollector>();
      plugin->on_stream = body;
      Serve(plugin);
    } else {
      auto plugin = std::make_shared<TestCollector>();
      plugin->on_collect = body;
      Serve(plugin);
    }
    ASSERT_TRUE(Load("t1"));
    {
      auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
      auto stream = Open("t1", ctx);
      // The manager has a context for the task while a collect of it runs. Cancelling before that
      // could end the call before the plugin's body was ever entered, and `ended` would stay
      // false.
      ASSERT_TRUE(Eventually([&] { return manager_->TaskContext("t1").has_value(); }));
      cancel();
    }
    EXPECT_TRUE(Eventually([&] { return ended.load(); }));
    // The task is free for the next collect.
    EXPECT_TRUE(Eventually([&] { return !manager_->TaskContext("t1").has_value(); }));
    // Takes this round down before `ended`, which the body refers to, goes out of scope and before
    // Serve builds the next round.
    client_.reset();
    served_.reset();
    EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; }));
  }
}

TEST_P(CollectServiceTest, DefinitionsShowOnTheWire) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_definition = [](plugin::CollectorDefinition& def) -> Result<void> {
    def.DefineGroup("interface", "Network interface");
    def.DefineMetric("/plugin/[interface]/bytes", "B", true, "Bytes sent");
    return {};
  };
  plugin->on_collect = [](plugin::CollectContext& ctx) -> Result<void> {
    // The unit applies to metrics added until Dismiss: eth0 goes out in kB, while eth1, added
    // afterwards, gets the defined unit B.
    auto kb = ctx.AlwaysApply("/plugin/*/bytes", {plugin::MetricUnit("kB")});
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth0/bytes", uint64_t{10}, {plugin::MetricTypeSum()}));
    (*kb)->Dismiss();
    EXPECT_TRUE(ctx.AddMetric("/plugin/eth1/bytes", uint64_t{20}));
    // Written with | as the separator, the name still gets its middle element recognised as
    // "interface", but the defined unit is not applied, as the last two checks show.
    EXPECT_TRUE(ctx.AddMetric("|plugin|eth2|bytes", uint64_t{30}));
    return {};
  };
  Serve(plugin);
  ASSERT_TRUE(Load("t1"));
  Outcome o = Collect();
  ASSERT_THAT(o.Sizes(), ElementsAre(3));
  const auto& set = o.replies[0].metric_set();
  EXPECT_EQ(set[0].namespace_(1).name(), "interface");
  EXPECT_EQ(set[0].namespace_(1).value(), "eth0");
  EXPECT_EQ(set[0].namespace_(1).description(), "Network interface");
  EXPECT_EQ(set[0].unit(), "kB");
  EXPECT_EQ(set[0].type(), ::pluginrpc::SUM);
  EXPECT_EQ(set[0].value().v_uint64(), 10u);
  EXPECT_EQ(set[1].unit(), "B");
  EXPECT_EQ(set[1].description(), "Bytes sent");
  EXPECT_EQ(set[2].namespace_(1).name(), "interface");
  EXPECT_EQ(set[2].unit(), "");
}

TEST_P(CollectServiceTest, LoadUnloadAndInfoPassTheManagersAnswers) {
  auto plugin = std::make_shared<TestCollector>();
  plugin->on_info = [](plugin::Context& ctx) -> nlohmann::json {
    return {{"config", ctx.RawConfig()}};
  };
  Serve(plugin);
  // The text "{" is not valid JSON, so the load is refused before a task exists.
  auto bad = Load("t1", "{", {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(grpchan::MessageOf(bad.error()),
              ::testing::StartsWith("can't load task: can't create context due to invalid json"));
  // One empty selector refuses the whole load, although "/a/b" beside it is valid.
  auto selectors = Load("t1", "{}", {"/a/b", ""});
  ASSERT_FALSE(selectors);
  EXPECT_EQ(grpchan::MessageOf(selectors.error()), "wrong filtering rule: empty string");
  // The same id loads now, so the two refused loads left no task behind.
  ASSERT_TRUE(Load("t1", R"({"a":1})", {"/a/b"}));
  rpc::InfoRequest info;
  info.set_task_id("t1");
  auto got = client_->Info(Deadline(), info, {});
  ASSERT_TRUE(got) << got.error().Text();
  // Info is JSON text, and the raw config sits in it as a string, which is why its quotes are
  // escaped.
  EXPECT_EQ(got->info(), R"({"config":"{\"a\":1}"})");
  info.set_task_id("t2");
  auto missing = client_->Info(Deadline(), info, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(grpchan::MessageOf(missing.error()), "context with given id is not defined");
  ASSERT_TRUE(Unload("t1"));
  // The first unload removed the task, so the second gets the same answer as an id that was never
  // loaded.
  auto again = Unload("t1");
  ASSERT_FALSE(again);
  EXPECT_EQ(grpchan::MessageOf(again.error()), "context with given id is not defined");
  EXPECT_TRUE(sink_->Contains("GRPC Load() received"));
  EXPECT_TRUE(sink_->Contains("GRPC Load() completed"));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
