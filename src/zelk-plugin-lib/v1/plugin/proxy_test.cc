/*
 * Exercises the proxies from the client's side: real gRPC stubs call a loopback server whose three
 * services share one PluginProxy and one fake plugin. A test swaps the plugin's hooks, makes calls
 * and compares replies, status texts and what the hooks saw. The heartbeat test needs no server;
 * it runs HeartbeatWatch on its own thread and drives it with a fake clock, step by step.
 */
#include "zelk-plugin-lib/v1/plugin/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace log = pkg::log;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One plugin object of every unary kind; each operation does what the test sets.
class FakePlugin final : public Collector, public Processor, public Publisher {
 public:
  // By default the hooks succeed: collect and process hand their batch back, types gives an empty
  // list and publish accepts what it gets. Server threads read the hooks without a lock, so a test
  // replaces one only while no call that uses it is running.
  std::function<Result<ConfigPolicy>()> policy = [] { return ConfigPolicy(); };
  std::function<Result<std::vector<Metric>>(std::vector<Metric>)> collect =
      [](std::vector<Metric> m) -> Result<std::vector<Metric>> { return m; };
  std::function<Result<std::vector<Metric>>(Config)> types = [](Config) {
    return Result<std::vector<Metric>>(std::vector<Metric>{});
  };
  std::function<Result<std::vector<Metric>>(std::vector<Metric>, Config)> process =
      [](std::vector<Metric> m, Config) -> Result<std::vector<Metric>> { return m; };
  std::function<Result<void>(std::vector<Metric>, Config)> publish =
      [](std::vector<Metric>, Config) { return Result<void>(); };

  Result<ConfigPolicy> GetConfigPolicy() override { return policy(); }
  Result<std::vector<Metric>> CollectMetrics(std::vector<Metric> r) override {
    return collect(std::move(r));
  }
  Result<std::vector<Metric>> GetMetricTypes(Config c) override { return types(std::move(c)); }
  Result<std::vector<Metric>> Process(std::vector<Metric> m, Config c) override {
    return process(std::move(m), std::move(c));
  }
  Result<void> Publish(std::vector<Metric> m, Config c) override {
    return publish(std::move(m), std::move(c));
  }
};

// Metric i is named zelk/m<i> and carries i as an int64: MakeMetrics(2) gives m0 with 0 and m1
// with 1.
std::vector<Metric> MakeMetrics(int n) {
  std::vector<Metric> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)].Namespace = NewNamespace({"zelk", "m" + std::to_string(i)});
    out[static_cast<size_t>(i)].Data = int64_t{i};
  }
  return out;
}

// The three unary services on one loopback server, each with its proxy over the same plugin.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing starts before the proxies exist, so a test can look up what they log from the
    // beginning.
    sink_ = log::CaptureForTest();
    plugin_ = std::make_shared<FakePlugin>();
    common_ = std::make_shared<PluginProxy>(plugin_);
    collector_ = std::make_unique<CollectorProxy>(common_, plugin_);
    processor_ = std::make_unique<ProcessorProxy>(common_, plugin_);
    publisher_ = std::make_unique<PublisherProxy>(common_, plugin_);
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to `port` by BuildAndStart,
    // so the channel can be made only after that.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(collector_.get());
    builder.RegisterService(processor_.get());
    builder.RegisterService(publisher_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                         ::grpc::InsecureChannelCredentials());
    collector_stub_ = rpc::Collector::NewStub(channel);
    processor_stub_ = rpc::Processor::NewStub(channel);
    publisher_stub_ = rpc::Publisher::NewStub(channel);
  }
  // Shutdown waits for handlers still running, so a hook that blocks must be released before the
  // test body ends.
  void TearDown() override { server_->Shutdown(); }

  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<FakePlugin> plugin_;
  std::shared_ptr<PluginProxy> common_;
  std::unique_ptr<CollectorProxy> collector_;
  std::unique_ptr<ProcessorProxy> processor_;
  std::unique_ptr<PublisherProxy> publisher_;
  // Declared after the proxies and so destroyed before them: the server holds bare pointers to the
  // services registered with it.
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<rpc::Collector::Stub> collector_stub_;
  std::unique_ptr<rpc::Processor::Stub> processor_stub_;
  std::unique_ptr<rpc::Publisher::Stub> publisher_stub_;
};

