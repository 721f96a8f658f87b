// The publishing service with a real publisher context manager, driven through the protocol's
// stubs over gRPC on 127.0.0.1 and over the in-process channel.
#include "zelk-plugin-lib/v2/internal/service/publish_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/plugins.h"
#include "testing/v2plugin/served.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

namespace rpc = pluginrpc;
using ::testing::ElementsAre;
using testing::v2plugin::Served;
using testing::v2plugin::TestCollector;
using testing::v2plugin::TestPublisher;
using testing::v2plugin::Transport;
using namespace std::chrono_literals;

// Metric `i` is named /pub/m<i> and holds `i` as a 64-bit integer, so a test can tell by name
// which metric it got: 206 gives /pub/m206. It goes through toGRPCMetric, so the wire form is the
// one the library itself writes.
rpc::Metric WireMetric(int i) {
  Metric m;
  m.Namespace_ = {{"", "pub", ""}, {"", "m" + std::to_string(i), ""}};
  m.Value_ = int64_t{i};
  m.Timestamp_ = TimePoint(std::chrono::seconds(1700000000));
  rpc::Metric out;
  toGRPCMetric(m, &out);
  return out;
}

// Runs each test once per transport. A test sets the hooks of `plugin_`, calls Serve, loads its
// tasks and then publishes; Load and Publish need the `client_` that Serve makes. Members are
// destroyed in reverse order, so the client goes before the server it talks to.
class PublishServiceTest : public ::testing::TestWithParam<Transport> {
 protected:
  PublishServiceTest() {
    logger_->SetSink(sink_);
    // The service checks the level before it builds its debug entries, so without this the "GRPC
    // ... received" texts would never reach `sink_`.
    logger_->SetLevel(pkg::log::Level::kDebug);
  }

  void Serve() {
    // Manager and service both get `ctx_`, so the entries of both end in `sink_`.
    manager_ = plugins::publisher::proxy::NewContextManager(ctx_, plugin_, nullptr);
    auto service = NewPublishingService(ctx_, manager_);
    served_ = std::make_unique<Served>(GetParam(), [&](grpchan::ServiceRegistry& r) {
      return rpc::RegisterHandlerPublisher(r, service);
    });
    ASSERT_TRUE(served_->status()) << served_->status().error().Text();
    client_ = rpc::NewPublisherChannelClient(served_->channel());
  }
  Result<void> Load(const std::string& task, const std::string& config = "{}") {
    rpc::LoadPublisherRequest req;
    req.set_task_id(task);
    req.set_json_config(config);
    auto r = client_->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  // One publish of `chunks` request messages.
  Result<rpc::PublishResponse> Publish(const std::vector<rpc::PublishRequest>& chunks) {
    // With no chunks the stream is opened and closed at once, which the service sees as an end of
    // stream with nothing gathered.
    auto stream = client_->Publish(Deadline(), {});
    if (!stream) return Unexpected(stream.error());
    for (const auto& c : chunks) {
      if (auto sent = (*stream)->Send(c); !sent) return Unexpected(sent.error());
    }
    return (*stream)->CloseAndRecv();
  }
  // Holds the metrics numbered `from` to `from + n - 1`: Chunk("t1", 200, 7) carries 200 to 206.
  static rpc::PublishRequest Chunk(const std::string& task, int from, int n) {
    rpc::PublishRequest req;
    req.set_task_id(task);
    for (int i = from; i < from + n; ++i) *req.add_metric_set() = WireMetric(i);
    return req;
  }
  // Gives each call its own limit of 30 seconds, so that a stuck call fails instead of hanging the
  // test. The cancel functions are kept until the fixture goes away.
  pkg::sync::Context Deadline() {
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 30s);
    cancels_.push_back(cancel);
    return ctx;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  // Initialised from `logger_`, so it has to stay declared after it.
  pkg::sync::Context ctx_ =
      plugins::common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_));
  std::shared_ptr<TestPublisher> plugin_ = std::make_shared<TestPublisher>();
  std::shared_ptr<plugins::publisher::proxy::ContextManager> manager_;
  std::unique_ptr<Served> served_;
  std::unique_ptr<rpc::PublisherClient> client_;
  std::vector<pkg::sync::CancelFunc> cancels_;
};

INSTANTIATE_TEST_SUITE_P(Transports, PublishServiceTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess),
                         [](const auto& info) { return TransportName(info.param); });

TEST_P(PublishServiceTest, TheChunksOfAStreamAreOnePublish) {
  std::vector<std::string> tasks;
  std::vector<size_t> counts;
  std::string last;
  // The service answers a successful publish after this hook has returned, so the locals it fills
  // are complete once Publish comes back.
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    counts.push_back(ctx.Count());
    // The two tasks differ in their configured name, which shows whose context the publish ran in.
    tasks.push_back(ctx.ConfigValue("name").value_or(""));
    last = ctx.ListAllMetrics().back()->Namespace()->String();
    ctx.AddWarning("published " + std::to_string(ctx.Count()));
    return {};
  };
  Serve();
  ASSERT_TRUE(Load("t1", R"({"name":"first"})"));
  ASSERT_TRUE(Load("t2", R"({"name":"second"})"));
  // 100 + 100 + 7 metrics numbered 0 to 206: one call of the hook with 207 of them, and /pub/m206
  // at the end shows that the order holds across chunks.
  auto r = Publish({Chunk("t1", 0, 100), Chunk("t1", 100, 100), Chunk("t1", 200, 7)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(counts, ElementsAre(207));
  EXPECT_EQ(last, "/pub/m206");
  ASSERT_EQ(r->warnings_size(), 1);
  EXPECT_EQ(r->warnings(0).message(), "published 207");
  EXPECT_GT(r->warnings(0).timestamp().sec(), 0);

  // Chunks naming different tasks publish under the last one.
  ASSERT_TRUE(Publish({Chunk("t1", 0, 1), Chunk("t2", 1, 1)}));
  // The service overwrites its task id with each message, so both metrics go to t2 in a single
  // publish and `tasks` gains one entry, not two.
  EXPECT_THAT(tasks, ElementsAre("first", "second"));

  // Nothing to publish: nothing is asked of the plugin.
  auto empty = Publish({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->warnings_size(), 0);
  // Still the two publishes from above; the empty stream was answered by the service itself.
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_TRUE(sink_->Contains("nothing to publish, request will be ignored"));
}

TEST_P(PublishServiceTest, MetricsThatDoNotConvertAreDropped) {
  std::vector<size_t> counts;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    counts.push_back(ctx.Count());
    return {};
  };
  Serve();
  ASSERT_TRUE(Load("t1"));
  rpc::PublishRequest req = Chunk("t1", 0, 3);
  // Of the three metrics, number 1 gets a type the conversion does not know and number 2 loses its
  // value, so only number 0 is published. A bad metric costs an error entry, not the call.
  req.mutable_metric_set(1)->set_type(static_cast<::pluginrpc::MetricType>(7));
  req.mutable_metric_set(2)->clear_value();
  ASSERT_TRUE(Publish({req}));
  EXPECT_THAT(counts, ElementsAre(1));
  auto dropped = sink_->WithMessage("can't read metric from GRPC stream");
  ASSERT_EQ(dropped.size(), 2u);
  // Entries come in the order of the metrics: the first is for the type of number 1, the second
  // for the missing value of number 2.
  EXPECT_EQ(pkg::value::Sprint(dropped[0].fields.at("error")),
            "can't convert metric type from GRPC structure: unknown metric type: 7 (7)");
  EXPECT_EQ(pkg::value::Sprint(dropped[1].fields.at("error")),
            "can't convert metric value from GRPC structure: unknown type of metric value: <nil>");
}

TEST_P(PublishServiceTest, ErrorsOfThePublishReachTheCaller) {
  // `entered` tells the test that the plugin is inside a publish, and `release` lets that publish
  // finish; between the two the task is certain to be busy.
  pkg::sync::Signal entered;
  pkg::sync::Signal release;
  std::atomic<int> calls = 0;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    ++calls;
    ctx.AddWarning("partial");
    // Returns before either signal is touched, so the failing task does not block and does not
    // mark the t1 publish as entered.
    if (ctx.ConfigValue("mode") == "fail") return Fail("sink refused");
    entered.Close();
    release.Wait();
    return {};
  };
  Serve();
  ASSERT_TRUE(Load("fail", R"({"mode":"fail"})"));
  auto failed = Publish({Chunk("fail", 0, 1)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(grpchan::MessageOf(failed.error()),
            "user-defined Publish method ended with error: sink refused");

  // This task was never loaded, so the manager refuses it without calling the plugin.
  auto unknown = Publish({Chunk("nobody", 0, 1)});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(grpchan::MessageOf(unknown.error()), "can't find a context for a given id: nobody");

  ASSERT_TRUE(Load("t1"));
  std::thread first([&] { EXPECT_TRUE(Publish({Chunk("t1", 0, 2)})); });
  // Without this wait the second publish could arrive first, take the task itself and block on
  // `release`, which is closed only further down.
  entered.Wait();
  auto busy = Publish({Chunk("t1", 0, 1)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(grpchan::MessageOf(busy.error()),
            "can't process publish request, other request for the same id (t1) is in progress");
  release.Close();
  first.join();
  // One call for the failing task and one for the first publish of t1; the unknown and the busy
  // request never got as far as the plugin.
  EXPECT_EQ(calls.load(), 2);
}

// A caller that gives its publish up ends the publish context on both transports: plugin code
// waiting on a peer learns it through Done() and returns.
TEST_P(PublishServiceTest, ThePublishContextEndsWhenTheCallerGivesUp) {
  pkg::sync::Signal entered;
  std::atomic<bool> saw_end = false;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    entered.Close();
    // Waits at most 30 seconds, so a context that never ends shows up as false rather than as a
    // plugin stuck for ever.
    saw_end = ctx.Done().WaitFor(30s);
    return Fail("peer never answered");
  };
  Serve();
  ASSERT_TRUE(Load("t1"));
  // A context of its own instead of Deadline(), because the test has to end the call by hand.
  auto [call, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  std::thread caller([&, call = call] {
    auto stream = client_->Publish(call, {});
    ASSERT_TRUE(stream) << stream.error().Text();
    ASSERT_TRUE((*stream)->Send(Chunk("t1", 0, 1)));
    EXPECT_FALSE((*stream)->CloseAndRecv());
  });
  // Cancelling earlier could end the call before the plugin is reached, and the hook would then
  // never run.
  entered.Wait();
  cancel();
  caller.join();
  // The caller can get its failure back before the hook has noticed the end, so the flag is polled
  // instead of read once.
  EXPECT_TRUE(::zelk::testing::support::Eventually([&] { return saw_end.load(); }, 10s));
}

// A histogram that a collector adds reaches a publisher as the same table: the collect reply
// carries its bounds sorted, and the publisher's side reads them back.
TEST_P(PublishServiceTest, HistogramsTravelFromCollectorToPublisherUnchanged) {
  // The points are listed out of order, and their counts add up to Count: 7 + 2 + 4 = 13. On the
  // wire they have to come out as bounds 1, 5, 10 with values 2, 4, 7.
  const plugin::Histogram sent{.DataPoints = {{10, 7}, {1, 2}, {5, 4}}, .Count = 13, .Sum = 70};
  auto collector = std::make_shared<TestCollector>();
  collector->on_collect = [&](plugin::CollectContext& ctx) {
    return ctx.AddMetric("/h/latency", sent);
  };
  auto collector_manager = plugins::collector::proxy::NewContextManager(
      ctx_, NewCollector("c", "1", collector), nullptr);
  auto collect_service = NewCollectService(ctx_, collector_manager, 100);
  // A second server beside the fixture's own: the test collects from this one and publishes to the
  // other, standing between them as the daemon does.
  Served collector_served(GetParam(), [&](grpchan::ServiceRegistry& r) {
    return rpc::RegisterHandlerCollector(r, collect_service);
  });
  ASSERT_TRUE(collector_served.status());
  auto collector_client = rpc::NewCollectorChannelClient(collector_served.channel());
  rpc::LoadCollectorRequest load;
  load.set_task_id("c1");
  load.set_json_config("{}");
  ASSERT_TRUE(collector_client->Load(Deadline(), load, {}));
  rpc::CollectRequest collect;
  collect.set_task_id("c1");
  auto stream = collector_client->Collect(Deadline(), collect, {});
  ASSERT_TRUE(stream);
  auto reply = (*stream)->Recv();
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(reply->metric_set_size(), 1);
  const auto& wire = reply->metric_set(0).value().v_histogram();
  // Bounds and values are parallel lists, so sorting has to move each count along with its bound:
  // the 7 given for bound 10 ends up last in both.
  EXPECT_EQ(std::vector<double>(wire.bounds().begin(), wire.bounds().end()),
            (std::vector<double>{1, 5, 10}));
  EXPECT_EQ(std::vector<double>(wire.values().begin(), wire.values().end()),
            (std::vector<double>{2, 4, 7}));

  plugin::Histogram received;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    received = std::get<plugin::Histogram>(ctx.ListAllMetrics()[0]->Value());
    return {};
  };
  Serve();
  ASSERT_TRUE(Load("p1"));
  // The collected wire record is copied in as it is, so the publisher reads exactly what the
  // collector's side wrote.
  rpc::PublishRequest req;
  req.set_task_id("p1");
  *req.add_metric_set() = reply->metric_set(0);
  ASSERT_TRUE(Publish({req}));
  EXPECT_EQ(received, sent);
}

// Received metrics with the same tags share one table; a publisher that changes the tags of one,
// now or later through the table it kept, changes no other.
TEST_P(PublishServiceTest, APublisherChangingOneMetricsTagsChangesNoOther) {
  // Holds the metrics by shared pointer, so they can still be inspected after the publish has
  // ended.
  std::vector<std::shared_ptr<plugin::Metric>> seen;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    seen = ctx.ListAllMetrics();
    // Compares pointers, not contents: metrics 0 and 2 come from different chunks and still use
    // one table. The const overload is needed here, as the other one hands out a table for
    // changing.
    EXPECT_EQ(std::as_const(*seen[0]).Tags(), std::as_const(*seen[2]).Tags());
    // Asking for a changeable table has to separate metric 0 from the shared one; otherwise the
    // writes through `kept` would show up in metrics 1 and 2.
    plugin::TagMap* kept = seen[0]->Tags();
    (*kept)["edited"] = "yes";
    seen[2]->Tags()->erase("dc");
    // Later, through the table it kept.
    (*kept)["host"] = "h9";
    return {};
  };
  Serve();
  ASSERT_TRUE(Load("t1"));
  const plugin::TagMap tags{{"dc", "eu"}, {"host", "h1"}};
  // Metrics 0 and 1 travel in the first chunk, 2 and 3 in the second. Number 1 is never edited and
  // shows whether a change leaks.
  std::vector<rpc::PublishRequest> chunks = {Chunk("t1", 0, 2), Chunk("t1", 2, 2)};
  for (auto& c : chunks) {
    for (auto& m : *c.mutable_metric_set()) m.mutable_tags()->insert(tags.begin(), tags.end());
  }
  // The last metric has other tags.
  (*chunks[1].mutable_metric_set(1)->mutable_tags())["host"] = "h2";
  ASSERT_TRUE(Publish(chunks));
  ASSERT_EQ(seen.size(), 4u);
  // Reads through the const overload, so that the check itself does not separate a table that is
  // still shared.
  auto tags_of = [&](size_t i) { return *std::as_const(*seen[i]).Tags(); };
  // Number 0 has both edits, including the one made after metric 2 was changed; number 2 has lost
  // only "dc" and keeps host h1, not h9.
  EXPECT_EQ(tags_of(0), (plugin::TagMap{{"dc", "eu"}, {"edited", "yes"}, {"host", "h9"}}));
  EXPECT_EQ(tags_of(1), tags);
  EXPECT_EQ(tags_of(2), (plugin::TagMap{{"host", "h1"}}));
  EXPECT_EQ(tags_of(3), (plugin::TagMap{{"dc", "eu"}, {"host", "h2"}}));
}

TEST_P(PublishServiceTest, LoadUnloadAndInfo) {
  plugin_->on_info = [](plugin::Context&) -> nlohmann::json { return {{"ok", true}}; };
  Serve();
  ASSERT_TRUE(Load("t1"));
  // The refused second load leaves the first in place: Info and the first Unload below still find
  // t1.
  auto again = Load("t1");
  ASSERT_FALSE(again);
  EXPECT_EQ(grpchan::MessageOf(again.error()), "context with given id was already defined");
  rpc::InfoRequest info;
  info.set_task_id("t1");
  auto got = client_->Info(Deadline(), info, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->info(), R"({"ok":true})");
  rpc::UnloadPublisherRequest unload;
  unload.set_task_id("t1");
  EXPECT_TRUE(client_->Unload(Deadline(), unload, {}));
  // The same request once more: the first unload removed the id, so this one is an error and not a
  // silent success.
  auto missing = client_->Unload(Deadline(), unload, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(grpchan::MessageOf(missing.error()), "context with given id is not defined");
  EXPECT_TRUE(sink_->Contains("GRPC Unload() received"));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
