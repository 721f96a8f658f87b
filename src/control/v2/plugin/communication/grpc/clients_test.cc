// The data clients against a scripted plugin, in process or over TCP.
#include "control/v2/plugin/communication/grpc/clients.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "testing/pluginrpcfake/scripted_plugin.h"
#include "testing/pluginrpcfake/serve.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

// A scripted plugin served to the clients under test: over gRPC on 127.0.0.1 when the suite is
// built with ZELK_CLIENTS_OVER_TCP, else over an in-process channel.
class Served {
 public:
  // Both builds end with a ClientConn in conn_, so the tests run unchanged over either transport.
  // The publisher flag chooses whether the plugin is served as a publisher instead of a collector.
  explicit Served(std::shared_ptr<testing::pluginrpcfake::ScriptedPlugin> plugin,
                  bool publisher = false) {
#ifdef ZELK_CLIENTS_OVER_TCP
    auto server = testing::pluginrpcfake::LoopbackServer::Start(plugin, {.publisher = publisher});
    EXPECT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto response = std::make_shared<data::Response>();
    response->GRPC = {.IP = "127.0.0.1", .Port = server_->port()};
    data::PluginBase base("fake", core::plugin::PluginType::kCollector, {},
                          std::make_shared<core::Details>(), response);
    // A null channel makes NewClientConn dial the address in base; the other build passes a
    // channel and leaves base empty.
    auto conn = NewClientConn(nullptr, base);
#else
    auto conn = NewClientConn(testing::pluginrpcfake::ServeInProcess(plugin, publisher), {});
#endif
    EXPECT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
  }

  const std::shared_ptr<ClientConn>& conn() const { return conn_; }
#ifdef ZELK_CLIENTS_OVER_TCP
  testing::pluginrpcfake::LoopbackServer& server() { return *server_; }
#endif

 private:
#ifdef ZELK_CLIENTS_OVER_TCP
  // Declared ahead of conn_ so that it is destroyed after it: members go in reverse order, and the
  // connection ends before its server does.
  std::unique_ptr<testing::pluginrpcfake::LoopbackServer> server_;
#endif
  std::shared_ptr<ClientConn> conn_;
};

namespace rpc = plugin_lib::v2::pluginrpc;
namespace log = pkg::log;
namespace sync = pkg::sync;
using testing::pluginrpc::MakeChunks;
using testing::pluginrpcfake::MakeWarning;
using testing::pluginrpcfake::ScriptedPlugin;
using namespace std::chrono_literals;

// Ceiling for the calls that are meant to end by themselves; the test of the limit passes 200ms
// instead.
constexpr auto kTimeout = std::chrono::seconds(20);

class ClientsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one captures the log afresh and handlers set
  // on plugin_ do not carry over.
  std::shared_ptr<log::MemorySink> sink_ = log::CaptureForTest();
  std::shared_ptr<ScriptedPlugin> plugin_ = std::make_shared<ScriptedPlugin>();
};

