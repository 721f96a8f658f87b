/*
 * Checks the exact JSON payloads made from sets of errors, first by converting sets directly and
 * then by sending one through a real topic channel. Expected texts come from one helper, so each
 * test states only the fields it varies. Times are pinned, either with the setter or by freezing
 * the daemon clock, because the payload contains them.
 */
#include "core/events/error/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/events/pubsub_channel.h"
#include "pkg/chrono/chrono.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core::events::error {
namespace {

using pkg::timefmt::TimePoint;
using ::testing::MatchesRegex;

// The fixed 4 is the UUID version digit, and the class [89ab] holds the digits that the RFC
// variant bits allow at that place.
constexpr char kUuidV4[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// This is 2024-05-01T08:00:00.1234567Z. The two trailing zeros of the nanoseconds exercise the
// dropping of zero digits.
const TimePoint kAt(std::chrono::nanoseconds(1714550400123456700));

// The doubled braces are how fmt writes literal ones. Arguments go in unescaped, so a caller whose
// text needs JSON escapes must pass it already escaped.
std::string Payload(std::string_view error, std::string_view severity, std::string_view task,
                    std::string_view key, TimePoint at) {
  return fmt::format(
      R"({{"Error":"{}","Code":0,"Severity":"{}","TaskID":"{}","PluginKey":"{}","Timestamp":"{}"}})",
      error, severity, task, key, pkg::timefmt::FormatRFC3339Nano(at));
}

TEST(Messages, OneMessagePerErrorWithTheSharedFields) {
  auto msgs = FromStrings({"plugin not found", "task failed"})
                  .WithSeverity(Severity::kError)
                  .WithTaskID("t1")
                  .WithTimestamp(kAt)
                  .ToMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0].UUID, MatchesRegex(kUuidV4));
  EXPECT_THAT(msgs[1].UUID, MatchesRegex(kUuidV4));
  // Messages of one set share their fields but not their identity.
  EXPECT_NE(msgs[0].UUID, msgs[1].UUID);
  EXPECT_TRUE(msgs[0].Metadata.empty());
  EXPECT_EQ(msgs[0].Payload,
            Payload("plugin not found", "Error", "t1", "collector//local/0.0.0", kAt));
  EXPECT_EQ(msgs[1].Payload, Payload("task failed", "Error", "t1", "collector//local/0.0.0", kAt));
}

TEST(Messages, FieldsNobodySet) {
  pkg::chrono::Freeze(kAt);
  auto msgs = FromErrors({Error("no route <to> host & port")}).ToMessages();
  // The clock is reset before the assertions because a failing ASSERT leaves the test at once and
  // would keep the clock frozen for later tests.
  pkg::chrono::Reset();
  ASSERT_EQ(msgs.size(), 1u);
  // No severity, task or key; the time of creation; the text escaped as every JSON text is.
  EXPECT_EQ(msgs[0].Payload, Payload(R"(no route \u003cto\u003e host \u0026 port)", "", "",
                                     "collector//local/0.0.0", kAt));
}

TEST(Messages, SeverityWordsAndPluginKey) {
  EXPECT_EQ(String(Severity::kError), "Error");
  EXPECT_EQ(String(Severity::kWarning), "Warning");
  EXPECT_EQ(String(Severity::kNone), "");
  // No enumerator has the value 3, so this reaches the default branch. The cast is well defined
  // because the enum has a fixed underlying type.
  EXPECT_EQ(String(static_cast<Severity>(3)), "");

  plugin::PluginKey key(plugin::PluginType::kPublisher, "file",
                        pkg::semverutil::Parse("2.0.1").value(), plugin::RuntimeKind::kLocal);
  auto msgs = FromStrings({"x"})
                  .WithPluginKey(key)
                  .WithSeverity(Severity::kWarning)
                  .WithTimestamp(kAt)
                  .ToMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Payload, Payload("x", "Warning", "", "publisher/file/local/2.0.1", kAt));
}

TEST(Messages, ZelkErrorsCarryTheirFields) {
  // The first error has fields and gains the details suffix, in which the number 2 appears without
  // quotes; the second has none and keeps its bare text.
  serror::ZelkErrors errs{
      serror::New(Error("plugin not found"),
                  serror::Fields{{"plugin-name", "cpu"}, {"plugin-version", 2}}),
      serror::New(Error("plain"))};
  auto msgs = FromZelkErrors(errs).WithTimestamp(kAt).ToMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Payload,
            Payload("plugin not found, details: map[plugin-name:cpu plugin-version:2]", "", "",
                    "collector//local/0.0.0", kAt));
  EXPECT_EQ(msgs[1].Payload, Payload("plain", "", "", "collector//local/0.0.0", kAt));
  EXPECT_TRUE(FromZelkErrors({}).ToMessages().empty());
}

TEST(Messages, ArriveOverTheSharedChannel) {
  auto topics = std::make_shared<TopicChannel>();
  auto ch = NewPubSubChannel(topics, pkg::log::Entry());
  // The subscription must come before the publish, since the channel delivers only to queues that
  // exist at that moment.
  auto q = ch->Subscribe("error.scheduler.newTask");

  ch->Publish("error.scheduler.newTask",
              FromStrings({"bad schedule"}).WithTaskID("t7").WithTimestamp(kAt));
  auto m = q.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_THAT(m->UUID, MatchesRegex(kUuidV4));
  EXPECT_EQ(m->Payload, Payload("bad schedule", "", "t7", "collector//local/0.0.0", kAt));
  // The first acknowledgement of this copy returns true.
  EXPECT_TRUE(m->Ack());

  // Published where nobody listens: lost.
  ch->Publish("error.scheduler.StartTask", FromStrings({"lost"}));
  auto late = ch->Subscribe("error.scheduler.StartTask");
  EXPECT_FALSE(late.TryRecv());
  // The queue got nothing from the other topic, although both names begin with the same words.
  EXPECT_FALSE(q.TryRecv());
}

}  // namespace
}  // namespace zelk::core::events::error
