// The manager's loops and record workers against the fake holt service on loopback, with the real
// client, renderer and record table over a scripted task loader.
#include "mgmt/holtc/manager/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/events/error/messages.h"
#include "core/events/topic_channel.h"
#include "mgmt/holtc/log/log.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"

namespace zelk::mgmt::holtc::manager {
namespace {

using namespace std::chrono_literals;
namespace fake = ::zelk::testing::holt;
namespace events = ::zelk::core::events;
namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;

constexpr std::chrono::milliseconds kLong = 20s;
constexpr char kTypeHeader[] = "qv-vornclient-plugin-configuration-type";
constexpr char kRecordHeader[] = "qv-vornclient-plugin-configuration-record-id";

// Tasks "<manifest>-0" for each load; records what it was asked, from any thread.
class ScriptedLoader final : public task::TaskLoader {
 public:
  Result<std::vector<std::string>> LoadTask(std::string_view manifest) override {
    // A scheduler busy starting plugins, until the test opens the gate.
    if (manifest.starts_with("hold")) gate.Wait();
    std::lock_guard lock(mu_);
    calls_.push_back("load " + std::string(manifest));
    if (std::string(manifest).find("fail") != std::string::npos) return Fail("manifest refused");
    return std::vector<std::string>{std::string(manifest) + "-0"};
  }
  Result<void> UnloadTask(const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    std::string call = "unload";
    for (const auto& id : ids) call += " " + id;
    calls_.push_back(call);
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  zsync::Signal gate;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Can fail its clean-up.
class ScriptedZelk final : public zelk::ZelkManager {
 public:
  Result<void> CleanupZelk() override {
    if (fail_cleanup.load()) return Fail("cannot clean up");
    return {};
  }
  Result<void> ConfigureZelk(std::string_view payload) override {
    std::lock_guard lock(mu);
    configured.emplace_back(payload);
    return {};
  }
  std::atomic<bool> fail_cleanup = false;
  std::mutex mu;
  std::vector<std::string> configured;
};

std::string Header(const fake::plugins::Message& m, const char* name) {
  auto it = m.headers().find(name);
  if (it == m.headers().end()) return "<absent>";
  return it->second.values_size() == 1 ? it->second.values(0) : "<values>";
}

class ManagerTest : public ::testing::Test {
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
    fake::plugins::GetKetParamsResponse params;
    params.set_access_token("T");
    params.set_id_token("J");
    fake_->SetKetParams(params);
    fake_->SetSync(fake::SyncScript::Partial(0, "", {}));
    auto [ctx, cancel] = zsync::WithCancel(zsync::WithValue(
        zsync::Context::Background(), log::kLogKey, zlog::Entry().With("module", "holtc-client")));
    ctx_ = ctx;
    cancel_ = cancel;
    topics_ = std::make_shared<events::TopicChannel>();
    channel_ = events::NewPubSubChannel(topics_, zlog::Entry());
    cfg_ = config::GetDefaultConfig();
    cfg_.Port = fake_->port();
    cfg_.MaxSyncInterval = 1h;
    cfg_.ApplyRecordRetryInterval = 200ms;
    cfg_.GetMessagesRetryInterval = 200ms;
  }
  void TearDown() override {
    loader_->gate.Close();
    cancel_();
    if (manager_) manager_->Join();
    if (input_ >= 0) close(input_);
  }

  // The certificate record on a pipe of its own; `write_record` false leaves it closed and empty.
  void Start(bool write_record = true) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    input_ = fds[0];
    if (write_record) {
      const std::string record = fake::CertificateDataJSON(*certs_, certs_->client);
      ASSERT_EQ(write(fds[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    close(fds[1]);
    manager_ =
        New(ctx_, &cfg_, client::NewClient(cfg_, {.certs_fd = input_, .receive_timeout = 2s}),
            task::NewTaskManager(loader_), zelk_, std::make_shared<task::templateRenderer>());
    ASSERT_NE(manager_, nullptr);
    manager_->BindEventsChannel(channel_);
    if (write_record) {
      auto r = manager_->Run();
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  // The reports the service received, as "<type>|<key>|<payload>".
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& m : fake_->Sent()) {
      out.push_back(Header(m.message, kTypeHeader) + "|" + Header(m.message, kRecordHeader) + "|" +
                    m.message.payload());
    }
    return out;
  }
  size_t CountReports(const std::string& report) const {
    auto all = Reports();
    return std::count(all.begin(), all.end(), report);
  }
  size_t CountLoads(const std::string& call) const {
    auto calls = loader_->calls();
    return std::count(calls.begin(), calls.end(), call);
  }
  void Deliver(std::vector<std::string> content_types) {
    fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", std::move(content_types)}}));
  }

  std::shared_ptr<zlog::MemorySink> sink_;
  std::unique_ptr<::zelk::testing::certs::Certs> certs_;
  std::unique_ptr<fake::FakeHolt> fake_;
  zsync::Context ctx_;
  zsync::CancelFunc cancel_;
  std::shared_ptr<events::TopicChannel> topics_;
  std::shared_ptr<events::PubSubChannel> channel_;
  config::Config cfg_;
  int input_ = -1;
  std::shared_ptr<ScriptedLoader> loader_ = std::make_shared<ScriptedLoader>();
  std::shared_ptr<ScriptedZelk> zelk_ = std::make_shared<ScriptedZelk>();
  std::shared_ptr<Manager> manager_;
};

TEST(RecordKindTest, IsTheTypeUpToTheFirstSlash) {
  EXPECT_EQ(RecordKind("task"), "task");
  EXPECT_EQ(RecordKind("task/v2/x"), "task");
  EXPECT_EQ(RecordKind("main"), "main");
  EXPECT_EQ(RecordKind(""), "");
  EXPECT_EQ(WorkerKey("k", "task/v2"), "k.task/v2");
}

TEST_F(ManagerTest, NewRefusesAMissingDependency) {
  auto c = client::NewClient(cfg_);
  auto tm = task::NewTaskManager(loader_);
  auto r = std::make_shared<task::templateRenderer>();
  EXPECT_EQ(New(ctx_, nullptr, c, tm, zelk_, r), nullptr);
  EXPECT_EQ(New(ctx_, &cfg_, nullptr, tm, zelk_, r), nullptr);
  EXPECT_EQ(New(ctx_, &cfg_, c, nullptr, zelk_, r), nullptr);
  EXPECT_EQ(New(ctx_, &cfg_, c, tm, nullptr, r), nullptr);
  EXPECT_EQ(New(ctx_, &cfg_, c, tm, zelk_, nullptr), nullptr);
  EXPECT_NE(New(ctx_, &cfg_, c, tm, zelk_, r), nullptr);
}

TEST_F(ManagerTest, ANoCertificatesFailsRunAndTheLoopsStillEndWithTheContext) {
  Start(/*write_record=*/false);
  auto r = manager_->Run();
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().Text(),
      ::testing::StartsWith("can't connect to HOLTC client: failed to read cert credentials"));
  EXPECT_TRUE(manager_->Run());  // once
  cancel_();
  manager_->Join();
  // The error loop ran and closed the channel at the end.
  EXPECT_TRUE(topics_->IsClosed());
  EXPECT_TRUE(fake_->SyncRevisions().empty());
}

TEST_F(ManagerTest, SyncsFromZeroAtOnceThenEveryInterval) {
  cfg_.MaxSyncInterval = 300ms;
  Start();
  EXPECT_TRUE(manager_->Run());  // a second call does nothing
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() >= 3; }, kLong));
  EXPECT_EQ(fake_->SyncRevisions()[0], 0);
  EXPECT_EQ(sink_->WithMessage("Connected to HOLTC").size(), 1u);
}

TEST_F(ManagerTest, TheLastRecordsRevisionIsWhereTheNextSyncStarts) {
  fake_->SetSync(fake::SyncScript::Partial(
      9, "h", {{"a", "task", "m5", 5}, {"b", "task", "m9", 9}, {"c", "task", "m7", 7}}));
  Start();
  ASSERT_TRUE(fake_->WaitFor([&] { return loader_->calls().size() >= 3; }, kLong));
  EXPECT_EQ(manager_->lastRevision(), 7);
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() >= 2; }, kLong));
  EXPECT_EQ(fake_->SyncRevisions()[1], 7);
}