// Two responses: two metrics (the second a summary) with one warning, then one metric.
std::vector<rpc::CollectResponse> TwoResponses() {
  std::vector<rpc::CollectResponse> out(2);
  *out[0].add_metric_set() = testing::pluginrpc::MakeMetric(0);
  auto* summary = out[0].add_metric_set();
  *summary = testing::pluginrpc::MakeMetric(1);
  // The value is a oneof, so setting the summary drops the number that MakeMetric put there. The
  // clients can't convert a summary, which makes this the metric they leave out.
  summary->mutable_value()->mutable_v_summary()->set_count(3);
  *out[0].add_warnings() = MakeWarning("w1", 10, 1'500'000'000);
  *out[1].add_metric_set() = testing::pluginrpc::MakeMetric(2);
  return out;
}

// Values and namespaces are derived from the metric's index, so a lost, repeated or swapped chunk
// shows up as a wrong value at a given place.
TEST_F(ClientsTest, CollectGathersEveryResponse) {
  plugin_->chunks = MakeChunks(250, 100);
  *plugin_->chunks[1].add_warnings() = MakeWarning("half way", 5);
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  CollectResult r = client.Collect("task-1");
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_EQ(r.metrics.size(), 250u);
  // Indices 99 and 100 sit on either side of the first chunk boundary; 0 and 249 are the ends.
  // Metric 249 must hold 249 * 0.5 = 124.5 and core 249 % 16 = 9.
  for (int i : {0, 99, 100, 249}) {
    EXPECT_EQ(r.metrics[i]->Data_.AsFloat(), i * 0.5) << i;
    EXPECT_EQ(r.metrics[i]->Namespace_[3].Value, std::to_string(i % 16));
  }
  EXPECT_EQ(r.metrics[0]->Namespace_.StringFull(), "/zelk/host/cpu/[core=0]/usage");
  EXPECT_EQ(r.metrics[0]->Tags_.at("region"), "eu-west");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].Message, "half way");
  EXPECT_EQ(r.warnings[0].Timestamp, pkg::timefmt::TimePoint(std::chrono::seconds(5)));
}

TEST_F(ClientsTest, CollectThatEndsAtOnceGivesNothing) {
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  CollectResult r = client.Collect("task-1");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_TRUE(r.warnings.empty());
}

// A metric of a type the client can't convert costs only itself: the rest of its response and the
// later response still arrive, and the call succeeds with a logged warning.
TEST_F(ClientsTest, CollectLeavesOutMetricsThatDoNotConvert) {
  plugin_->chunks = TwoResponses();
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  CollectResult r = client.Collect("task-1");
  ASSERT_FALSE(r.error);
  // Three metrics are sent and the summary at position 1 is dropped, so the metric with value 2 *
  // 0.5 = 1.0 moves up to index 1.
  ASSERT_EQ(r.metrics.size(), 2u);
  EXPECT_EQ(r.metrics[1]->Data_.AsFloat(), 1.0);  // the third metric sent
  ASSERT_EQ(r.warnings.size(), 1u);
  // 10 s plus 1'500'000'000 ns is 11.5 s: nanoseconds beyond one second carry over into the
  // seconds.
  EXPECT_EQ(r.warnings[0].Timestamp, pkg::timefmt::TimePoint(std::chrono::milliseconds(11'500)));
  auto invalid = sink_->WithMessage("invalid metric received");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0].level, log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(invalid[0].fields.at("error")),
            "unknown type of metric value: *pluginrpc.MetricValue_VSummary");
}

TEST_F(ClientsTest, CollectFailingPartWayKeepsWhatArrived) {
  plugin_->chunks = TwoResponses();
  plugin_->on_collect = [chunks = plugin_->chunks](const rpc::CollectRequest&,
                                                   rpc::Collector_CollectServer& s) -> Result<> {
    for (const auto& c : chunks) {
      if (auto sent = s.Send(c); !sent) return sent;
    }
    return Fail(grpchan::StatusError(grpchan::Code::kInternal, "disk gone"));
  };
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  CollectResult r = client.Collect("task-1");
  // Error and data come back together: a caller that sees the error still gets the two metrics
  // that converted and the warning of the first response.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(),
            "error when receiving part of GRPC collect response: rpc error: code = Internal desc = "
            "disk gone");
  EXPECT_EQ(r.metrics.size(), 2u);
  EXPECT_EQ(r.warnings.size(), 1u);
}

// Both kinds of call are covered, the streaming Collect and the unary Load. Each puts its own
// prefix before the cause, and IsGone must still recognise the cause beneath it.
TEST_F(ClientsTest, CallsOverAClosedConnectionFailAtOnce) {
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  ASSERT_TRUE(served.conn()->Close());
  CollectResult r = client.Collect("task-1");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Text().starts_with("couldn't receive GRPC collect response from plugin: "))
      << r.error->Text();
  EXPECT_TRUE(IsGone(*r.error)) << r.error->Text();
  auto load = client.Load("t", "{}", {});
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().Text().starts_with("couldn't receive GRPC load response from plugin: "));
  EXPECT_TRUE(IsGone(load.error()));
}

