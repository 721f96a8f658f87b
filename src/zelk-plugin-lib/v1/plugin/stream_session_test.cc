// The stream session over an endpoint of queues: no RPC framework, so it runs under TSan too.
#include "zelk-plugin-lib/v1/plugin/stream_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "pkg/log/log.h"
#include "testing/pluginlibv1/scripted_stream.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace sync = pkg::sync;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::zelk::testing::pluginlibv1::Metrics;
using ::zelk::testing::pluginlibv1::ScriptedStream;
using ::zelk::testing::pluginlibv1::StreamSide;

class QueueEndpoint final : public StreamEndpoint {
 public:
  sync::Channel<rpc::CollectArg> in{64};
  sync::Channel<rpc::CollectReply> out{1024};

  bool Read(rpc::CollectArg* msg) override {
    auto v = in.Recv();
    if (!v) return false;
    *msg = std::move(*v);
    return true;
  }
  bool Write(const rpc::CollectReply& msg) override { return out.TrySend(msg); }

  // The next reply within `timeout`.
  std::optional<rpc::CollectReply> Next(milliseconds timeout = milliseconds(10000)) {
    std::optional<rpc::CollectReply> r;
    sync::Select().Recv(out, &r).After(timeout).Run();
    return r;
  }
};

// Runs one session on a thread of its own until the plugin's body returns.
class Session {
 public:
  Session(ScriptedStream& plugin, StreamSettings& settings, QueueEndpoint& ep,
          std::string task_id = "t-1") {
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([&plugin, &settings, &ep, ctx = ctx, cancel = cancel, task_id, this] {
      RunStreamSession(plugin, settings, ep, ctx, cancel, task_id, [&](const Result<void>& r) {
        result_ = r;
        ep.in.Close();
      });
      finished_.Close();
    });
    side_ = plugin.sessions.Recv();
  }
  ~Session() {
    cancel_();
    thread_.join();
  }
  StreamSide& side() { return *side_; }
  // Waits for the session to end; its result.
  std::optional<Result<void>> Wait(milliseconds timeout = milliseconds(10000)) {
    if (!finished_.WaitFor(timeout)) return std::nullopt;
    return result_;
  }
  void CancelCall() { cancel_(); }

 private:
  std::function<void()> cancel_;
  std::optional<StreamSide> side_;
  sync::Signal finished_;
  Result<void> result_;
  std::jthread thread_;
};

std::vector<int64_t> Values(const rpc::CollectReply& r) {
  std::vector<int64_t> out;
  for (const auto& m : r.metrics_reply().metrics()) out.push_back(m.int64_data());
  return out;
}

TEST(StreamSessionTest, BatchesByCountAndKeepsTheRestForTheTimer) {
  auto sink = pkg::log::CaptureForTest();
  ScriptedStream plugin;
  StreamSettings settings;
  settings.max_metrics_buffer = 3;
  settings.max_collect_duration = std::chrono::nanoseconds(seconds(3600)).count();
  QueueEndpoint ep;
  {
    Session s(plugin, settings, ep);
    ASSERT_TRUE(s.side().metrics.Send(Metrics(7)));
    auto first = ep.Next();
    auto second = ep.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Values(*first), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(Values(*second), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_FALSE(first->has_error());
    plugin.end.Close();
    ASSERT_TRUE(s.Wait());
  }
  // The seventh waited for a timer that never fired; the end of the call drops it.
  EXPECT_EQ(ep.out.Len(), 0u);
}

TEST(StreamSessionTest, TheTimerSendsWhatIsBuffered) {
  ScriptedStream plugin;
  StreamSettings settings;
  settings.max_metrics_buffer = 3;
  settings.max_collect_duration = std::chrono::nanoseconds(milliseconds(50)).count();
  QueueEndpoint ep;
  Session s(plugin, settings, ep);
  ASSERT_TRUE(s.side().metrics.Send(Metrics(7)));
  std::vector<std::vector<int64_t>> batches;
  while (batches.size() < 3) {
    auto r = ep.Next();
    ASSERT_TRUE(r);
    if (r->metrics_reply().metrics_size() > 0) batches.push_back(Values(*r));
  }
  EXPECT_EQ(batches[2], (std::vector<int64_t>{6}));
  plugin.end.Close();
}

TEST(StreamSessionTest, WithoutMaximumEachListLeavesAtOnce) {
  ScriptedStream plugin;
  StreamSettings settings;  // 0 and 10 s
  QueueEndpoint ep;
  Session s(plugin, settings, ep);
  ASSERT_TRUE(s.side().metrics.Send(Metrics(2)));
  ASSERT_TRUE(s.side().metrics.Send({}));  // ignored
  ASSERT_TRUE(s.side().metrics.Send(Metrics(1)));
  auto a = ep.Next();
  auto b = ep.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Values(*a).size(), 2u);
  EXPECT_EQ(Values(*b).size(), 1u);
  plugin.end.Close();
}

TEST(StreamSessionTest, UnsupportedValueDropsTheRestOfItsList) {
  auto sink = pkg::log::CaptureForTest();
  for (int64_t max : {0, 10}) {
    ScriptedStream plugin;
    StreamSettings settings;
    settings.max_metrics_buffer = max;
    settings.max_collect_duration = std::chrono::nanoseconds(seconds(3600)).count();
    QueueEndpoint ep;
    Session s(plugin, settings, ep);
    auto list = Metrics(5);
    list[2].Data = int8_t{1};
    ASSERT_TRUE(s.side().metrics.Send(list));
    if (max == 0) {
      auto r = ep.Next();
      ASSERT_TRUE(r);
      EXPECT_EQ(Values(*r), (std::vector<int64_t>{0, 1}));
    }
    // A list after it still goes through the same buffer.
    ASSERT_TRUE(s.side().metrics.Send(Metrics(8)));
    if (max == 10) {
      auto r = ep.Next();
      ASSERT_TRUE(r);
      EXPECT_EQ(Values(*r), (std::vector<int64_t>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7}));
    }
    plugin.end.Close();
    ASSERT_TRUE(s.Wait());
  }
  EXPECT_EQ(sink->WithMessage("can't convert metric to protocol buffer").size(), 2u);
}

TEST(StreamSessionTest, ErrorTextsTravelAsRepliesOfTheirOwn) {
  ScriptedStream plugin;
  StreamSettings settings;
  QueueEndpoint ep;
  Session s(plugin, settings, ep);
  ASSERT_TRUE(s.side().errors.Send("disk full"));
  auto r = ep.Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_error());
  EXPECT_EQ(r->error().error(), "disk full");
  EXPECT_FALSE(r->has_metrics_reply());
  plugin.end.Close();
}

TEST(StreamSessionTest, RequestsAndSettingUpdates) {
  auto sink = pkg::log::CaptureForTest();
  ScriptedStream plugin;
  StreamSettings settings;
  QueueEndpoint ep;
  Session s(plugin, settings, ep);

  rpc::CollectArg first;
  first.mutable_metrics_arg()->add_metrics()->add_namespace_()->set_value("a");
  first.set_maxmetricsbuffer(50);
  first.set_maxcollectduration(1'500'000'000);
  ASSERT_TRUE(ep.in.Send(first));
  auto req = s.side().requests.Recv();
  ASSERT_TRUE(req);
  ASSERT_EQ(req->size(), 1u);
  EXPECT_EQ((*req)[0].Namespace.String(), "/a");
  EXPECT_EQ(settings.max_metrics_buffer.load(), 50);
  EXPECT_EQ(settings.max_collect_duration.load(), 1'500'000'000);
  auto logged = sink->WithMessage("setting max collect duration option");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.at("value").AsString(), "1.5 seconds");

  // Zero and negative values, and configuration updates, change nothing; an empty request list
  // still reaches the plugin.
  rpc::CollectArg later;
  later.set_maxmetricsbuffer(-1);
  later.set_other("{}");
  later.mutable_metrics_arg();
  ASSERT_TRUE(ep.in.Send(later));
  auto empty = s.side().requests.Recv();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(settings.max_metrics_buffer.load(), 50);

  // Closing the daemon's side ends the receive task, which closes the request queue.
  ep.in.Close();
  EXPECT_FALSE(s.side().requests.Recv());
  plugin.end.Close();
  ASSERT_TRUE(s.Wait());
}

TEST(StreamSessionTest, EndsWhenThePluginStoppedReadingRequests) {
  ScriptedStream plugin;
  plugin.body = [](const StreamSide&) { return Result<void>(Fail("collector gave up")); };
  StreamSettings settings;
  QueueEndpoint ep;
  rpc::CollectArg arg;
  arg.mutable_metrics_arg()->add_metrics();
  ASSERT_TRUE(ep.in.Send(arg));
  ASSERT_TRUE(ep.in.Send(arg));
  Session s(plugin, settings, ep);
  auto result = s.Wait();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Text(), "collector gave up");
}

TEST(StreamSessionTest, TheEndOfTheCallEndsTheTasksAndThePlugin) {
  ScriptedStream plugin;
  StreamSettings settings;
  QueueEndpoint ep;
  Session s(plugin, settings, ep);
  s.CancelCall();
  EXPECT_TRUE(s.side().ctx.WaitFor(seconds(10)));
  auto result = s.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(StreamSessionTest, TwoStreamsHaveTheirOwnQueues) {
  ScriptedStream plugin;
  StreamSettings settings;
  QueueEndpoint ep_a, ep_b;
  Session a(plugin, settings, ep_a, "a");
  Session b(plugin, settings, ep_b, "b");
  ASSERT_FALSE(a.side().metrics == b.side().metrics);
  ASSERT_TRUE(b.side().metrics.Send(Metrics(2)));
  ASSERT_TRUE(a.side().metrics.Send(Metrics(1)));
  auto ra = ep_a.Next();
  auto rb = ep_b.Next();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(Values(*ra).size(), 1u);
  EXPECT_EQ(Values(*rb).size(), 2u);
  plugin.end.Close();
}

TEST(StreamSessionTest, TaskIdFromMetadata) {
  EXPECT_EQ(StreamTaskId(true, {"t-1"}), "t-1");
  EXPECT_EQ(StreamTaskId(true, {"t-1", "t-2"}), "not-set");
  EXPECT_EQ(StreamTaskId(true, {}), "not-set");
  EXPECT_EQ(StreamTaskId(false, {}), "not-set");
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