TEST_F(ManagerTest, OnlyASingleSyncConfigurationMessageSyncs) {
  Start();
  ASSERT_TRUE(fake_->WaitFor([&] { return !fake_->OpenStreams().empty(); }, kLong));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() == 1; }, kLong));
  Deliver({"sync-configuration", "sync-configuration"});
  Deliver({"other"});
  fake_->Deliver(fake::MakeMessage({}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() >= 2; }, kLong));
  // The three before it were taken first (one stream, in order) and asked for nothing.
  EXPECT_EQ(fake_->SyncRevisions().size(), 2u);
}

TEST_F(ManagerTest, ABurstOfSyncRequestsNeverStallsTheLoops) {
  // Every sync hands over a record, so the sync loop keeps waiting on the main loop while the
  // requests pile up: the extra ones are dropped, and both loops go on.
  fake_->SetSync(fake::SyncScript::Full(1, "h", {{"k", "main", "x", 1}}));
  Start();
  for (int i = 0; i < 50; ++i) Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() >= 2; }, kLong));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, kLong));
  fake_->SetSync(fake::SyncScript::Partial(2, "h", {{"late", "task", "later", 2}}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return CountLoads("load later") == 1; }, kLong));
  EXPECT_LE(fake_->SyncRevisions().size(), 52u);
}

