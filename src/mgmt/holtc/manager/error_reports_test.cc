#include "mgmt/holtc/manager/error_reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/events/error/messages.h"
#include "core/events/topic_channel.h"
#include "mgmt/holtc/log/log.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"

namespace zelk::mgmt::holtc::manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
namespace fake = ::zelk::testing::holt;
namespace events = ::zelk::core::events;
namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;

constexpr std::chrono::milliseconds kLong = 20s;
constexpr char kType[] = "qv-vornclient-plugin-configuration-type";
constexpr char kRecord[] = "qv-vornclient-plugin-configuration-record-id";

// The tasks records made: "t1" and "t2" of record "rec-1", a task record.
std::optional<RecordInfo> Lookup(std::string_view task_id) {
  if (task_id == "t1" || task_id == "t2") return RecordInfo{.Key = "rec-1", .Type = "task"};
  return std::nullopt;
}

events::ChannelMessage EventError(std::string text, std::string task_id = "") {
  return events::error::FromStrings({std::move(text)})
      .WithTaskID(std::move(task_id))
      .WithSeverity(events::error::Severity::kError)
      .ToMessages()
      .at(0);
}

std::string Header(const jex::JexMessage& m, const char* name) {
  auto h = m.Headers->Get(name);
  if (!h) return "<absent>";
  auto values = (*h)->GetHeaderValues();
  return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

std::string Header(const fake::plugins::Message& m, const char* name) {
  auto it = m.headers().find(name);
  if (it == m.headers().end()) return "<absent>";
  return it->second.values_size() == 1 ? it->second.values(0) : "<values>";
}

TEST(TaskErrorMessagesTest, NameTheRecordOfTheTaskOrLeaveTheHeadersEmpty) {
  struct Case {
    std::string name;
    std::string key, type;
    events::ChannelMessage message;
    std::string want_type, want_key, want_payload;
  } cases[] = {
      {"a record's task", "", "", EventError("boom", "t1"), "task", "rec-1",
       R"({"message":"boom"})"},
      {"a task no record made", "", "", EventError("boom", "t9"), "", "", R"({"message":"boom"})"},
      {"no task", "", "", EventError("boom"), "", "", R"({"message":"boom"})"},
      {"an empty text", "", "", EventError("", "t1"), "task", "rec-1", "{}"},
      {"a worker's report without a task", "rec-7", "task", EventError("bad"), "task", "rec-7",
       R"({"message":"bad"})"},
      {"given values win over the task's", "rec-7", "other", EventError("x", "t1"), "other",
       "rec-7", R"({"message":"x"})"},
      {"only the missing one is taken", "", "mine", EventError("x", "t2"), "mine", "rec-1",
       R"({"message":"x"})"},
      {"texts as the system writes JSON", "", "", EventError("a<b & \"c\"\n"), "", "",
       R"({"message":"a\u003cb \u0026 \"c\"\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = TaskErrorMessages(Lookup, c.key, c.type, 42, {c.message});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Header(out[0], kType), c.want_type);
    EXPECT_EQ(Header(out[0], kRecord), c.want_key);
    EXPECT_EQ(out[0].Message, c.want_payload);
    // Exactly the two headers; the revision is not carried.
    EXPECT_EQ(out[0].Headers->GetAllHeaders().size(), 2u);
  }
}

TEST(TaskErrorMessagesTest, ValuesFoundStayForTheLaterMessagesAndBadPayloadsAreSkipped) {
  auto sink = zlog::CaptureForTest();
  events::ChannelMessage not_json = events::ChannelMessage::New("not json\n");
  events::ChannelMessage wrong_type = events::ChannelMessage::New(R"({"Error":3})");
  auto out = TaskErrorMessages(
      Lookup, "", "", 0,
      {EventError("first"), not_json, EventError("second", "t1"), wrong_type, EventError("third")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Header(out[0], kRecord), "");
  EXPECT_EQ(Header(out[1], kRecord), "rec-1");
  EXPECT_EQ(Header(out[2], kRecord), "rec-1");  // taken from the message before
  EXPECT_EQ(Header(out[2], kType), "task");
  EXPECT_EQ(out[2].Message, R"({"message":"third"})");
  auto failed = sink->WithMessage("Failed to unmarshal error message");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& r : failed) {
    EXPECT_EQ(r.level, zlog::Level::kError);
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("module")), "holtc-task-manager");
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("function")), "TaskErrorMessages");
    const std::string error = pkg::value::Sprint(r.fields.at("error"));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // null decodes as an error without text or task.
  out = TaskErrorMessages(Lookup, "", "", 0, {events::ChannelMessage::New("null")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Message, "{}");
}

