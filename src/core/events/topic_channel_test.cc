/*
 * Exercises delivery, loss, closing and concurrency of the topic channel through its public calls.
 * Most tests run on one thread and read with TryRecv, which works because Publish has filled the
 * queues by the time it returns. The last channel test adds real publisher and reader threads and
 * relies on a strict order of joining and closing.
 */
#include "core/events/topic_channel.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::core::events {
namespace {

using namespace std::chrono_literals;
using pkg::sync::RecvStatus;

std::vector<ChannelMessage> Msgs(std::initializer_list<std::string> payloads) {
  std::vector<ChannelMessage> out;
  for (const auto& p : payloads) out.push_back(ChannelMessage::New(p));
  return out;
}

// Takes what is buffered now and never waits, so it is meant for queues to which nobody is
// publishing at the same time.
std::vector<std::string> Drain(const pkg::sync::Channel<ChannelMessage>& q) {
  std::vector<std::string> out;
  while (auto m = q.TryRecv()) out.push_back(m->Payload);
  return out;
}

TEST(TopicChannel, DeliversToEverySubscriberOfExactlyThatTopic) {
  TopicChannel ch;
  auto a = ch.Subscribe("error.scheduler.newTask").value();
  auto b = ch.Subscribe("error.scheduler.newTask").value();
  // This name is a prefix of the topic used above. It must receive nothing, as topics match by the
  // whole name and form no hierarchy.
  auto other = ch.Subscribe("error.scheduler").value();
  EXPECT_EQ(a.Cap(), 1000u);

  auto sent = Msgs({"one", "two"});
  ASSERT_TRUE(ch.Publish("error.scheduler.newTask", sent));

  auto m1 = a.TryRecv();
  ASSERT_TRUE(m1);
  // The copy keeps the UUID of the message that was sent; only the acknowledgement is separate.
  EXPECT_EQ(m1->UUID, sent[0].UUID);
  EXPECT_EQ(m1->Payload, "one");
  EXPECT_TRUE(m1->Metadata.empty());
  EXPECT_EQ(Drain(a), std::vector<std::string>{"two"});
  EXPECT_EQ(Drain(b), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(Drain(other).empty());

  // Each subscriber acknowledges its own copy.
  auto c = ch.Subscribe("t").value();
  auto d = ch.Subscribe("t").value();
  ASSERT_TRUE(ch.Publish("t", Msgs({"x"})));
  auto mc = c.TryRecv();
  auto md = d.TryRecv();
  ASSERT_TRUE(mc && md);
  EXPECT_TRUE(mc->Ack());
  // A second acknowledgement of the same copy reports false, because the first call already did
  // it.
  EXPECT_FALSE(mc->Ack());
  EXPECT_TRUE(mc->Acked().IsClosed());
  EXPECT_FALSE(md->Acked().IsClosed());
}

TEST(TopicChannel, NothingIsKeptForLaterSubscribers) {
  TopicChannel ch;
  ASSERT_TRUE(ch.Publish("error.scheduler.newTask", Msgs({"lost"})));
  auto late = ch.Subscribe("error.scheduler.newTask").value();
  RecvStatus st;
  EXPECT_FALSE(late.TryRecv(&st));
  // kEmpty shows that the queue is open and simply missed the earlier message.
  EXPECT_EQ(st, RecvStatus::kEmpty);
}

TEST(TopicChannel, AFullSubscriberLosesMessagesAndNobodyWaits) {
  auto sink = pkg::log::CaptureForTest();
  TopicChannel ch;  // the real 1000-message buffer
  auto stalled = ch.Subscribe("t").value();
  auto reader = ch.Subscribe("t").value();

  std::vector<std::string> got;
  // Sends 0 to 1000, one more than a queue holds. The reader takes each message at once, so its
  // queue never has more than one, while the stalled queue fills with 0 to 999 and loses message
  // 1000.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(ch.Publish("t", Msgs({std::to_string(i)})));
    if (auto m = reader.TryRecv()) got.push_back(m->Payload);
  }
  EXPECT_EQ(got.size(), 1001u);  // the subscriber that keeps up loses nothing
  auto kept = Drain(stalled);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), "999");
  auto dropped = sink->WithMessage("Subscriber's buffer is full, message dropped");
  // One line for one lost message; the subscriber that kept up causes none.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(dropped[0].fields.at("topic")), "t");
}

TEST(TopicChannel, CloseEndsEveryQueue) {
  TopicChannel ch(4);
  auto q = ch.Subscribe("t").value();
  ASSERT_TRUE(ch.Publish("t", Msgs({"buffered"})));
  ASSERT_TRUE(ch.Close());
  ASSERT_TRUE(ch.Close());  // again: nothing happens
  EXPECT_TRUE(ch.IsClosed());

  // Closing does not discard the buffer: the message sent before Close is still delivered, and
  // only the next read reports the end.
  auto m = q.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "buffered");
  EXPECT_FALSE(q.Recv());  // drained, then the end

  auto sub = ch.Subscribe("t");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "pub/sub is closed");
  auto pub = ch.Publish("t", Msgs({"late"}));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Text(), "pub/sub is closed");
}

TEST(TopicChannel, ASubscriberThatClosedItsQueueIsForgotten) {
  auto sink = pkg::log::CaptureForTest();
  TopicChannel ch(1);
  auto gone = ch.Subscribe("t").value();
  gone.Close();
  // With room for one message, three publishes would log drops if the closed queue were taken for
  // a full one. The first publish removes it instead, and the other two find no subscriber.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Publish("t", Msgs({"x"})));
  EXPECT_FALSE(sink->Contains("Subscriber's buffer is full, message dropped"));
}

TEST(TopicChannel, ConcurrentPublishersAndSubscribers) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 200;
  constexpr int kSubscribers = 3;
  TopicChannel ch;
  std::vector<pkg::sync::Channel<ChannelMessage>> queues;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(ch.Subscribe("t").value());

  // Sized before the threads start, and each reader appends only to its own slot, so no lock is
  // needed.
  std::vector<std::vector<std::string>> received(kSubscribers);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      while (auto m = queues[i].Recv()) {
        m->Ack();
        received[i].push_back(m->Payload);
      }
    });
  }
  {
    // These threads join at the end of this block, before the channel is closed; a publish that
    // came after Close would fail its assertion.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        for (int n = 0; n < kPerPublisher; ++n) {
          ASSERT_TRUE(ch.Publish("t", Msgs({std::to_string(p) + ":" + std::to_string(n)})));
        }
      });
    }
    // A subscriber joining while messages flow gets a consistent queue of its own.
    auto joiner = ch.Subscribe("t").value();
    // Adds a topic to the map while publishers are using it; the returned queue is dropped on
    // purpose.
    ch.Subscribe("other").value();
    // Closing during the traffic lets publishers meet a closed queue and prune it while they
    // deliver to the others.
    joiner.Close();
  }
  // Closing lets the readers drain their queues and leave their loops. Clearing the vector then
  // joins them, which makes the received lists safe to read below.
  ASSERT_TRUE(ch.Close());
  readers.clear();

  for (int i = 0; i < kSubscribers; ++i) {
    // Each subscriber gets 4 * 200 = 800 messages. That is under the buffer of 1000, so nothing is
    // dropped even if a reader is not scheduled until the end.
    ASSERT_EQ(received[i].size(), size_t{kPublishers * kPerPublisher});
    // Each publisher's messages arrive in the order they were published.
    std::vector<int> next(kPublishers, 0);
    for (const auto& payload : received[i]) {
      // Takes the publisher from the first character, so "2:17" belongs to publisher 2. This needs
      // publisher numbers of a single digit.
      int p = payload[0] - '0';
      EXPECT_EQ(payload, std::to_string(p) + ":" + std::to_string(next[p]));
      ++next[p];
    }
  }
}

TEST(ChannelMessage, FreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = ChannelMessage::New("").UUID;
    EXPECT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  // A repeated UUID would leave the set smaller than the number of messages made.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zelk::core::events