TEST_F(ManagerTest, RecordsAreRenderedAppliedReplacedAndRemoved) {
  fake_->SetSync(
      fake::SyncScript::Partial(3, "h",
                                {{"k", "task", "{{.Token.KETKEN}}@{{ .HOLTClient.Endpoint }}", 1},
                                 {"m", "main", "cfg {{.Token.JWT}}", 2},
                                 {"v", "task/v2", "typed", 3}}));
  Start();
  const std::string first = "load T@127.0.0.1:" + std::to_string(fake_->port());
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        std::lock_guard lock(zelk_->mu);
        return CountLoads(first) == 1 && CountLoads("load typed") == 1 &&
               !zelk_->configured.empty();
      },
      kLong));
  {
    std::lock_guard lock(zelk_->mu);
    EXPECT_EQ(zelk_->configured, (std::vector<std::string>{"cfg J"}));
  }
  // A newer record replaces the key's tasks; an empty one removes them.
  fake_->SetSync(fake::SyncScript::Partial(5, "h", {{"k", "task", "newer", 4}}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return CountLoads("load newer") == 1; }, kLong));
  fake_->SetSync(fake::SyncScript::Partial(5, "h", {{"k", "task", "", 5}}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        auto c = loader_->calls();
        return !c.empty() && c.back() == "unload newer-0";
      },
      kLong));
  // Removing again fails each attempt, reported under the record.
  fake_->SetSync(fake::SyncScript::Partial(6, "h", {{"k", "task", "", 6}}));
  Deliver({"sync-configuration"});
  const std::string again = R"(task|k|{"message":"cannot remove, task does not exist"})";
  ASSERT_TRUE(fake_->WaitFor([&] { return CountReports(again) >= 2; }, kLong));
  EXPECT_TRUE(Reports().size() >= 2);
}

