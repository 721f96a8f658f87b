/*
 * Checks both implementations behind NewPubSubChannel through their queues and captured log lines.
 * Because failures are not returned by Publish or Subscribe, the log is the only place where the
 * tests can see them. Each test uses a logger of its own, so the counts of log lines cover that
 * test alone.
 */
#include "core/events/pubsub_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::core::events {
namespace {

using pkg::log::Level;
using pkg::sync::RecvStatus;
using pkg::value::Sprint;

// Makes bare messages from given payloads, which keeps these tests independent of the JSON error
// format.
class Payloads final : public Messageable {
 public:
  explicit Payloads(std::vector<std::string> p) : payloads_(std::move(p)) {}
  std::vector<ChannelMessage> ToMessages() const override {
    std::vector<ChannelMessage> out;
    for (const auto& p : payloads_) out.push_back(ChannelMessage::New(p));
    return out;
  }

 private:
  std::vector<std::string> payloads_;
};

// The status is needed because an empty result alone is ambiguous: kEmpty means that the queue is
// still open, whereas an ended queue also returns nothing.
bool NeverDelivers(const pkg::sync::Channel<ChannelMessage>& q) {
  RecvStatus st;
  return !q.TryRecv(&st) && st == RecvStatus::kEmpty;
}

TEST(PubSubChannel, NoopChannelDeliversNothing) {
  auto logger = std::make_shared<pkg::log::Logger>();
  auto sink = pkg::log::CaptureForTest(logger);
  auto ch = NewPubSubChannel(nullptr, pkg::log::Entry(logger));

  auto q = ch->Subscribe("error.control.LoadPlugin");
  ch->Publish("error.control.LoadPlugin", Payloads({"a", "b"}));
  EXPECT_TRUE(NeverDelivers(q));
  EXPECT_TRUE(ch->Close());
  // Closing the do-nothing channel does not end the queues that it handed out.
  EXPECT_TRUE(NeverDelivers(q));

  auto warnings = sink->WithMessage("A noop messages channel!");
  // One warning comes from Subscribe and one from Publish. The two payloads do not count
  // separately, and Close logs nothing.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, Level::kWarning);
  EXPECT_EQ(warnings[1].level, Level::kWarning);
}

TEST(PubSubChannel, PublishesThroughTheTopicChannel) {
  auto logger = std::make_shared<pkg::log::Logger>();
  auto sink = pkg::log::CaptureForTest(logger);
  auto topics = std::make_shared<TopicChannel>();
  auto ch = NewPubSubChannel(topics, pkg::log::Entry(logger));

  auto q = ch->Subscribe("error.control.ActOnPlugins.load");
  ch->Publish("error.control.ActOnPlugins.load", Payloads({"a", "b"}));
  ch->Publish("error.control.ActOnPlugins.kill", Payloads({"nobody listens"}));
  auto a = q.TryRecv();
  auto b = q.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Payload, "a");
  EXPECT_EQ(b->Payload, "b");
  EXPECT_NE(a->UUID, b->UUID);
  EXPECT_TRUE(NeverDelivers(q));

  auto traced = sink->WithMessage("Publish");
  // Tracing counts calls, not messages: three payloads went out in two calls, and the call on the
  // topic without subscribers is traced as well.
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[0].level, Level::kTrace);
  EXPECT_EQ(Sprint(traced[0].fields.at("namespace")), "error.control.ActOnPlugins.load");
  EXPECT_EQ(Sprint(traced[0].fields.at("module")), "pubsub-channel");
  ASSERT_EQ(sink->WithMessage("Subscribe").size(), 1u);

  // Closing ends the subscribers' queues; afterwards failures are logged, never returned.
  ASSERT_TRUE(ch->Close());
  ASSERT_TRUE(sink->Contains("Close"));
  // The blocking read returns at once because both messages were taken above and the queue is now
  // closed.
  EXPECT_FALSE(q.Recv());
  ch->Publish("error.control.LoadPlugin", Payloads({"late"}));
  auto after = ch->Subscribe("error.control.LoadPlugin");
  // This is the silent substitute queue: it is open and empty, unlike q, which has ended.
  EXPECT_TRUE(NeverDelivers(after));
  auto pub = sink->WithMessage("Failed to publish");
  // Only the late call counts as a failure; the earlier publish on a topic nobody listened to
  // succeeded.
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].level, Level::kError);
  EXPECT_EQ(Sprint(pub[0].fields.at("error")), "pub/sub is closed");
  auto sub = sink->WithMessage("Failed to subscribe");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(Sprint(sub[0].fields.at("error")), "pub/sub is closed");
}

}  // namespace
}  // namespace zelk::core::events