TEST(ErrorTopicsTest, AreTheThirteenTopicsInOrder) {
  EXPECT_THAT(ErrorTopics(),
              ElementsAre("error.control.LoadPlugin", "error.control.ActOnPlugins.load",
                          "error.control.ActOnPlugins.collect", "error.control.ActOnPlugins.unload",
                          "error.control.ActOnPlugins.health-check",
                          "error.control.ActOnPlugins.info", "error.control.ActOnPlugins.kill",
                          "error.control.ActOnPlugins.publish", "error.control.ActOnPlugins.reload",
                          "error.control.ActOnPlugins.run", "error.control.ActOnPlugins.stream",
                          "error.scheduler.newTask", "error.scheduler.StartTask"));
}

// The error loop over the daemon's channel, sending through a client connected to the fake.
class ErrorLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = zlog::CaptureForTest();
    auto c = ::zelk::testing::certs::Certs::Make(
        {.key_type = ::zelk::testing::certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = std::make_unique<::zelk::testing::certs::Certs>(std::move(*c));
    auto f = fake::FakeHolt::Start(*certs_);
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    auto [ctx, cancel] = zsync::WithCancel(zsync::WithValue(
        zsync::Context::Background(), log::kLogKey, zlog::Entry().With("module", "holtc-client")));
    ctx_ = ctx;
    cancel_ = cancel;
    topics_ = std::make_shared<events::TopicChannel>();
    channel_ = events::NewPubSubChannel(topics_, zlog::Entry());

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    input_ = fds[0];
    const std::string record = fake::CertificateDataJSON(*certs_, certs_->client);
    ASSERT_EQ(write(fds[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fds[1]);
    config::Config cfg = config::GetDefaultConfig();
    cfg.Port = fake_->port();
    client_ = client::NewClient(cfg, {.certs_fd = input_});
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    close(input_);
  }

  void StartLoop() {
    reporter_ = std::make_unique<ErrorReporter>(client_, Lookup);
    reporter_->SetEventsChannel(channel_);
    loop_ = std::jthread([this] { reporter_->catchErrorsLoop(ctx_); });
    // The subscriptions are in place once a message published on the first topic arrives.
  }

  std::shared_ptr<zlog::MemorySink> sink_;
  std::unique_ptr<::zelk::testing::certs::Certs> certs_;
  std::unique_ptr<fake::FakeHolt> fake_;
  zsync::Context ctx_;
  zsync::CancelFunc cancel_;
  std::shared_ptr<events::TopicChannel> topics_;
  std::shared_ptr<events::PubSubChannel> channel_;
  int input_ = -1;
  std::shared_ptr<client::Client> client_;
  std::unique_ptr<ErrorReporter> reporter_;
  std::jthread loop_;
};

TEST_F(ErrorLoopTest, ErrorsOfTheThirteenTopicsReachTheServiceAndNoOthers) {
  ASSERT_TRUE(client_->Connect(ctx_));
  StartLoop();
  // Subscribing happens on the loop's thread: publish on the first topic until one arrives.
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        if (fake_->SentCount() > 0) return true;
        channel_->Publish(ErrorTopics()[0], events::error::FromStrings({"ready"}));
        return false;
      },
      kLong));
  // What the probe sent is left out below.
  const auto reports = [&] {
    std::vector<fake::plugins::Message> out;
    for (const auto& m : fake_->Sent()) {
      if (m.message.payload() != R"({"message":"ready"})") out.push_back(m.message);
    }
    return out;
  };

  // Topics next to the error topics carry nothing to the service.
  for (const char* other : {"error.control.ActOnPlugins", "error.control.ActOnPlugins.other",
                            "error.scheduler.newtask", "error.control.LoadPlugin.x"}) {
    channel_->Publish(other, events::error::FromStrings({std::string("not sent: ") + other}));
  }
  std::vector<std::string> want;
  for (const std::string& topic : ErrorTopics()) {
    channel_->Publish(topic, events::error::FromStrings({"from " + topic}).WithTaskID("t1"));
    want.push_back(R"({"message":"from )" + topic + R"("})");
  }
  ASSERT_TRUE(fake_->WaitFor([&] { return reports().size() >= 13; }, kLong));
  std::vector<std::string> got;
  for (const auto& m : reports()) {
    got.push_back(m.payload());
    EXPECT_EQ(Header(m, kType), "task");
    EXPECT_EQ(Header(m, kRecord), "rec-1");
  }
  EXPECT_THAT(got, UnorderedElementsAreArray(want));

  // A scheduler error without a task goes with empty headers; an empty text as {}.
  channel_->Publish("error.scheduler.StartTask", events::error::FromStrings({""}));
  ASSERT_TRUE(fake_->WaitFor([&] { return reports().size() >= 14; }, kLong));
  const auto all = reports();
  EXPECT_EQ(all.size(), 14u);
  EXPECT_EQ(all.back().payload(), "{}");
  EXPECT_EQ(Header(all.back(), kType), "");
  EXPECT_EQ(Header(all.back(), kRecord), "");
}