TEST_F(ManagerTest, UnknownKindsFailEveryAttemptUntilANewerRecordReplacesThem) {
  fake_->SetSync(fake::SyncScript::Partial(1, "h", {{"k", "bogus/x", "p", 1}}));
  Start();
  const std::string bogus = R"(bogus/x|k|{"message":"unknown record type: bogus/x"})";
  ASSERT_TRUE(fake_->WaitFor([&] { return CountReports(bogus) >= 3; }, kLong));
  auto invalid = sink_->WithMessage("invalid configuration record");
  ASSERT_FALSE(invalid.empty());
  EXPECT_EQ(pkg::value::Sprint(invalid[0].fields.at("attempt")), "1");
  EXPECT_EQ(pkg::value::Sprint(invalid[0].fields.at("block")), "manager");

  // The same key and type again: the first worker quits at its next check.
  fake_->SetSync(fake::SyncScript::Partial(2, "h", {{"k", "bogus/x", "q", 2}}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(sink_->WaitFor(
      [](const std::vector<zlog::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const zlog::Record& r) {
          return r.message == "Quit retry loop" &&
                 pkg::value::Sprint(r.fields.at("reason")) == "worker no longer needed";
        });
      },
      kLong));
  // The same key with another type is a worker of its own.
  EXPECT_TRUE(loader_->calls().empty());
}

TEST_F(ManagerTest, ARenderFailureIsAFailedAttemptRetriedWithAFreshRender) {
  fake_->SetStatus("GetKetParams", grpc::Status(grpc::StatusCode::UNAVAILABLE, "no tokens"));
  fake_->SetSync(fake::SyncScript::Partial(1, "h", {{"k", "task", "tok {{.Token.KETKEN}}", 1}}));
  Start();
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        for (const auto& r : Reports()) {
          if (r.starts_with("task|k|") && r.find("no tokens") != std::string::npos) return true;
        }
        return false;
      },
      kLong));
  auto render = sink_->WithMessage("failed to render configuration template");
  ASSERT_FALSE(render.empty());
  EXPECT_EQ(pkg::value::Sprint(render[0].fields.at("record-key")), "k");
  EXPECT_EQ(pkg::value::Sprint(render[0].fields.at("revision")), "1");
  // Nothing reached the table as a removal.
  EXPECT_TRUE(loader_->calls().empty());
  fake_->SetStatus("GetKetParams", grpc::Status::OK);
  ASSERT_TRUE(fake_->WaitFor([&] { return CountLoads("load tok T") == 1; }, kLong));

  // A template error the same way: no task, a report naming the template.
  fake_->SetSync(fake::SyncScript::Partial(2, "h", {{"x", "task", "{{.Token.X}}", 2}}));
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        for (const auto& r : Reports()) {
          if (r.starts_with("task|x|") && r.find("holtc-inject") != std::string::npos) return true;
        }
        return false;
      },
      kLong));
  EXPECT_EQ(loader_->calls().size(), 1u);
}

TEST_F(ManagerTest, AFailedCleanUpDropsTheResultAndKeepsTheRevision) {
  zelk_->fail_cleanup = true;
  fake_->SetSync(fake::SyncScript::Full(4, "h", {{"k", "task", "m", 4}}));
  Start();
  ASSERT_TRUE(fake_->WaitFor(
      [&] { return CountReports(R"(||{"message":"cannot clean up"})") == 1; }, kLong));
  EXPECT_TRUE(sink_->Contains("clean up zelk problem"));
  EXPECT_EQ(manager_->lastRevision(), 0);
  zelk_->fail_cleanup = false;
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return CountLoads("load m") == 1; }, kLong));
  EXPECT_EQ(fake_->SyncRevisions().at(1), 0);
}

TEST_F(ManagerTest, AnEndedStreamIsReportedAndReopenedAfterTheRetryInterval) {
  Start();
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, kLong));
  fake_->EndMessageStreams();
  ASSERT_TRUE(fake_->WaitFor([&] { return CountReports(R"(||{"message":"channel closed"})") == 1; },
                             kLong));
  EXPECT_TRUE(sink_->Contains("GetMessages stream ended"));
  ASSERT_TRUE(fake_->WaitFor(
      [&] {
        auto calls = fake_->Calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const fake::Call& c) { return c.method == "GetMessages"; }) >= 2;
      },
      kLong));
  // The new stream carries messages again.
  Deliver({"sync-configuration"});
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->SyncRevisions().size() >= 2; }, kLong));
}