TEST_F(ClientsTest, LoadUnloadAndInfoOfTheCollectorService) {
  plugin_->on_info = [](const rpc::InfoRequest& req) -> rpc::Reply<rpc::InfoResponse> {
    auto out = std::make_unique<rpc::InfoResponse>();
    // The explicit length keeps the NUL byte, which would otherwise end the literal at once and
    // leave nothing to add. The test can so tell whether info is carried as raw bytes.
    out->set_info(req.task_id() + std::string("\x00\xff", 2));
    return out;
  };
  Served served(plugin_);
  Collector client(served.conn(), kTimeout, nullptr);
  ASSERT_TRUE(client.Load("task-1", R"({"a":1})", {"/zelk/*", "/x"}));
  auto loads = plugin_->CollectorLoads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].task_id(), "task-1");
  EXPECT_EQ(loads[0].json_config(), R"({"a":1})");
  ASSERT_EQ(loads[0].metric_selectors_size(), 2);
  EXPECT_EQ(loads[0].metric_selectors(1), "/x");
  // The client leaves remembering to its callers.
  int remembered = 0;
  client.ForEachLoadParameters([&](auto&&...) { ++remembered; });
  EXPECT_EQ(remembered, 0);

  ASSERT_TRUE(client.Unload("task-1"));
  EXPECT_EQ(plugin_->CollectorUnloads(), std::vector<std::string>{"task-1"});
  auto info = client.Info("task-1");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "task-1" + std::string("\x00\xff", 2));  // the plugin's bytes unchanged
}

// Each handler fails with a different code, so a mixed-up call would show. The wrapper names the
// call and leaves the plugin's code and description readable after it.
TEST_F(ClientsTest, FailuresOfUnaryCallsAreWrapped) {
  plugin_->on_collector_load = [](const rpc::LoadCollectorRequest&) -> Result<> {
    return Fail(grpchan::StatusError(grpchan::Code::kInvalidArgument, "bad config"));
  };
  plugin_->on_collector_unload = [](const rpc::UnloadCollectorRequest&) -> Result<> {
    return Fail(grpchan::StatusError(grpchan::Code::kNotFound, "no task"));
  };
  plugin_->on_info = [](const rpc::InfoRequest&) -> rpc::Reply<rpc::InfoResponse> {
    return Fail(grpchan::StatusError(grpchan::Code::kInternal, "no info"));
  };
  Served served(plugin_);
  Streamer client(served.conn(), kTimeout, nullptr);
  EXPECT_EQ(client.Load("t", "{}", {}).error().Text(),
            "couldn't receive GRPC load response from plugin: rpc error: code = InvalidArgument "
            "desc = bad config");
  EXPECT_EQ(client.Unload("t").error().Text(),
            "couldn't receive GRPC unload response from plugin: rpc error: code = NotFound desc = "
            "no task");
  EXPECT_EQ(client.Info("t").error().Text(),
            "couldn't receive GRPC info response from plugin: rpc error: code = Internal desc = "
            "no info");
}

// Metrics to publish: v2 records of the collect fixture, with `bad` ones holding an 8-bit value.
CoreMetrics ToPublish(int n, const std::vector<int>& bad = {}) {
  CoreMetrics out;
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<metric::Metric>();
    m->Namespace_ = core::metric::Namespace()
                        .AddStaticElements({"zelk", "m"})
                        .AddStaticElement(std::to_string(i));
    m->Data_ = pkg::value::Value(int64_t{i});
    // An int8 is not among the types a publisher can send, so this metric is refused on
    // conversion.
    if (std::find(bad.begin(), bad.end(), i) != bad.end()) m->Data_ = pkg::value::Value(int8_t{1});
    out.push_back(m);
  }
  return out;
}