TEST_F(ErrorLoopTest, TheEndOfTheContextClosesTheDaemonsChannel) {
  ASSERT_TRUE(client_->Connect(ctx_));
  StartLoop();
  cancel_();
  loop_.join();
  EXPECT_TRUE(topics_->IsClosed());
  // Later publishers only get a log line.
  channel_->Publish(ErrorTopics()[0], events::error::FromStrings({"late"}));
  EXPECT_TRUE(sink_->Contains("Failed to publish"));
}

TEST_F(ErrorLoopTest, ReportsBeforeTheConnectionAreLoggedAndDropped) {
  reporter_ = std::make_unique<ErrorReporter>(client_, Lookup);
  reporter_->ReportError(ctx_, "rec-3", "task", 5, Error("cannot apply"));
  auto failed = sink_->WithMessage("Failed to send JEX error message");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("error")), "gRPC client not connected");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("block")), "manager");
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("module")), "holtc-client");

  // Once connected, a record worker's report names its record.
  ASSERT_TRUE(client_->Connect(ctx_));
  reporter_->ReportError(ctx_, "rec-3", "task", 5, Error("cannot apply"));
  auto sent = fake_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.payload(), R"({"message":"cannot apply"})");
  EXPECT_EQ(Header(sent[0].message, kType), "task");
  EXPECT_EQ(Header(sent[0].message, kRecord), "rec-3");

  // A failed send is logged and the next message still goes.
  fake_->SetStatus("SendMessage", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  reporter_->sendMessages(ctx_,
                          TaskErrorMessages(Lookup, "", "", 0, {EventError("a"), EventError("b")}));
  EXPECT_EQ(sink_->WithMessage("Failed to send JEX error message").size(), 3u);
  fake_->SetStatus("SendMessage", grpc::Status::OK);
  reporter_->sendMessages(ctx_, TaskErrorMessages(Lookup, "", "", 0, {EventError("c")}));
  EXPECT_EQ(fake_->Sent().back().message.payload(), R"({"message":"c"})");
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager
