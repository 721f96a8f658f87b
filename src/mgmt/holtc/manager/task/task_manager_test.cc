// The record table's states against a scripted loader: what is loaded and unloaded, in order,
// and what each record leaves behind.
#include "mgmt/holtc/manager/task/task_manager.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgmt/holtc/manager/task/apply.h"
#include "mgmt/holtc/manager/task/template.h"
#include "pkg/log/log.h"

namespace zelk::mgmt::holtc::manager::task {
namespace {

namespace zlog = ::zelk::pkg::log;

class ScriptedLoader final : public TaskLoader {
 public:
  Result<std::vector<std::string>> LoadTask(std::string_view manifest) override {
    calls.push_back("load " + std::string(manifest));
    if (!load_errors.empty()) {
      auto e = load_errors.front();
      load_errors.pop_front();
      if (!e.empty()) return Fail(e);
    }
    return std::vector<std::string>{std::string(manifest) + "-0", std::string(manifest) + "-1"};
  }
  Result<void> UnloadTask(const std::vector<std::string>& ids) override {
    std::string call = "unload";
    for (const auto& id : ids) call += " " + id;
    calls.push_back(call);
    if (!unload_error.empty()) return Fail(unload_error);
    return {};
  }

  std::vector<std::string> calls;
  std::deque<std::string> load_errors;  // "" for a load that works
  std::string unload_error;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { zlog::Default()->SetSink(sink_); }
  void TearDown() override { zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2)); }

  std::shared_ptr<zlog::MemorySink> sink_ = std::make_shared<zlog::MemorySink>();
  std::shared_ptr<ScriptedLoader> loader_ = std::make_shared<ScriptedLoader>();
  std::shared_ptr<taskManager> tm_ = NewTaskManager(loader_);
};

TEST_F(TaskManagerTest, CreateReplaceRemoveAndRemoveAgain) {
  ASSERT_TRUE(tm_->HandleTask("k", "task", 3, "a").has_value());
  ASSERT_TRUE(tm_->HandleTask("k", "task", 4, "b").has_value());
  ASSERT_TRUE(tm_->HandleTask("k", "task", 5, "").has_value());
  auto again = tm_->HandleTask("k", "task", 6, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "cannot remove, task does not exist");
  EXPECT_EQ(loader_->calls,
            (std::vector<std::string>{"load a", "unload a-0 a-1", "load b", "unload b-0 b-1"}));
  // The entry stays, inactive, with the revision of its last load.
  const RecordOfTask info = tm_->getRecordInfo("b-1");
  EXPECT_EQ(info.key, "k");
  EXPECT_EQ(info.rType, "task");
  EXPECT_EQ(info.revision, 4);
  EXPECT_FALSE(info.active);
  EXPECT_EQ(info.taskIDs, (std::vector<std::string>{"b-0", "b-1"}));
}

TEST_F(TaskManagerTest, AnEmptyPayloadForAnUnknownKeyChangesNothing) {
  auto r = tm_->HandleTask("nobody", "task", 1, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "cannot remove, task does not exist");
  EXPECT_TRUE(loader_->calls.empty());
  EXPECT_EQ(tm_->getRecordInfo("").key, "");
}

TEST_F(TaskManagerTest, AFailedReplacementLeavesNoTasksAndTheNextAttemptOnlyLoads) {
  ASSERT_TRUE(tm_->HandleTask("k", "task", 1, "a").has_value());
  loader_->load_errors = {"unknown schedule type `hourly`"};
  auto r = tm_->HandleTask("k", "task", 2, "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "task load failed: unknown schedule type `hourly`");
  EXPECT_FALSE(tm_->getRecordInfo("a-0").active);
  ASSERT_TRUE(tm_->HandleTask("k", "task", 2, "b").has_value());
  EXPECT_EQ(loader_->calls,
            (std::vector<std::string>{"load a", "unload a-0 a-1", "load b", "load b"}));
  EXPECT_TRUE(tm_->getRecordInfo("b-0").active);
  EXPECT_EQ(tm_->getRecordInfo("a-0").key, "");
}

TEST_F(TaskManagerTest, UnloadFailures) {
  // A first load's error comes unchanged, and leaves no entry.
  loader_->load_errors = {"bad manifest"};
  auto first = tm_->HandleTask("k", "task", 1, "a");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "bad manifest");

  ASSERT_TRUE(tm_->HandleTask("k", "task", 1, "a").has_value());
  loader_->unload_error = "task not found";
  // A replacement goes on after a failed unload, which is only logged.
  ASSERT_TRUE(tm_->HandleTask("k", "task", 2, "b").has_value());
  auto logged = sink_->WithMessage("Failures while unloading task");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, zlog::Level::kError);
  EXPECT_EQ(::zelk::pkg::value::Sprint(logged[0].fields.at("error")), "task not found");
  // A removal's failure is returned, and the key is inactive all the same.
  auto removed = tm_->HandleTask("k", "task", 3, "");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Text(), "task unload failed: task not found");
  EXPECT_FALSE(tm_->getRecordInfo("b-0").active);
  auto again = tm_->HandleTask("k", "task", 4, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "cannot remove, task does not exist");
}

// Counts the loader calls running at once.
class OverlapLoader final : public TaskLoader {
 public:
  Result<std::vector<std::string>> LoadTask(std::string_view manifest) override {
    Enter();
    return std::vector<std::string>{std::string(manifest)};
  }
  Result<void> UnloadTask(const std::vector<std::string>&) override {
    Enter();
    return {};
  }
  std::atomic<int> running{0}, most{0};

 private:
  // Stays a while so that an unserialized caller would be seen.
  void Enter() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --running;
  }
};

TEST(TaskManagerConcurrencyTest, RecordsOfManyWorkersAreAppliedOneAfterAnother) {
  auto loader = std::make_shared<OverlapLoader>();
  auto tm = NewTaskManager(loader);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      const std::string key = "record-" + std::to_string(w);
      for (int i = 0; i < 50; ++i) {
        const std::string manifest = key + "-" + std::to_string(i);
        EXPECT_TRUE(tm->HandleTask(key, "task", i, manifest).has_value());
        EXPECT_EQ(tm->getRecordInfo(manifest).key, key);
      }
      EXPECT_TRUE(tm->HandleTask(key, "task", 50, "").has_value());
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(loader->most.load(), 1);
  EXPECT_EQ(tm->getRecordInfo("record-3-49").active, false);
}

// Renders from fixed values, or fails.
class Source final : public TemplateSource {
 public:
  Result<std::string> GetKETKEN() override { return std::string("t"); }
  Result<std::string> GetJWT() override { return std::string("j"); }
  std::string Endpoint() const override { return "127.0.0.1:1"; }
  ::zelk::holt_plugin_lib::pkg::credentials::CertificateData Certs() const override { return {}; }
};

TEST_F(TaskManagerTest, OnlyARemovalHandsOnAnEmptyPayload) {
  templateRenderer renderer;
  Source source;
  ASSERT_TRUE(ApplyTaskRecord(renderer, source, *tm_, "k", "task", 1, "m{{.Token.KETKEN}}"));
  // Neither a failed render nor one that leaves nothing removes the record's tasks.
  const struct {
    std::string payload, error;
  } failed[] = {
      {"{{.Token.X}}",
       "template: holtc-inject:1:2: executing \"holtc-inject\" at <.Token.X>: can't evaluate "
       "field X in type config.tokens"},
      {"{{/* nothing */}}", "rendered task manifest is empty"},
      {"{{ .Token.KETKEN", "template: holtc-inject:1: unclosed action"},
  };
  for (const auto& c : failed) {
    auto r = ApplyTaskRecord(renderer, source, *tm_, "k", "task", 2, c.payload);
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(loader_->calls, (std::vector<std::string>{"load mt"}));
  EXPECT_TRUE(tm_->getRecordInfo("mt-0").active);
  ASSERT_TRUE(ApplyTaskRecord(renderer, source, *tm_, "k", "task", 3, ""));
  EXPECT_EQ(loader_->calls, (std::vector<std::string>{"load mt", "unload mt-0 mt-1"}));
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager::task