TEST_F(ProxyTest, CollectConvertsBothWaysAndFailuresAreUnknownStatus) {
  plugin_->collect = [](std::vector<Metric> req) -> Result<std::vector<Metric>> {
    // The fallback of -1 makes a config lost on the way in show up as a wrong value in the reply.
    for (Metric& m : req) m.Data = m.Config.GetInt("value").value_or(-1);
    return req;
  };
  rpc::MetricsArg arg;
  rpc::Metric* m = arg.add_metrics();
  // `namespace` is a C++ keyword, so the generated accessor has an underscore appended.
  m->add_namespace_()->set_value("a");
  (*m->mutable_config()->mutable_intmap())["value"] = 42;
  rpc::MetricsReply reply;
  ::grpc::ClientContext ctx;
  ASSERT_TRUE(collector_stub_->CollectMetrics(&ctx, arg, &reply).ok());
  ASSERT_EQ(reply.metrics_size(), 1);
  // 42 went in as a config entry and came back as metric data, so both conversions ran.
  EXPECT_EQ(reply.metrics(0).int64_data(), 42);
  EXPECT_TRUE(reply.error().empty());

  // The cases fail at three stages: the plugin returns an error, its result cannot be converted,
  // or it throws.
  struct Case {
    std::function<Result<std::vector<Metric>>(std::vector<Metric>)> collect;
    std::string message;
  };
  const Case cases[] = {
      {[](std::vector<Metric>) -> Result<std::vector<Metric>> { return Fail("no data"); },
       "no data"},
      {[](std::vector<Metric>) -> Result<std::vector<Metric>> {
         std::vector<Metric> out(1);
         // The plugin succeeds here; the conversion of its reply rejects the int8_t, and the text
         // names the value 5 rather than the type.
         out[0].Data = int8_t{5};
         return out;
       },
       "unsupported type: 5 given in metric data"},
      // As the synchronous server answers a handler that throws.
      {[](std::vector<Metric>) -> Result<std::vector<Metric>> {
         // The exception's own text does not reach the client; ServeOffThread answers with a fixed
         // message.
         throw std::runtime_error("plugin bug");
       },
       "Unexpected error in RPC handling"},
  };
  for (const Case& c : cases) {
    plugin_->collect = c.collect;
    ::grpc::ClientContext cctx;
    // If an answer were never sent, the deadline would turn the hang into a status that fails the
    // checks below.
    cctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
    rpc::MetricsReply r;
    ::grpc::Status st = collector_stub_->CollectMetrics(&cctx, arg, &r);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST_F(ProxyTest, StreamedCollectSendsChunksOfAHundred) {
  struct Case {
    int metrics;
    int bad_at;  // index of a metric with an unsupported value, or -1
    std::vector<int> chunks;
    bool ok;
  };
  // In the last case metric 150 fails while the second chunk holds metrics 100 to 149. That chunk
  // is dropped, so the client reads one chunk of 100 and then gets the error.
  const Case cases[] = {
      {250, -1, {100, 100, 50}, true},
      {100, -1, {100}, true},
      {0, -1, {}, true},
      {250, 150, {100}, false},
  };
  for (const Case& c : cases) {
    plugin_->collect = [c](std::vector<Metric>) -> Result<std::vector<Metric>> {
      std::vector<Metric> out = MakeMetrics(c.metrics);
      // The wire format has no place for a uint16_t, so this metric fails in conversion, after the
      // collect itself has succeeded.
      if (c.bad_at >= 0) out[static_cast<size_t>(c.bad_at)].Data = uint16_t{1};
      return out;
    };
    ::grpc::ClientContext ctx;
    auto reader = collector_stub_->CollectMetricsAsStream(&ctx, rpc::MetricsArg());
    std::vector<int> sizes;
    rpc::MetricsReply chunk;
    while (reader->Read(&chunk)) sizes.push_back(chunk.metrics_size());
    ::grpc::Status st = reader->Finish();
    EXPECT_EQ(sizes, c.chunks) << c.metrics;
    EXPECT_EQ(st.ok(), c.ok) << st.error_message();
    if (!c.ok) {
      EXPECT_EQ(st.error_message(), "unsupported type: 1 given in metric data");
    }
  }
  // When the collect itself fails, no chunk is sent: the first Read already returns false and the
  // reason comes from Finish.
  plugin_->collect = [](std::vector<Metric>) -> Result<std::vector<Metric>> {
    return Fail("collector down");
  };
  ::grpc::ClientContext ctx;
  auto reader = collector_stub_->CollectMetricsAsStream(&ctx, rpc::MetricsArg());
  rpc::MetricsReply chunk;
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_EQ(reader->Finish().error_message(), "collector down");
}

TEST_F(ProxyTest, MetricTypesAndPolicy) {
  plugin_->types = [](Config cfg) -> Result<std::vector<Metric>> {
    std::vector<Metric> out = MakeMetrics(2);
    // The config value is put into the description to show that the request's config reached the
    // plugin; "?" would mean it did not.
    out[1].Description = cfg.GetString("host").value_or("?");
    return out;
  };
  rpc::GetMetricTypesArg arg;
  (*arg.mutable_config()->mutable_stringmap())["host"] = "h1";
  rpc::MetricsReply reply;
  ::grpc::ClientContext ctx;
  ASSERT_TRUE(collector_stub_->GetMetricTypes(&ctx, arg, &reply).ok());
  ASSERT_EQ(reply.metrics_size(), 2);
  EXPECT_EQ(reply.metrics(1).description(), "h1");

  plugin_->policy = []() -> Result<ConfigPolicy> {
    ConfigPolicy p;
    // The rule's key parts come back joined by a dot, as "zelk.mock" in the reply's map.
    if (auto r = p.AddNewIntRule({"zelk", "mock"}, "period", true, SetDefaultInt(60)); !r) {
      return Unexpected(r.error());
    }
    return p;
  };
  rpc::GetConfigPolicyReply policy;
  ::grpc::ClientContext pctx;
  // The policy is asked of the processor here and of the publisher below, since these services
  // answer it through the same shared PluginProxy.
  ASSERT_TRUE(processor_stub_->GetConfigPolicy(&pctx, rpc::Empty(), &policy).ok());
  EXPECT_EQ(policy.integer_policy().at("zelk.mock").rules().at("period").default_(), 60);

  plugin_->policy = []() -> Result<ConfigPolicy> { return Unexpected(ErrEmptyKey()); };
  ::grpc::ClientContext fctx;
  ::grpc::Status st = publisher_stub_->GetConfigPolicy(&fctx, rpc::Empty(), &policy);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "Key cannot be Empty");
}

TEST_F(ProxyTest, ProcessAndPublish) {
  plugin_->process = [](std::vector<Metric> m, Config cfg) -> Result<std::vector<Metric>> {
    // The tag is taken from the config, so one check covers both arguments of Process and the way
    // back.
    for (Metric& x : m) x.Tags["by"] = cfg.GetString("tag").value_or("");
    return m;
  };
  rpc::PubProcArg arg;
  arg.add_metrics()->set_int64_data(1);
  (*arg.mutable_config()->mutable_stringmap())["tag"] = "p";
  rpc::MetricsReply processed;
  ::grpc::ClientContext ctx;
  ASSERT_TRUE(processor_stub_->Process(&ctx, arg, &processed).ok());
  EXPECT_EQ(processed.metrics(0).tags().at("by"), "p");

  // A publish failure is the reply's text on a successful call.
  plugin_->publish = [](std::vector<Metric>, Config) -> Result<void> {
    return Fail("connection refused");
  };
  rpc::ErrReply reply;
  ::grpc::ClientContext pctx;
  ASSERT_TRUE(publisher_stub_->Publish(&pctx, arg, &reply).ok());
  EXPECT_EQ(reply.error(), "connection refused");
}

// Plugin code runs on threads of its own: while more collects wait in it than the framework has
// callback threads, other collects, processing and publishing are still answered.
TEST_F(ProxyTest, CallsWaitingInPluginCodeHoldUpNoOtherCall) {
  constexpr int kWaiting = 40;
  // Used in both directions: handlers announce themselves through `entered`, and the test lets
  // them go through `open`. One condition variable serves both, hence notify_all.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  // Shared, because the hook stays in the plugin after the test body's own variables are gone.
  auto gate = std::make_shared<Gate>();
  plugin_->collect = [gate](std::vector<Metric> req) -> Result<std::vector<Metric>> {
    // Blocks just the requests that carry the "wait" flag, so the same hook can answer the plain
    // collect further down.
    if (!req.empty() && req[0].Config.GetBool("wait").value_or(false)) {
      std::unique_lock lock(gate->mu);
      ++gate->entered;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return req;
  };
  rpc::MetricsArg waiting;
  (*waiting.add_metrics()->mutable_config()->mutable_boolmap())["wait"] = true;
  // Sized in advance, so each caller writes its own slot without a lock and nothing is reallocated
  // under it.
  std::vector<::grpc::Status> statuses(kWaiting);
  std::vector<std::jthread> callers;
  // Opens the gate however the test ends, so that every caller returns.
  struct Release {
    std::shared_ptr<Gate> gate;
    std::vector<std::jthread>* callers;
    // `release` is declared after `callers` and so destroyed first. If the assertion below failed
    // with the gate shut, the handlers would go on waiting and the server's shutdown with them.
    // Clearing the vector joins the threads.
    ~Release() {
      gate->Open();
      callers->clear();
    }
  } release{gate, &callers};
  for (int i = 0; i < kWaiting; ++i) {
    callers.emplace_back([&, i] {
      ::grpc::ClientContext ctx;
      // Longer than the 30 s allowed for the callers to arrive, so these calls do not expire while
      // the test is still waiting for them.
      ctx.set_deadline(std::chrono::system_clock::now() + seconds(60));
      rpc::MetricsReply reply;
      statuses[static_cast<size_t>(i)] = collector_stub_->CollectMetrics(&ctx, waiting, &reply);
    });
  }
  {
    std::unique_lock lock(gate->mu);
    // Reaching 40 means that many collects are inside the plugin at the same moment, since none
    // can leave before the gate opens.
    ASSERT_TRUE(gate->cv.wait_for(lock, seconds(30), [&] { return gate->entered == kWaiting; }))
        << gate->entered << " collects reached the plugin";
  }

  // With the gate still shut, a call stuck behind the waiting ones would run into this deadline
  // and fail instead of hanging the test.
  auto deadline = [](::grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
  };
  rpc::MetricsArg plain;
  plain.add_metrics()->add_namespace_()->set_value("a");
  ::grpc::ClientContext cctx;
  deadline(cctx);
  rpc::MetricsReply collected;
  EXPECT_TRUE(collector_stub_->CollectMetrics(&cctx, plain, &collected).ok());
  EXPECT_EQ(collected.metrics_size(), 1);
  rpc::PubProcArg batch;
  batch.add_metrics()->set_int64_data(1);
  ::grpc::ClientContext pctx;
  deadline(pctx);
  rpc::MetricsReply processed;
  EXPECT_TRUE(processor_stub_->Process(&pctx, batch, &processed).ok());
  ::grpc::ClientContext uctx;
  deadline(uctx);
  rpc::ErrReply published;
  EXPECT_TRUE(publisher_stub_->Publish(&uctx, batch, &published).ok());

  gate->Open();
  // Joining comes before the statuses are read, as the callers write them. The later run of
  // ~Release finds the gate open and the vector empty, and changes nothing.
  callers.clear();
  for (const ::grpc::Status& st : statuses) EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(ProxyTest, PublishAsStreamPublishesOnceWithTheLastConfiguration) {
  // Filled on a server thread and read after Finish has returned, when the publish is over.
  std::vector<std::pair<size_t, std::string>> calls;
  plugin_->publish = [&](std::vector<Metric> m, Config cfg) -> Result<void> {
    calls.emplace_back(m.size(), cfg.GetString("file").value_or(""));
    return {};
  };
  {
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    auto writer = publisher_stub_->PublishAsStream(&ctx, &reply);
    // Three chunks of two metrics, with configs f0, f1 and f2, must end as one publish of 6
    // metrics with f2.
    for (int i = 0; i < 3; ++i) {
      rpc::PubProcArg chunk;
      chunk.add_metrics()->set_int64_data(i);
      chunk.add_metrics()->set_int64_data(i);
      (*chunk.mutable_config()->mutable_stringmap())["file"] = "f" + std::to_string(i);
      ASSERT_TRUE(writer->Write(chunk));
    }
    // Ends the client's side, which makes the server's Read return false; only then does the
    // publish happen.
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_TRUE(reply.error().empty());
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(size_t{6}, std::string("f2")));

  ::grpc::ClientContext ctx;
  rpc::ErrReply reply;
  auto writer = publisher_stub_->PublishAsStream(&ctx, &reply);
  // A stream without a chunk still succeeds, but the plugin is not called: the number of publishes
  // stays at 1.
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(sink_->Contains("Nothing to publish, request will be ignored."));
}

TEST_F(ProxyTest, KillHandsTheHaltSignalOverAndLaterKillsAnswerAtOnce) {
  // A client context serves a single call, so each Kill makes its own.
  auto kill = [&] {
    ::grpc::ClientContext ctx;
    rpc::KillArg arg;
    arg.set_reason("test");
    rpc::ErrReply reply;
    return collector_stub_->Kill(&ctx, arg, &reply).ok() && reply.error().empty();
  };
  // Needs a thread of its own, as the call blocks until WaitForHalt runs below. The check that
  // follows expects a timeout, so a slow machine cannot make it fail.
  auto first = std::async(std::launch::async, kill);
  // The first Kill waits until the halt signal is taken.
  EXPECT_EQ(first.wait_for(milliseconds(100)), std::future_status::timeout);
  common_->WaitForHalt();
  EXPECT_TRUE(first.get());
  // Nobody takes a second signal: it answers at once.
  EXPECT_TRUE(kill());
  EXPECT_TRUE(kill());
}

TEST(HeartbeatTest, ThreeMissedChecksHaltAndAnInTimePingResetsTheCount) {
  auto sink = log::CaptureForTest();
  pkg::chrono::FakeClock clock;
  auto plugin = std::make_shared<FakePlugin>();
  PluginProxy proxy(plugin, seconds(6), &clock);
  // Declared after the proxy and the clock, so on an early exit the thread is stopped and joined
  // while both still exist.
  std::jthread watch = pkg::recovery::Go("heartbeat", log::Entry(),
                                         [&](std::stop_token st) { proxy.HeartbeatWatch(st); });
  auto step = [&] {
    // The clock may move only once the watch is asleep; an advance made earlier would not count
    // towards the sleep that follows.
    ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
    clock.Advance(seconds(6));
  };
  step();  // 6 s: first miss
  // Makes sure the check at 6 s has read the time before the clock moves on; otherwise it could
  // see a later time.
  ASSERT_TRUE(sink->WaitForMessage("Heartbeat timeout", milliseconds(5000)));
  rpc::ErrReply reply;
  ASSERT_TRUE(clock.WaitForSleepers(1, seconds(10)));
  clock.Advance(seconds(1));
  // Given in the middle of a sleep, the ping leaves the check times at 12, 18, 24 and 30 s; only
  // the elapsed time is measured from 7 s.
  proxy.Ping(&reply);         // at 7 s
  clock.Advance(seconds(5));  // 12 s: 5 s since the ping, in time: the count starts afresh
  step();                     // 18 s: miss 1
  step();                     // 24 s: miss 2
  step();                     // 30 s: miss 3, halt
  // Returns without another advance because the third miss leaves the loop before it sleeps.
  watch.join();
  // Nobody has taken the halt yet; a Kill now answers at once all the same.
  EXPECT_TRUE(proxy.Kill(&reply).ok());
  // The watch has closed the channel, so this returns without a Kill having handed over a signal.
  proxy.WaitForHalt();

  std::vector<int64_t> counts;
  for (const auto& r : sink->WithMessage("Heartbeat timeout")) {
    counts.push_back(r.fields.at("count").AsInt());
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("check-duration")), "6s");
    EXPECT_EQ(r.fields.at("ping-timeout-limit").AsInt(), 3);
    EXPECT_EQ(r.level, log::Level::kWarning);
  }
  // The first 1 is the miss at 6 s, the rest those at 18, 24 and 30 s. Without the reset at 12 s
  // the counts would be 1, 2, 3, and the halt would come at 24 s.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1, 2, 3}));
  auto expired = sink->WithMessage("heartbeat timeout expired!");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].level, log::Level::kError);
  EXPECT_TRUE(sink->Contains("Heartbeat started"));
  EXPECT_TRUE(sink->Contains("Heartbeat received"));
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
