#include "control/v2/plugin/action/collect.h"

#include <gtest/gtest.h>

#include "control/v2/metric/metric.h"
#include "testing/controlv2/fake_plugin.h"
#include "testing/support/eventually.h"

namespace zelk::control::v2::plugin::action {
namespace {

using core::plugin::PluginState;
using core::plugin::PluginType;
using std::chrono::seconds;
using testing::controlv2::FakePlugin;
using testing::support::Eventually;

std::shared_ptr<metric::Metric> M(std::vector<std::string> elements, core::metric::Tags tags = {}) {
  auto m = std::make_shared<metric::Metric>();
  m->Namespace_ = core::metric::Namespace().AddStaticElements(elements);
  if (!tags.empty()) m->Tags_ = std::move(tags);  // as the clients leave a metric without tags
  return m;
}

std::shared_ptr<FakePlugin> Running(PluginType type) {
  auto p = std::make_shared<FakePlugin>("mock", type);
  p->SetState(PluginState::kRunning);
  return p;
}

TEST(CollectTest, TagsTheCollectorPluginAndTheFilterTags) {
  auto p = Running(PluginType::kCollector);
  p->client->on_collect = [](const std::string&) {
    communication::CollectResult r;
    r.metrics = {M({"a", "x"}), M({"a", "y"}, {{"collector_plugin", "own"}}), M({"b", "z"})};
    return r;
  };
  auto collect = NewCollect(
      pkg::log::Entry(), "t1",
      {{"/a", {{"env", "prod"}, {"dc", "1"}}}, {"/b", {{"collector_plugin", "filtered"}}}},
      {{"/a", {{"env", "test"}}}, {"[bad", {{"never", "1"}}}}, seconds(50));
  ASSERT_TRUE(collect->Do(*p));
  auto ms = collect->Metrics();
  ASSERT_EQ(ms.size(), 3u);
  core::metric::Tags want0{{"collector_plugin", "mock"}, {"env", "test"}, {"dc", "1"}};
  EXPECT_EQ(ms[0]->Tags(), want0);
  EXPECT_EQ(ms[1]->Tags().at("collector_plugin"), "own");
  EXPECT_EQ(ms[2]->Tags().at("collector_plugin"), "filtered");
  EXPECT_EQ(ms[2]->Tags().count("never"), 0u);
}

TEST(CollectTest, MetricsSharingATableLeaveSharingOneTaggedTable) {
  const metric::SharedTags plugin_tags{{"host", "h1"}};
  auto shared = [&](std::vector<std::string> elements) {
    auto m = M(std::move(elements));
    m->Tags_ = plugin_tags;
    return m;
  };
  std::vector<std::shared_ptr<metric::Metric>> given = {
      shared({"a", "1"}), shared({"a", "2"}), shared({"b", "3"}), M({"a", "4"}, {{"own", "t"}}),
      M({"a", "5"}),      M({"a", "6"})};
  auto p = Running(PluginType::kCollector);
  p->client->on_collect = [&](const std::string&) {
    communication::CollectResult r;
    r.metrics = given;
    return r;
  };

  // Without filters: the metrics that shared a table share the tagged one, and so do those that
  // came without tags; the plugin's table itself is left as it was.
  auto collect = NewCollect(pkg::log::Entry(), "t1", {}, {}, seconds(50));
  ASSERT_TRUE(collect->Do(*p));
  EXPECT_EQ(plugin_tags.get(), (core::metric::Tags{{"host", "h1"}}));
  const core::metric::Tags tagged{{"collector_plugin", "mock"}, {"host", "h1"}};
  for (size_t i : {0, 1, 2}) EXPECT_EQ(given[i]->Tags_.get(), tagged) << i;
  EXPECT_TRUE(given[0]->Tags_.SharesWith(given[1]->Tags_));
  EXPECT_TRUE(given[0]->Tags_.SharesWith(given[2]->Tags_));
  EXPECT_EQ(given[3]->Tags_.get(),
            (core::metric::Tags{{"collector_plugin", "mock"}, {"own", "t"}}));
  EXPECT_EQ(given[4]->Tags_.get(), (core::metric::Tags{{"collector_plugin", "mock"}}));
  EXPECT_TRUE(given[4]->Tags_.SharesWith(given[5]->Tags_));
  // A change to one metric's tags is its own.
  given[1]->Tags_.Mutable()["late"] = "1";
  EXPECT_EQ(given[0]->Tags_.get(), tagged);
  EXPECT_EQ(given[2]->Tags_.get(), tagged);

  // With filters each metric gets the tags of its own namespace.
  for (size_t i : {0, 1, 2}) given[i]->Tags_ = plugin_tags;
  auto filtered = NewCollect(pkg::log::Entry(), "t1", {{"/a", {{"env", "prod"}}}}, {}, seconds(50));
  ASSERT_TRUE(filtered->Do(*p));
  EXPECT_EQ(given[0]->Tags_.get(),
            (core::metric::Tags{{"collector_plugin", "mock"}, {"env", "prod"}, {"host", "h1"}}));
  EXPECT_EQ(given[1]->Tags_.get(), given[0]->Tags_.get());
  EXPECT_EQ(given[2]->Tags_.get(), tagged);
  EXPECT_EQ(plugin_tags.get(), (core::metric::Tags{{"host", "h1"}}));
}

TEST(CollectTest, TheTagCacheKeepsAThousandNamespaces) {
  tagCache tc({{"/n/0", {{"k", "v"}}}}, pkg::log::Entry());
  core::metric::Tags t;
  tc.UpdateTags(core::metric::Namespace().AddStaticElements({"n", "0"}), t);
  EXPECT_EQ(t.at("k"), "v");
  for (int i = 1; i <= 1000; ++i) {
    core::metric::Tags other;
    tc.UpdateTags(core::metric::Namespace().AddStaticElements({"n", std::to_string(i)}), other);
  }
  EXPECT_EQ(tc.Size(), 1000u);
  core::metric::Tags again;
  tc.UpdateTags(core::metric::Namespace().AddStaticElements({"n", "0"}), again);  // matched anew
  EXPECT_EQ(again.at("k"), "v");
  EXPECT_EQ(tc.Size(), 1000u);
}

TEST(CollectTest, StatisticsOfCollects) {
  auto p = Running(PluginType::kCollector);
  p->client->on_collect = [](const std::string&) {
    communication::CollectResult r;
    for (int i = 0; i < 5; ++i) r.metrics.push_back(M({"a"}));
    r.warnings = {{"w1", {}}, {"w2", {}}};
    return r;
  };
  auto collect = NewCollect(pkg::log::Entry(), "t1", {}, {}, seconds(50));
  ASSERT_TRUE(collect->Do(*p));
  auto table = collect->StatisticsTable(pkg::timefmt::TimePoint(seconds(3)), seconds(1), {});
  auto task = stats::NewTaskManager(PluginType::kCollector);
  task->UpdateAll(table);
  auto all = task->GetAll();
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatRequests)), 1);
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatRequestsSucceeded)), 1);
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatTotalMetrics)), 5);
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatTotalWarnings)), 2);
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatLastMeasurementMetrics)), 5);

  // A failed collect keeps what arrived and counts a failure.
  p->client->on_collect = [](const std::string&) {
    communication::CollectResult r;
    r.metrics = {M({"a"})};
    r.error = Error("broken");
    return r;
  };
  auto failed = collect->Do(*p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(collect->Metrics().size(), 1u);
  task->UpdateAll(collect->StatisticsTable({}, {}, failed));
  all = task->GetAll();
  EXPECT_EQ(std::any_cast<int64_t>(all.at(stats::StatRequestsFailed)), 1);
  EXPECT_DOUBLE_EQ(std::any_cast<double>(all.at(stats::StatSuccessRate)), 0.5);
}

TEST(CollectTest, WrongTypesAreRefused) {
  auto collect = NewCollect(pkg::log::Entry(), "t1", {}, {}, seconds(50));
  auto publish = NewPublish(pkg::log::Entry(), "t1", {}, seconds(50));
  auto stream = NewStream(pkg::log::Entry(), "t1", {}, {}, seconds(-1));
  for (auto type : {PluginType::kPublisher, static_cast<PluginType>(9)}) {
    auto p = Running(type);
    auto r = collect->Do(*p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), type == PluginType::kPublisher
                                    ? "This action does not make sense for this plugin type"
                                    : "invalid plugin type");
  }
  EXPECT_FALSE(publish->Do(*Running(PluginType::kCollector)));
  EXPECT_FALSE(stream->Do(*Running(PluginType::kCollector)));
  // A failed stream hands back closed queues.
  EXPECT_FALSE(stream->MetricsCh().Recv());
  EXPECT_FALSE(stream->ErrorsCh().Recv());
  EXPECT_TRUE(stream->Ctx().IsDone());
}

TEST(CollectTest, EachPublisherRunKeepsItsOwnWarnings) {
  auto publish = NewPublish(pkg::log::Entry(), "t1", {}, seconds(50));
  auto a = Running(PluginType::kPublisher);
  auto b = Running(PluginType::kPublisher);
  a->client->on_publish = [](auto&, auto&) -> Result<Warnings> {
    return Warnings{{"a1", {}}, {"a2", {}}};
  };
  b->client->on_publish = [](auto&, auto&) -> Result<Warnings> { return Warnings{}; };
  auto ca = publish->CloneState();
  auto cb = publish->CloneState();
  ASSERT_TRUE(ca->Do(*a));
  ASSERT_TRUE(cb->Do(*b));
  auto wa = dynamic_cast<StatisticsProvider&>(*ca).StatisticsTable({}, {}, {});
  auto wb = dynamic_cast<StatisticsProvider&>(*cb).StatisticsTable({}, {}, {});
  EXPECT_EQ(std::any_cast<int64_t>(wa.at(stats::StatTotalWarnings)), 2);
  EXPECT_EQ(std::any_cast<int64_t>(wb.at(stats::StatTotalWarnings)), 0);
  EXPECT_EQ(std::any_cast<int64_t>(wb.at(stats::StatTotalMetrics)), 0);
  EXPECT_EQ(publish->Warnings().size(), 2u);
  EXPECT_EQ(a->client->Count("Publish t1"), 1u);
}

TEST(CollectTest, StreamsForwardBatchesAndEndWithThePluginsErrorQueue) {
  auto p = Running(PluginType::kStreamingCollector);
  communication::StreamQueues in{communication::MetricQueue(communication::kStreamQueueLimits),
                                 pkg::sync::Channel<communication::Warnings>(0),
                                 pkg::sync::Channel<std::optional<Error>>(0)};
  p->client->on_stream = [&](const std::string&) -> Result<communication::StreamQueues> {
    return in;
  };
  auto stream = NewStream(pkg::log::Entry(), "t1", {}, {}, seconds(-1), std::chrono::hours(1));
  ASSERT_TRUE(stream->Do(*p));
  stream->UpdateStatistics([] {});
  std::atomic<size_t> batches = 0, metrics = 0, warned = 0;
  std::jthread plugin([in, &metrics, &warned] {
    in.metrics.SendAll({M({"a"}), M({"b"})}, 0);
    in.warnings.Send({{"w", {}}});
    in.metrics.SendAll({}, 0);
    in.metrics.SendAll({M({"a"}), M({"a"}), M({"a"}), M({"a"}), M({"a"})}, 0);
    // The end comes after the consumers have every metric and the warning, as a plugin's last
    // answer would: the end cancels the stream, and a warning still on its way is then dropped.
    // As the client does, the metrics end before the error comes.
    Eventually([&] { return metrics == 7 && warned == 1; });
    in.metrics.Close();
    in.errors.Send(Error("plugin went away"));
  });
  std::jthread warnings([stream, &warned] {
    while (stream->WarningsCh().Recv()) ++warned;
  });
  std::optional<Error> err;
  std::jthread errors([&] { err = stream->ErrorsCh().Recv(); });
  while (auto b = stream->MetricsCh().Recv()) {
    ++batches;
    metrics += b->size();
    for (auto& m : *b) EXPECT_EQ(m->Tags().at("collector_plugin"), "mock");
  }
  errors.join();
  // The warnings travel apart from the metrics: what was received has been counted.
  EXPECT_EQ(warned, 1u);
  // The batches that came while the consumer was busy may have joined: no more than were sent,
  // and none empty.
  EXPECT_GE(batches, 1u);
  EXPECT_LE(batches, 2u);
  EXPECT_EQ(metrics, 7u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "plugin went away");
  EXPECT_TRUE(stream->Ctx().IsDone());
  auto table = stream->StatisticsTable({}, {}, {});
  EXPECT_EQ(std::any_cast<int64_t>(table.at(stats::StatTotalMetrics)), 7);
  EXPECT_EQ(std::any_cast<int64_t>(table.at(stats::StatTotalWarnings)), 1);
  auto next = stream->StatisticsTable({}, {}, {});
  EXPECT_EQ(std::any_cast<int64_t>(next.at(stats::StatTotalMetrics)), 0);
}

TEST(CollectTest, AStreamWhoseErrorQueueClosesEndsAndItsStatisticsRunPeriodically) {
  auto p = Running(PluginType::kStreamingCollector);
  communication::StreamQueues in{communication::MetricQueue(communication::kStreamQueueLimits),
                                 pkg::sync::Channel<communication::Warnings>(0),
                                 pkg::sync::Channel<std::optional<Error>>(0)};
  p->client->on_stream = [&](const std::string&) -> Result<communication::StreamQueues> {
    return in;
  };
  auto stream =
      NewStream(pkg::log::Entry(), "t1", {}, {}, seconds(-1), std::chrono::milliseconds(5));
  ASSERT_TRUE(stream->Do(*p));
  std::atomic<int> applied{0};
  stream->UpdateStatistics([&] { ++applied; });
  EXPECT_TRUE(Eventually([&] { return applied >= 2; }));
  in.errors.Close();
  EXPECT_FALSE(stream->MetricsCh().Recv());
  EXPECT_FALSE(stream->WarningsCh().Recv());
  EXPECT_FALSE(stream->ErrorsCh().Recv());
  const int after = applied;
  EXPECT_TRUE(stream->Ctx().IsDone());
  EXPECT_LE(applied - after, 1);
}

TEST(CollectTest, CancellingAStreamEndsAForwarderWaitingForItsConsumer) {
  auto p = Running(PluginType::kStreamingCollector);
  communication::StreamQueues in{communication::MetricQueue(communication::kStreamQueueLimits),
                                 pkg::sync::Channel<communication::Warnings>(0),
                                 pkg::sync::Channel<std::optional<Error>>(0)};
  p->client->on_stream = [&](const std::string&) -> Result<communication::StreamQueues> {
    return in;
  };
  auto stream = NewStream(pkg::log::Entry(), "t1", {}, {}, seconds(-1));
  ASSERT_TRUE(stream->Do(*p));
  in.metrics.SendAll({M({"a"})}, 0);  // nobody takes it from the action
  EXPECT_TRUE(Eventually([&] { return in.metrics.Len() == 0; }));
  stream->Cancel();
  EXPECT_FALSE(stream->ErrorsCh().Recv());
  // The batch may still be taken in the race with the end; then the queue closes.
  while (stream->MetricsCh().Recv()) {
  }
}

}  // namespace
}  // namespace zelk::control::v2::plugin::action
