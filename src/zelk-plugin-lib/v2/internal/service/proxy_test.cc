/*
 * Plays both ends of the chunk queue against each other, with the request on a thread of its own
 * where a send has to wait for the reader. The cases are the ways a hand-over can end: chunk
 * taken, reader gone, send cancelled, read cancelled, queue closed.
 */
#include "zelk-plugin-lib/v2/internal/service/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/sync/context.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

CollectChunk ChunkOf(int n) {
  CollectChunk c;
  for (int i = 0; i < n; ++i) c.Metrics.push_back(std::make_shared<Metric>());
  return c;
}

TEST(ChunkQueueTest, ChunksAreHandedOverInOrderThenTheEnd) {
  auto [sender, queue] = NewChunkQueue();
  // Without a buffer each Send blocks until a Recv below takes its chunk, so on a single thread
  // the first would never return.
  std::thread request([sender = sender] {
    for (int n : {1, 2, 3}) {
      CollectChunk c = ChunkOf(n);
      EXPECT_EQ(sender.Send(c), ChunkSender::Sent::kTaken);
    }
    sender.Close();
  });
  for (size_t n : {1u, 2u, 3u}) {
    auto c = queue.Recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Metrics.size(), n);
  }
  EXPECT_FALSE(queue.Recv());
  request.join();
}

TEST(ChunkQueueTest, AReaderThatLeavesReleasesTheRequest) {
  auto [sender, queue] = NewChunkQueue();
  std::atomic<int> told = 0;
  sender.OnReaderGone([&] { ++told; });
  std::thread request([sender = sender] {
    CollectChunk c = ChunkOf(1);
    EXPECT_EQ(sender.Send(c), ChunkSender::Sent::kReaderGone);
  });
  {
    // The move leaves `queue` without state, so its own destructor later reports nothing and
    // `told` rises just once.
    ChunkQueue leaving = std::move(queue);  // the reader's end goes out of scope unread
  }
  request.join();
  EXPECT_EQ(told.load(), 1);
  // Told at once when the reader has left already.
  sender.OnReaderGone([&] { ++told; });
  EXPECT_EQ(told.load(), 2);
}

TEST(ChunkQueueTest, ASendThatIsCancelledKeepsItsChunk) {
  auto [sender, queue] = NewChunkQueue();
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  // Cancelled before the send and with no reader waiting, so the context is the one case that can
  // be ready.
  cancel();
  CollectChunk c = ChunkOf(4);
  c.Err = Error("late");
  EXPECT_EQ(sender.Send(c, &ctx), ChunkSender::Sent::kCancelled);
  EXPECT_EQ(c.Metrics.size(), 4u);
  ASSERT_TRUE(c.Err);
  EXPECT_EQ(c.Err->Text(), "late");
}

TEST(ChunkQueueTest, AReaderWaitsOnItsOwnContext) {
  auto [sender, queue] = NewChunkQueue();
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  cancel();
  auto got = queue.Recv(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context canceled");
  // The cancelled read neither closed the queue nor used it up: the sender's end still arrives
  // through it.
  sender.Close();
  auto end = queue.Recv(pkg::sync::Context());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(ChunkQueue().Recv());
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
