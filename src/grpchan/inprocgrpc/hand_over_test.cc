// How many hand-overs one in-process call makes: frames written and read, handler threads given
// a job, and threads that had to be woken (a sleeping pool thread, a new one, or a wait on a
// frame or an answer that slept). The counts are per call, whatever the machine's speed: a frame
// or a thread hop more a message shows here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "grpchan/handler_pool.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/inprocgrpc/frame.h"
#include "testing/pluginrpc/fake_plugin.h"

namespace zelk::grpchan::inprocgrpc {
namespace {

namespace sync = pkg::sync;
namespace rpc = plugin_lib::v2::pluginrpc;
using testing::pluginrpc::FakePlugin;

struct Counts {
  HandlerPool::Counts pool;
  HandOverCounts frames;

  static Counts Now() { return Counts{HandlerPool::Default().Counted(), CountedHandOvers()}; }
  Counts operator-(const Counts& before) const {
    return Counts{pool - before.pool, frames - before.frames};
  }
  // Each of these woke a thread that slept.
  uint64_t wakeups() const { return pool.wakeups() + frames.sleeps; }
  std::string Text() const {
    return "jobs " + std::to_string(pool.jobs()) + " (awake " + std::to_string(pool.awake) +
           ", woken " + std::to_string(pool.woken) + ", new " + std::to_string(pool.started) +
           "), frames written " + std::to_string(frames.frames_written) + ", read " +
           std::to_string(frames.frames_read) + ", waits that slept " +
           std::to_string(frames.sleeps);
  }
};

struct Fixture : testing::pluginrpc::PluginChannel {
  Fixture() { Register(); }
};

constexpr int kCalls = 20;

TEST(HandOverTest, AUnaryCallIsOneJobAndAtMostTwoWakeUps) {
  Fixture f;
  ASSERT_TRUE(f.controller->Ping(sync::Context::Background(), {}, {}));
  const Counts before = Counts::Now();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(f.controller->Ping(sync::Context::Background(), {}, {}));
  }
  const Counts c = Counts::Now() - before;
  EXPECT_EQ(c.pool.jobs(), uint64_t{kCalls}) << c.Text();
  EXPECT_EQ(c.frames.frames_written, 0u) << c.Text();
  EXPECT_EQ(c.frames.frames_read, 0u) << c.Text();
  // At worst the handler's thread and the caller both slept.
  EXPECT_LE(c.wakeups(), uint64_t{2 * kCalls}) << c.Text();
}

// Each case: the chunks of a call, and whether both ends pass the library's objects beside the
// messages (whose writer sleeps at once on a full queue).
struct StreamCase {
  int chunks;
  bool local;
};

TEST(HandOverTest, AStreamIsOneJobAFrameAMessageAndAtMostAWakeUpAFrame) {
  for (const StreamCase& sc : {StreamCase{1, false}, StreamCase{50, false}, StreamCase{50, true}}) {
    SCOPED_TRACE(std::to_string(sc.chunks) + " chunks, local " + std::to_string(sc.local));
    Fixture f;
    f.plugin->takes_local = sc.local;
    f.plugin->chunks = testing::pluginrpc::MakeChunks(sc.chunks * 2, 2);
    const auto n = static_cast<uint64_t>(sc.chunks);

    // Collect: the request one way, the chunks the other.
    const Counts before_collect = Counts::Now();
    for (int i = 0; i < kCalls; ++i) {
      rpc::CollectRequest req;
      req.set_task_id("t");
      auto stream = f.collector->Collect(sync::Context::Background(), req, {});
      ASSERT_TRUE(stream) << stream.error().Text();
      uint64_t got = 0;
      for (;;) {
        auto chunk = (*stream)->Recv();
        if (!chunk) break;
        ++got;
      }
      ASSERT_EQ(got, n);
    }
    const Counts collect = Counts::Now() - before_collect;
    EXPECT_EQ(collect.pool.jobs(), uint64_t{kCalls}) << collect.Text();
    EXPECT_EQ(collect.frames.frames_written, kCalls * (n + 1)) << collect.Text();
    EXPECT_EQ(collect.frames.frames_read, kCalls * (n + 1)) << collect.Text();
    // A frame wakes at most its reader or its writer; the two reads that find the stream's end
    // and the call's thread at most three more.
    EXPECT_LE(collect.wakeups(), kCalls * (n + 4)) << collect.Text();

    // Publish: the chunks one way, the one response the other.
    const Counts before_publish = Counts::Now();
    for (int i = 0; i < kCalls; ++i) {
      auto stream = f.publisher->Publish(sync::Context::Background(), {});
      ASSERT_TRUE(stream) << stream.error().Text();
      for (const auto& chunk : f.plugin->chunks) {
        rpc::PublishRequest req;
        *req.mutable_metric_set() = chunk.metric_set();
        ASSERT_TRUE((*stream)->Send(req));
      }
      auto out = (*stream)->CloseAndRecv();
      ASSERT_TRUE(out) << out.error().Text();
    }
    const Counts publish = Counts::Now() - before_publish;
    EXPECT_EQ(publish.pool.jobs(), uint64_t{kCalls}) << publish.Text();
    EXPECT_EQ(publish.frames.frames_written, kCalls * (n + 1)) << publish.Text();
    EXPECT_EQ(publish.frames.frames_read, kCalls * (n + 1)) << publish.Text();
    EXPECT_LE(publish.wakeups(), kCalls * (n + 4)) << publish.Text();
  }
}

}  // namespace
}  // namespace zelk::grpchan::inprocgrpc