TEST_F(ManagerTest, RecordsReplacedWhileTheirKeyIsBusyApplyOnlyTheNewest) {
  fake_->SetSync(fake::SyncScript::Partial(1, "h", {{"k", "task", "hold first", 1}}));
  Start();
  ASSERT_TRUE(fake_->WaitFor(
      [&] { return sink_->WithMessage("Handling configuration record").size() == 1; }, kLong));
  // While the first load waits, twenty newer records for the key come, one sync each; each has
  // been handed on before the next comes.
  for (int i = 2; i <= 21; ++i) {
    fake_->SetSync(
        fake::SyncScript::Partial(i, "h", {{"k", "task", "slow " + std::to_string(i), i}}));
    Deliver({"sync-configuration"});
    ASSERT_TRUE(fake_->WaitFor([&] { return manager_->lastRevision() == i; }, kLong));
  }
  EXPECT_EQ(manager_->recordWorkers().Held(), 2u);
  loader_->gate.Close();
  ASSERT_TRUE(fake_->WaitFor([&] { return CountLoads("load slow 21") == 1; }, kLong));
  // The records replaced while they waited were never applied.
  EXPECT_EQ(loader_->calls(),
            (std::vector<std::string>{"load hold first", "unload hold first-0", "load slow 21"}));
  EXPECT_EQ(sink_->WithMessage("Quit retry loop").size(), 19u);
  // The stop then waits for nobody.
  cancel_();
  auto joined = std::async(std::launch::async, [&] { manager_->Join(); });
  EXPECT_EQ(joined.wait_for(2s), std::future_status::ready);
}

TEST_F(ManagerTest, AFloodOfFailingRecordsIsReportedFromAFewThreads) {
  cfg_.ApplyRecordRetryInterval = 1h;
  std::vector<fake::Record> records;
  for (int i = 1; i <= 300; ++i) records.push_back({"r" + std::to_string(i), "bogus", "p", i});
  fake_->SetSync(fake::SyncScript::Partial(300, "h", records));
  Start();
  ASSERT_TRUE(fake_->WaitFor(
      [&] { return CountReports(R"(bogus|r300|{"message":"unknown record type: bogus"})") == 1; },
      kLong));
  ASSERT_TRUE(fake_->WaitFor([&] { return Reports().size() >= 300; }, kLong));
  for (int i = 1; i <= 300; ++i) {
    const std::string r = "r" + std::to_string(i);
    EXPECT_EQ(CountReports("bogus|" + r + R"(|{"message":"unknown record type: bogus"})"), 1u) << r;
  }
  EXPECT_LE(manager_->recordWorkers().Threads(), 4u);
  EXPECT_EQ(manager_->recordWorkers().Held(), 300u);
}

TEST_F(ManagerTest, JoinEndsSleepingWorkersAndClosesTheChannel) {
  cfg_.ApplyRecordRetryInterval = 1h;
  cfg_.GetMessagesRetryInterval = 1h;
  fake_->SetSync(fake::SyncScript::Partial(1, "h", {{"k", "bogus", "p", 1}}));
  Start();
  ASSERT_TRUE(fake_->WaitFor([&] { return !Reports().empty(); }, kLong));
  fake_->EndMessageStreams();  // the message loop now waits an hour too
  ASSERT_TRUE(fake_->WaitFor([&] { return Reports().size() >= 2; }, kLong));
  cancel_();
  auto joined = std::async(std::launch::async, [&] { manager_->Join(); });
  ASSERT_EQ(joined.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(topics_->IsClosed());
  EXPECT_TRUE(sink_->Contains("Quit retry loop"));
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager
