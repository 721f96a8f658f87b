/*
 * Drives a ContextManager with a TestPublisher whose callbacks each test fills in, and checks
 * results, exact error texts and log records. The tests cover the definition, loading and
 * unloading, the handover of a batch, the lifetime of the publish context, the refusal of
 * overlapping requests and custom information. Those about timing use signals to hold the plugin
 * inside Publish while another thread acts.
 */
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::v2plugin::TestPublisher;

// Builds n metrics numbered from 0, each with its index as value and in its name: MakeMetrics(3)
// gives /pub/m0, /pub/m1 and /pub/m2, in that order.
std::vector<std::shared_ptr<Metric>> MakeMetrics(int n) {
  std::vector<std::shared_ptr<Metric>> out;
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<Metric>();
    m->Namespace_ = {{"", "pub", ""}, {"", "m" + std::to_string(i), ""}};
    m->Value_ = int64_t{i};
    m->Tags_.Own();
    out.push_back(std::move(m));
  }
  return out;
}

// Debug level is needed for the "Publish completed" record, which the manager skips when debug is
// off.
class PublisherManagerTest : public ::testing::Test {
 protected:
  PublisherManagerTest() {
    logger_->SetSink(sink_);
    logger_->SetLevel(pkg::log::Level::kDebug);
  }
  // Asks the plugin for its definition at once, so on_definition has to be set before this is
  // called. The null statistics controller makes the manager fall back to its empty one.
  std::shared_ptr<ContextManager> Make() {
    return NewContextManager(common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_)),
                             plugin_, nullptr);
  }

  std::shared_ptr<pkg::log::MemorySink> sink_ = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  std::shared_ptr<TestPublisher> plugin_ = std::make_shared<TestPublisher>();
};

TEST_F(PublisherManagerTest, Definition) {
  plugin_->on_definition = [](plugin::PublisherDefinition& def) -> Result<void> {
    EXPECT_TRUE(def.DefineInstancesLimit(3));
    EXPECT_TRUE(def.DefineTasksPerInstanceLimit(-1));
    // The refused -2 leaves the earlier -1 in place, as the check of TasksLimit below shows.
    EXPECT_EQ(def.DefineTasksPerInstanceLimit(-2).error().Text(), "invalid tasks limit");
    EXPECT_TRUE(def.DefineExampleConfig("a: 1\n"));
    // An error at the end does not undo the values already defined; it only reaches the log.
    return Fail("half done");
  };
  auto m = Make();
  EXPECT_EQ(m->InstancesLimit, 3);
  EXPECT_EQ(m->TasksLimit, -1);
  EXPECT_EQ(m->ExampleConfigText, "a: 1\n");
  EXPECT_TRUE(sink_->Contains("Error occurred during plugin definition"));
}

TEST_F(PublisherManagerTest, LoadsAndUnloads) {
  // Makes just the first unload fail: it finds 1 and throws, the next one finds 0 and succeeds.
  std::atomic<int> unload_failures = 1;
  plugin_->on_load = [](plugin::Context& ctx) -> Result<void> {
    if (ctx.ConfigValue("mode") == "throw") throw std::runtime_error("load crashed");
    return {};
  };
  plugin_->on_unload = [&](plugin::Context&) -> Result<void> {
    if (unload_failures-- > 0) throw std::runtime_error("still flushing");
    return {};
  };
  auto m = Make();
  // "[" is not complete JSON, so the load ends while the context is being made and on_load is not
  // reached.
  EXPECT_THAT(m->LoadTask("t1", "[").error().Text(),
              StartsWith("can't load task: can't create context due to invalid json: "));
  EXPECT_EQ(m->LoadTask("t1", R"({"mode":"throw"})").error().Text(),
            "can't load task due to errors returned from user-defined function: user-defined "
            "function has ended with panic: load crashed");
  // The load that threw left no context behind, so there is nothing to unload and the id is free
  // for the next load.
  EXPECT_EQ(m->UnloadTask("t1").error().Text(), "context with given id is not defined");
  ASSERT_TRUE(m->LoadTask("t1", "{}"));
  EXPECT_EQ(m->LoadTask("t1", "{}").error().Text(), "context with given id was already defined");
  EXPECT_EQ(m->UnloadTask("t1").error().Text(),
            "error occured when trying to unload a publisher task (t1): user-defined function has "
            "ended with panic: still flushing");
  EXPECT_FALSE(m->RequestPublish("t1", MakeMetrics(1)).Error);  // still loaded
  EXPECT_TRUE(m->UnloadTask("t1"));
  EXPECT_EQ(m->RequestPublish("t1", MakeMetrics(1)).Error->Text(),
            "can't find a context for a given id: t1");
  EXPECT_TRUE(m->LoadTask("t1", "{}"));
}

TEST_F(PublisherManagerTest, PublishHandsTheBatchToThePlugin) {
  std::vector<std::string> seen;
  size_t counted = 0;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    auto first = ctx.ListAllMetrics();
    auto second = ctx.ListAllMetrics();
    // Compares shared pointers, so equality means both lists hold the very same metric objects and
    // not equal copies.
    EXPECT_EQ(first, second);
    counted = ctx.Count();
    for (const auto& m : first) seen.push_back(m->Namespace()->String());
    (*first[0]->Tags())["edited"] = "yes";  // publishers may change tags in place
    EXPECT_EQ(second[0]->Tags()->at("edited"), "yes");
    // Added before the configured failure, so the failing task still returns one warning together
    // with its error.
    ctx.AddWarning("slow sink");
    ctx.Logger().Info("publishing");
    if (ctx.ConfigValue("mode") == "fail") return Fail("sink down");
    if (ctx.ConfigValue("mode") == "throw") throw std::runtime_error("sink crashed");
    return {};
  };
  auto m = Make();
  ASSERT_TRUE(m->LoadTask("ok", "{}"));
  ASSERT_TRUE(m->LoadTask("fail", R"({"mode":"fail"})"));
  ASSERT_TRUE(m->LoadTask("throw", R"({"mode":"throw"})"));

  ProcessingStatus ok = m->RequestPublish("ok", MakeMetrics(3));
  EXPECT_FALSE(ok.Error);
  ASSERT_EQ(ok.Warnings.size(), 1u);
  EXPECT_EQ(ok.Warnings[0].Message, "slow sink");
  EXPECT_THAT(seen, ElementsAre("/pub/m0", "/pub/m1", "/pub/m2"));
  EXPECT_EQ(counted, 3u);
  EXPECT_TRUE(sink_->Contains("Publish completed"));
  auto logged = sink_->WithMessage("publishing");
  ASSERT_FALSE(logged.empty());
  // The context's logger marks its records as "user-code", while the manager's own records carry
  // the layer "lib".
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("layer")), "user-code");

  ProcessingStatus failed = m->RequestPublish("fail", MakeMetrics(1));
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Text(), "user-defined Publish method ended with error: sink down");
  EXPECT_EQ(failed.Warnings.size(), 1u);

  ProcessingStatus thrown = m->RequestPublish("throw", MakeMetrics(1));
  ASSERT_TRUE(thrown.Error);
  // Two prefixes stack up: CallUserCode turns the throw into the inner "has ended with panic"
  // error, and RequestPublish wraps that as it does any error of Publish.
  EXPECT_EQ(thrown.Error->Text(),
            "user-defined Publish method ended with error: user-defined function has ended with "
            "panic: sink crashed");
  EXPECT_FALSE(m->RequestPublish("throw", MakeMetrics(1)).Error->Text().empty());  // still served
}

// Covers a call that is cancelled, one that runs into its deadline, and the live context the task
// has between calls. The same on_publish serves both calls and returns the context's own error,
// which tells the two endings apart.
TEST_F(PublisherManagerTest, ThePublishContextEndsWithTheCall) {
  pkg::sync::Signal entered;
  pkg::sync::Signal last_done;
  std::atomic<bool> ended_in_time = false;
  plugin_->on_publish = [&](plugin::PublishContext& ctx) -> Result<void> {
    EXPECT_FALSE(ctx.IsDone());
    // Kept beyond the call on purpose, to check later that the signal of a finished publish is
    // closed.
    last_done = ctx.Done();
    entered.Close();
    // The 30 seconds are only an upper limit that turns a missing end of the context into a failed
    // check instead of a hang; the calls end far sooner.
    ended_in_time = ctx.Done().WaitFor(std::chrono::seconds(30));
    if (auto err = ctx.RawContext().Err()) return Unexpected(*err);
    return {};
  };
  auto m = Make();
  ASSERT_TRUE(m->LoadTask("t1", "{}"));

  auto [call, cancel] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  // Waits for the plugin to be inside Publish before cancelling, so that the cancellation hits a
  // running publish and not one that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    entered.Wait();
    cancel();
  });
  ProcessingStatus cancelled = m->RequestPublish("t1", MakeMetrics(1), call);
  canceller.join();
  EXPECT_TRUE(ended_in_time.load());
  ASSERT_TRUE(cancelled.Error);
  EXPECT_EQ(cancelled.Error->Text(),
            "user-defined Publish method ended with error: context canceled");

  // A call that ends by its deadline ends the publish the same way; the next call starts afresh,
  // and what plugin code kept of an earlier call's context has ended with it.
  entered = pkg::sync::Signal();
  auto [timed, stop_timed] =
      pkg::sync::WithTimeout(pkg::sync::Context::Background(), std::chrono::milliseconds(50));
  ProcessingStatus expired = m->RequestPublish("t1", MakeMetrics(1), timed);
  stop_timed();
  EXPECT_TRUE(ended_in_time.load());
  ASSERT_TRUE(expired.Error);
  EXPECT_EQ(expired.Error->Text(),
            "user-defined Publish method ended with error: context deadline exceeded");

  // Between calls the task's context has not ended: unloading sees a live one.
  EXPECT_TRUE(last_done.IsClosed());
  plugin_->on_unload = [&](plugin::Context& ctx) -> Result<void> {
    EXPECT_FALSE(ctx.IsDone());
    return {};
  };
  EXPECT_TRUE(m->UnloadTask("t1"));
}

// Holds one publish of t1 inside the plugin and checks that a publish, an unload and a load of t1
// are all refused meanwhile. The refusals have to come at once: they run on the thread that later
// closes release, so waiting for the first publish would block the test for good.
TEST_F(PublisherManagerTest, OnePublishPerTaskAtATime) {
  pkg::sync::Signal entered;
  pkg::sync::Signal release;
  std::atomic<int> calls = 0;
  plugin_->on_publish = [&](plugin::PublishContext&) -> Result<void> {
    ++calls;
    entered.Close();
    release.Wait();
    return {};
  };
  auto m = Make();
  ASSERT_TRUE(m->LoadTask("t1", "{}"));
  ASSERT_TRUE(m->LoadTask("t2", "{}"));
  std::thread first([&] { EXPECT_FALSE(m->RequestPublish("t1", MakeMetrics(2)).Error); });
  // From here on the first publish is known to hold the operation of t1, so the refusals below do
  // not depend on thread timing.
  entered.Wait();
  auto second = m->RequestPublish("t1", MakeMetrics(1));
  ASSERT_TRUE(second.Error);
  EXPECT_EQ(second.Error->Text(),
            "can't process publish request, other request for the same id (t1) is in progress");
  EXPECT_EQ(m->UnloadTask("t1").error().Text(),
            "can't process unload request, other request for the same id (t1) is in progress");
  EXPECT_EQ(m->LoadTask("t1", "{}").error().Text(),
            "can't process load request, other request for the same id (t1) is in progress");
  // Has to come before the join, as the first publish returns only once release is closed.
  release.Close();
  first.join();
  // The refused publish did not reach the plugin. The count is read before the publish of t2
  // raises it to 2.
  EXPECT_EQ(calls.load(), 1);
  // The signal release stays closed, so this publish passes its Wait without stopping.
  EXPECT_FALSE(m->RequestPublish("t2", MakeMetrics(1)).Error);  // other tasks never waited
  // The operation of t1 was completed when the first publish returned, so the unload refused
  // earlier now goes through.
  EXPECT_TRUE(m->UnloadTask("t1"));
}

TEST_F(PublisherManagerTest, CustomInformation) {
  plugin_->on_info = [](plugin::Context& ctx) -> nlohmann::json {
    // A braced list of pairs that start with a string becomes a JSON object in nlohmann::json, so
    // the name "n1" gives {"task":"n1"}.
    return {{"task", ctx.ConfigValue("name").value_or("")}};
  };
  auto m = Make();
  // The lookup of the context comes before the plugin is asked, so an id that is not loaded fails
  // without a call to on_info.
  EXPECT_EQ(m->CustomInfo("t1").error().Text(), "context with given id is not defined");
  ASSERT_TRUE(m->LoadTask("t1", R"({"name":"n1"})"));
  EXPECT_EQ(*m->CustomInfo("t1"), R"({"task":"n1"})");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::publisher::proxy