// Refused metrics are taken out before the chunks are cut. With 101 metrics and number 5 refused,
// 100 remain and fill one chunk; cutting first would have given 99 and 1.
TEST_F(ClientsTest, PublishSendsChunksOfAHundred) {
  struct Case {
    int metrics;
    std::vector<int> bad;
    // Sizes expected at the plugin, in order. It is empty both for no input and for input that is
    // refused entirely, where the call still succeeds without sending a chunk.
    std::vector<int> chunks;
  };
  const std::vector<Case> cases = {
      {250, {}, {100, 100, 50}}, {100, {}, {100}},  {0, {}, {}}, {3, {2}, {2}},
      {2, {0, 1}, {}},           {101, {5}, {100}},
  };
  for (const auto& c : cases) {
    auto plugin = std::make_shared<ScriptedPlugin>();
    Served served(plugin, /*publisher=*/true);
    Publisher client(served.conn(), kTimeout, nullptr);
    auto warnings = client.Publish("task-p", ToPublish(c.metrics, c.bad));
    ASSERT_TRUE(warnings) << warnings.error().Text();
    EXPECT_EQ(plugin->PublishChunkSizes(), c.chunks) << c.metrics;
    const int sent = c.metrics - static_cast<int>(c.bad.size());
    ASSERT_EQ(warnings->size(), 1u);
    EXPECT_EQ((*warnings)[0].Message,
              fmt::format("{} metrics in {} chunks", sent, c.chunks.size()));
    auto published = plugin->Published();
    ASSERT_EQ(static_cast<int>(published.size()), sent);
    // In input order, without the refused ones.
    int want = 0;
    // want is the next index expected. In the case of 101 metrics it reaches 5 after value 4, is
    // moved on to 6, and ends by matching 100.
    for (const auto& m : published) {
      while (std::find(c.bad.begin(), c.bad.end(), want) != c.bad.end()) ++want;
      EXPECT_EQ(m.value().v_int64(), want++);
    }
  }
}

TEST_F(ClientsTest, APublishUntilAContextEndsHasNoTimeLimit) {
  // A publisher that answers only once the test lets it, or when its call ends.
  sync::Signal answer;
  // Takes all chunks first, so the client finishes sending and then waits for the reply. answer is
  // captured by reference, so a call started after the signal is replaced waits on the new one.
  plugin_->on_publish = [&](rpc::Publisher_PublishServer& stream) -> Result<> {
    while (auto chunk = stream.Recv()) {
    }
    // Run gives the position of the case that came first: 0 for answer, 1 for the end of the
    // call's context.
    if (sync::Select().Closed(answer).Done(stream.Context()).Run() == 1) {
      return Fail(stream.Context().Err().value_or(Error("ended")));
    }
    return stream.SendAndClose(rpc::PublishResponse());
  };
  Served served(plugin_, /*publisher=*/true);
  Publisher client(served.conn(), 200ms, nullptr);
  // The client's own limit cuts the plain call.
  auto limited = client.Publish("t", ToPublish(3));
  ASSERT_FALSE(limited);
  EXPECT_EQ(grpchan::CodeOf(limited.error()), grpchan::Code::kDeadlineExceeded)
      << limited.error().Text();

  // Without the limit the call waits past it, for as long as the publisher takes.
  auto [until, end] = sync::WithCancel(sync::Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(600ms);  // three times the client's limit
    answer.Close();
  });
  auto waited = client.PublishUntil("t", ToPublish(3), until);
  later.join();
  EXPECT_TRUE(waited) << waited.error().Text();

  // And it ends when its context does.
  answer = sync::Signal();
  // answer is now a new, open signal, so only the cancel after 100ms can end this call. The
  // init-capture gives the thread its own copy of the cancel function.
  std::thread stop([&, end = end] {
    std::this_thread::sleep_for(100ms);
    end();
  });
  auto ended = client.PublishUntil("t", ToPublish(3), until);
  // Joined before the fatal assertion, which would otherwise return while the thread is still
  // joinable; destroying such a std::thread terminates the program.
  stop.join();
  ASSERT_FALSE(ended);
  // Canceled, not DeadlineExceeded: the context was ended by hand, and the client's 200ms played
  // no part.
  EXPECT_EQ(grpchan::CodeOf(ended.error()), grpchan::Code::kCanceled) << ended.error().Text();
}

TEST_F(ClientsTest, AMetricThatDoesNotConvertIsLogged) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  Served served(plugin, /*publisher=*/true);
  Publisher client(served.conn(), kTimeout, nullptr);
  ASSERT_TRUE(client.Publish("t", ToPublish(2, {1})));
  auto logged = sink_->WithMessage("Metric won't be published");
  ASSERT_EQ(logged.size(), 1u);
  const auto& f = logged[0].fields;
  EXPECT_EQ(logged[0].level, log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(f.at("request")), "Publish");
  EXPECT_TRUE(RE2::FullMatch(pkg::value::Sprint(f.at("request-id")), "[0-9a-f]{8}"));
  EXPECT_EQ(pkg::value::Sprint(f.at("ns")), "/zelk/m/1");
  EXPECT_EQ(pkg::value::Sprint(f.at("grpc-transport")), served.conn()->Transport());
  EXPECT_TRUE(f.contains("conn-state"));
  EXPECT_EQ(pkg::value::Sprint(f.at("error")), "unsupported type: 1(int8) given in metric data");
}

TEST_F(ClientsTest, PublisherLoadUnloadAndInfo) {
  plugin_->on_publisher_unload = [](const rpc::UnloadPublisherRequest&) -> Result<> {
    return Fail(grpchan::StatusError(grpchan::Code::kNotFound, "no task"));
  };
  Served served(plugin_, /*publisher=*/true);
  Publisher client(served.conn(), kTimeout, nullptr);
  ASSERT_TRUE(client.Load("task-1", R"({"file":"/tmp/x"})"));
  auto loads = plugin_->PublisherLoads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].json_config(), R"({"file":"/tmp/x"})");
  // on_info is not set here, and the plugin then answers with the task id it was asked about.
  EXPECT_EQ(*client.Info("task-1"), "task-1");
  EXPECT_EQ(client.Unload("task-1").error().Text(),
            "couldn't receive GRPC unload response from plugin: rpc error: code = NotFound desc = "
            "no task");
}

TEST_F(ClientsTest, AStreamHandsOverABatchPairPerResponseThenOneError) {
  plugin_->chunks = TwoResponses();
  Served served(plugin_);
  Streamer client(served.conn(), kTimeout, nullptr);
  // The queues are filled from a thread of the client's own. The test takes metrics before
  // warnings for each response because they are handed over in that order.
  auto q = client.Stream("task-s");
  ASSERT_TRUE(q);
  // Response one: one good metric (the summary left out) and a warning; response two: one metric
  // and an empty warning batch.
  auto m1 = q->metrics.Recv();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 1u);
  auto w1 = q->warnings.Recv();
  ASSERT_TRUE(w1);
  ASSERT_EQ(w1->size(), 1u);
  EXPECT_EQ((*w1)[0].Message, "w1");
  auto m2 = q->metrics.Recv();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 1u);
  auto w2 = q->warnings.Recv();
  ASSERT_TRUE(w2);
  EXPECT_TRUE(w2->empty());
  // Two levels of optional: the outer one is empty when the queue is closed, the inner one when
  // the stream ended without an error. A single entry therefore marks the end, and its content
  // tells how.
  auto end = q->errors.Recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());  // the normal end
  EXPECT_FALSE(q->errors.Recv());
  EXPECT_FALSE(q->metrics.Recv());
  EXPECT_FALSE(q->warnings.Recv());
}

// Stream itself succeeds on a closed connection. The failure comes through the errors queue, so a
// consumer has to read that queue to learn of it.
TEST_F(ClientsTest, AStreamThatCannotOpenYieldsOneErrorOnly) {
  Served served(plugin_);
  Streamer client(served.conn(), kTimeout, nullptr);
  ASSERT_TRUE(served.conn()->Close());
  auto q = client.Stream("task-s");
  ASSERT_TRUE(q);
  auto end = q->errors.Recv();
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->has_value());
  EXPECT_TRUE(IsGone(**end)) << (*end)->Text();
  EXPECT_FALSE(q->metrics.Recv());
  EXPECT_FALSE(q->warnings.Recv());
  EXPECT_FALSE(q->errors.Recv());
}

TEST_F(ClientsTest, AStreamFailingPartWayHandsTheErrorOn) {
  plugin_->on_collect = [](const rpc::CollectRequest&,
                           rpc::Collector_CollectServer& s) -> Result<> {
    rpc::CollectResponse r;
    *r.add_metric_set() = testing::pluginrpc::MakeMetric(0);
    if (auto sent = s.Send(r); !sent) return sent;
    return Fail(grpchan::StatusError(grpchan::Code::kAborted, "stopped"));
  };
  Served served(plugin_);
  Streamer client(served.conn(), kTimeout, nullptr);
  auto q = client.Stream("task-s");
  // One response gives a metrics batch and a warnings batch, here an empty one. Both are taken
  // before the error is asked for, because the thread hands them over first.
  ASSERT_TRUE(q->metrics.Recv());
  ASSERT_TRUE(q->warnings.Recv());
  auto end = q->errors.Recv();
  ASSERT_TRUE(end && end->has_value());
  // The plugin's status comes through without the prefix that Collect puts before a receive error.
  EXPECT_EQ((*end)->Text(), "rpc error: code = Aborted desc = stopped");
  EXPECT_FALSE(q->metrics.Recv());
}

TEST_F(ClientsTest, CancellingAStreamEndsItsThreadAlsoWithoutAConsumer) {
  // The plugin streams until its context ends.
  plugin_->on_collect = [](const rpc::CollectRequest&,
                           rpc::Collector_CollectServer& s) -> Result<> {
    for (int i = 0;; ++i) {
      rpc::CollectResponse r;
      *r.add_metric_set() = testing::pluginrpc::MakeMetric(i);
      if (auto sent = s.Send(r); !sent) return sent;
      if (s.Context().WaitFor(std::chrono::milliseconds(5))) return {};
    }
  };
  Served served(plugin_);
  Streamer client(served.conn(), kTimeout, nullptr);
  auto q = client.Stream("task-s");
  ASSERT_TRUE(q->metrics.Recv());  // the stream runs; the next batch now waits for a consumer
  client.cancelStreamFn();
  // Nobody takes the waiting batch: the thread gives it up and closes the queues.
  std::optional<std::optional<Error>> end;
  std::optional<Warnings> w;
  // The warnings of the first batch may still be handed over; after that everything closes.
  while ((w = q->warnings.Recv())) {
  }
  // A metrics batch may still turn up. Recv gives nothing only once the queue is closed, so a
  // thread that failed to close it would hang the test here.
  while (q->metrics.Recv()) {
  }
  EXPECT_FALSE(q->warnings.Recv());
}

TEST_F(ClientsTest, AStreamerGoingEndsItsStreams) {
  plugin_->on_collect = [](const rpc::CollectRequest&,
                           rpc::Collector_CollectServer& s) -> Result<> {
    s.Context().Wait();
    return {};
  };
  Served served(plugin_);
  // Lives outside the block, so the queues can still be read after the Streamer's destructor has
  // run.
  StreamQueues q;
  {
    Streamer client(served.conn(), kTimeout, nullptr);
    auto opened = client.Stream("task-s");
    ASSERT_TRUE(opened);
    // The copy refers to the same queues as the original; the closing done by the thread is seen
    // through it.
    q = *opened;
  }
  // The plugin saw the end of its stream; the thread hands the error to a waiting consumer or
  // gives it up, and closes the queues.
  while (q.errors.Recv()) {
  }
  EXPECT_FALSE(q.metrics.Recv());
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
