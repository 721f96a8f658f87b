// The registry routing calls to real test plugin programs.
#include "control/v1/plugin/available_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/control_event/control_event.h"
#include "grpc/common/security.h"
#include "pkg/gomit/event_controller.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/controlv1/available_plugin_double.h"
#include "testing/controlv1/running_fixtures.h"

namespace zelk::control::v1::plugin {
namespace {

using namespace std::chrono_literals;
using namespace ::zelk::testing::controlv1;
namespace common = ::zelk::grpc::common;
namespace events = ::zelk::core::control_event;
using core::metric::Namespace;
using ::zelk::testing::controlv1::AvailablePluginDouble;

// The test plugin announces RPC version 1.0.1, whose collect is streamed.
constexpr std::string_view kCollect = "CollectMetricsAsStream";

std::vector<std::string> Texts(const Metrics& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m->Namespace().String());
  return out;
}

pkg::semverutil::Version V(std::string_view text) {
  return pkg::semverutil::FromString(text).value();
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    ASSERT_TRUE(bus_->RegisterHandler("recorder", recorder_));
  }
  void TearDown() override { strategy::SetGlobalCacheExpiration(0ns); }

  // Starts a plugin with a call log (returned in `log`) and registers an instance of it.
  std::shared_ptr<availablePlugin> Run(json behaviour, std::string* log = nullptr) {
    const std::string path = dir_.File(fmt::format("calls-{}.jsonl", plugins_.size()));
    behaviour["call_log"] = path;
    if (log != nullptr) *log = path;
    plugins_.push_back(StartPlugin(behaviour));
    auto ap =
        newAvailablePlugin(ResponseOf(plugins_.back()), bus_, nullptr, common::SecurityTLSOff());
    EXPECT_TRUE(ap) << ap.error().Text();
    if (!ap) std::abort();
    auto inserted = registry_.insert(*ap);
    EXPECT_TRUE(inserted) << inserted.error().Text();
    return *ap;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<pkg::gomit::EventController> bus_ =
      std::make_shared<pkg::gomit::EventController>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  TempDir dir_;
  std::vector<TestPlugin> plugins_;
  availablePlugins registry_;
};

// The namespaces of the metrics of one CollectMetrics request in a call log.
std::vector<std::string> RequestedIn(const json& call) {
  std::vector<std::string> out;
  for (const auto& m : call["request"]["metrics"]) {
    std::string ns;
    for (const auto& e : m["Namespace"]) ns += "/" + e["Value"].get<std::string>();
    out.push_back(ns);
  }
  return out;
}

TEST_F(RegistryTest, CollectAsksThePluginOnlyForWhatTheCacheCannotAnswer) {
  strategy::SetGlobalCacheExpiration(1h);
  std::string log;
  auto ap = Run({{"name", "echo"}}, &log);  // collect echoes the requested metrics
  const std::string key = "collector/echo/1.0.0";

  auto first = registry_.collectMetrics(key, {Requested({"a"}), Requested({"b"})}, "t1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(Texts(*first), ::testing::ElementsAre("/a", "/b"));

  auto second =
      registry_.collectMetrics(key, {Requested({"a"}), Requested({"c"}), Requested({"b"})}, "t1");
  ASSERT_TRUE(second) << second.error().Text();
  // The plugin's metric first, then the cached ones.
  EXPECT_THAT(Texts(*second), ::testing::ElementsAre("/c", "/a", "/b"));
  for (const auto& m : *second) EXPECT_EQ(m->Tags().at("collector_plugin"), "echo");

  auto calls = Calls(log, kCollect, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(RequestedIn(calls[0]), ::testing::ElementsAre("/a", "/b"));
  EXPECT_THAT(RequestedIn(calls[1]), ::testing::ElementsAre("/c"));
  EXPECT_EQ(ap->HitCount(), 2);

  // Fully answered from the cache: no call, no hit.
  auto cached = registry_.collectMetrics(key, {Requested({"c"})}, "t1");
  ASSERT_TRUE(cached);
  EXPECT_THAT(Texts(*cached), ::testing::ElementsAre("/c"));
  EXPECT_EQ(ap->HitCount(), 2);
  EXPECT_EQ(Calls(log, kCollect, 3, 0ms).size(), 2u);

  // An empty request returns nothing without a call.
  auto none = registry_.collectMetrics(key, {}, "t1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RegistryTest, MetricsOfADynamicNamespaceAnswerTheWildcardRequest) {
  strategy::SetGlobalCacheExpiration(1h);
  const json reply = {
      {"metrics",
       {{{"Namespace", {{{"Value", "a"}}, {{"Value", "h1"}, {"Name", "host"}}, {{"Value", "x"}}}},
         {"Version", 1},
         {"int64_data", "1"}},
        {{"Namespace", {{{"Value", "a"}}, {{"Value", "h2"}, {"Name", "host"}}, {{"Value", "x"}}}},
         {"Version", 1},
         {"int64_data", "2"}}}}};
  std::string log;
  Run({{"name", "hosts"}, {"metrics_reply", reply}}, &log);
  const auto wildcard = Requested(
      Namespace().AddStaticElement("a").AddDynamicElement("host", "").AddStaticElement("x"));
  for (int round = 0; round < 2; ++round) {
    auto got = registry_.collectMetrics("collector/hosts/1.0.0", {wildcard}, "t1");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_THAT(Texts(*got), ::testing::ElementsAre("/a/h1/x", "/a/h2/x")) << round;
  }
  EXPECT_EQ(Calls(log, kCollect, 2, 0ms).size(), 1u) << "the second round is cached";
}

TEST_F(RegistryTest, WithoutTimeToLiveEveryCollectCallsThePlugin) {
  std::string log;
  Run({{"name", "fresh"}}, &log);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(registry_.collectMetrics("collector/fresh/1.0.0", {Requested({"a"})}, "t1"));
  }
  EXPECT_EQ(Calls(log, kCollect, 3).size(), 3u);
  auto [p, err] = registry_.getPool("collector/fresh/1.0.0");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AllCacheMisses(), 3u);
  EXPECT_EQ(p->AllCacheHits(), 0u);
}

TEST_F(RegistryTest, StickyPluginServesOneTaskPerInstance) {
  std::string log1, log2;
  Run({{"name", "sticky"}, {"routing_strategy", 1}}, &log1);
  Run({{"name", "sticky"}, {"routing_strategy", 1}}, &log2);
  const std::string key = "collector/sticky/1.0.0";
  for (const char* task : {"t1", "t2", "t1"}) {
    auto got = registry_.collectMetrics(key, {Requested({task})}, task);
    ASSERT_TRUE(got) << task << ": " << got.error().Text();
  }
  // Each instance served exactly one of the two tasks.
  auto calls1 = Calls(log1, kCollect, 1);
  auto calls2 = Calls(log2, kCollect, 1);
  ASSERT_EQ(calls1.size() + calls2.size(), 3u);
  std::set<std::string> tasks1, tasks2;
  for (const auto& c : calls1) tasks1.insert(RequestedIn(c)[0]);
  for (const auto& c : calls2) tasks2.insert(RequestedIn(c)[0]);
  EXPECT_EQ(tasks1.size(), 1u);
  EXPECT_EQ(tasks2.size(), 1u);
  EXPECT_NE(tasks1, tasks2);

  auto third = registry_.collectMetrics(key, {Requested({"t3"})}, "t3");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "could not select a plugin");
  EXPECT_EQ(third.error().Kind(), core::serror::kKind);
}

TEST_F(RegistryTest, APoolMadeOnlyBySubscriptionHasNoStrategy) {
  auto p = registry_.getOrCreatePool("publisher/file/1.0.0");
  ASSERT_TRUE(p) << p.error().Text();
  (*p)->Subscribe("t1");
  EXPECT_EQ(*registry_.getOrCreatePool("publisher/file/1.0.0"), *p) << "made once";

  auto published = registry_.publishMetrics({Requested({"a"})}, "file", {}, "t1", V("1.0.0"));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Text(), "Plugin strategy not set");

  ASSERT_TRUE(registry_.getOrCreatePool("processor/sum/1.0.0"));
  auto [processed, errors] =
      registry_.processMetrics({Requested({"a"})}, "sum", {}, "t1", V("1.0.0"));
  EXPECT_TRUE(processed.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text(), "Plugin strategy not set");

  EXPECT_EQ(registry_.getOrCreatePool("collector/cpu/x.y").error().Text(),
            pkg::semverutil::FromString("x.y").error().Text());
}

TEST_F(RegistryTest, PublishAndProcessThroughRealPlugins) {
  std::string pub_log;
  auto publisher = Run({{"type", "publisher"}, {"name", "file"}}, &pub_log);
  auto processor = Run({{"type", "processor"}, {"name", "sum"}});
  core::ctypes::ConfigTable config;
  auto published = registry_.publishMetrics({Requested({"a"})}, "file", config, "t1", V("1"));
  EXPECT_TRUE(published.empty()) << published[0].Text();
  EXPECT_EQ(publisher->HitCount(), 1);
  // RPC version 1.0.1 publishes through the streamed call.
  EXPECT_EQ(Calls(pub_log, "PublishAsStream", 1).size(), 1u);
  EXPECT_TRUE(Calls(pub_log, "Publish", 0, 0ms).empty());

  auto [processed, errors] =
      registry_.processMetrics({Requested({"a"}), Requested({"b"})}, "sum", config, "t1", V("1"));
  EXPECT_TRUE(errors.empty()) << errors[0].Text();
  EXPECT_EQ(processed.size(), 2u);
  EXPECT_EQ(processor->HitCount(), 1);
  for (const auto& m : processed) EXPECT_EQ(m->Tags().count("collector_plugin"), 0u);

  auto missing = registry_.publishMetrics({}, "nope", config, "t1", V("2"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0].Text(), ::testing::StartsWith("bad key"));
}

TEST_F(RegistryTest, StreamedMetricsAreTagged) {
  auto ap = Run({{"type", "streaming-collector"}, {"name", "flow"}, {"stream_interval_ms", 20}});
  const std::string key = "streaming-collector/flow/1.0.0";
  auto empty = registry_.streamMetrics(key, {}, "t1", 1s, 10);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no metrics requested");

  auto stream = registry_.streamMetrics(key, {Requested({"s"})}, "t1", 1s, 10);
  ASSERT_TRUE(stream) << stream.error().Text();
  // The error queue carries nothing until the stream ends; drain it so the stream never waits.
  std::jthread errors([errs = stream->errors] {
    while (errs.Recv()) {
    }
  });
  auto batch = stream->metrics.Recv();
  ASSERT_TRUE(batch.has_value());
  ASSERT_FALSE(batch->empty());
  EXPECT_EQ((*batch)[0]->Tags().at("collector_plugin"), "flow");
  EXPECT_EQ(ap->HitCount(), 0) << "streams count no hits";
  // The reader going away must not leave the receiving end stuck: the stream still ends when the
  // plugin does, and the error queue closes.
  stream->metrics.Close();
  ASSERT_TRUE(ap->Kill("done"));
  auto stopped = ap->Stop("done");
  // The plugin ends its stream as it takes the kill; the stream's end closes the connection and
  // may overtake the kill's reply.
  if (!stopped) {
    EXPECT_THAT(stopped.error().Text(), ::testing::HasSubstr("closing"));
  }
  EXPECT_EQ(plugins_.back().Wait(20s), std::optional<int>(0));
  errors.join();
}

TEST_F(RegistryTest, AStreamWhoseReaderLeftStillRunsToItsEnd) {
  // The plugin sends five batches, then ends the stream.
  auto ap = Run({{"type", "streaming-collector"},
                 {"name", "flow"},
                 {"stream_interval_ms", 5},
                 {"stream_end_after", 5}});
  auto stream =
      registry_.streamMetrics("streaming-collector/flow/1.0.0", {Requested({"s"})}, "t1", 1s, 10);
  ASSERT_TRUE(stream) << stream.error().Text();
  struct Drained {
    std::mutex mu;
    std::vector<std::string> texts;
    pkg::sync::Signal closed;
  };
  auto drained = std::make_shared<Drained>();
  std::thread drain([errs = stream->errors, drained] {
    while (auto e = errs.Recv()) {
      std::lock_guard lock(drained->mu);
      drained->texts.push_back(e->Text());
    }
    drained->closed.Close();
  });
  ASSERT_TRUE(stream->metrics.Recv().has_value());
  stream->metrics.Close();  // the reader leaves after the first batch

  // The batches nobody reads are dropped; the stream's end still arrives.
  const bool ended = drained->closed.WaitFor(20s);
  if (!ended) {
    drain.detach();  // stuck on a queue that never closes: leave it rather than hang here
    FAIL() << "the error queue never closed";
  }
  drain.join();
  std::lock_guard lock(drained->mu);
  EXPECT_THAT(drained->texts, ::testing::ElementsAre("EOF"));
}

TEST_F(RegistryTest, HealthSweepPingsLocalInstancesOnly) {
  std::string local_log, remote_log;
  auto local = Run({{"name", "local"}}, &local_log);
  auto remote = Run({{"name", "remote"}}, &remote_log);
  remote->SetIsRemote(true);
  EXPECT_EQ(registry_.all().size(), 2u) << "remote instances are listed";
  for (int sweep = 1; sweep <= 3; ++sweep) {
    registry_.OnMonitor();
    ASSERT_TRUE(recorder_->WaitFor(events::HealthCheckSucceededEvent::kNamespace, sweep));
  }
  EXPECT_EQ(Calls(local_log, "Ping", 3).size(), 3u);
  EXPECT_TRUE(Calls(remote_log, "Ping", 0, 0ms).empty());
  for (const auto& e : recorder_->Events()) {
    if (e.Namespace() != events::HealthCheckSucceededEvent::kNamespace) continue;
    EXPECT_EQ(static_cast<const events::HealthCheckSucceededEvent&>(*e.Body).Name, "local");
  }
}

TEST_F(RegistryTest, PoolLookUpByVersion) {
  using Settings = AvailablePluginDouble::Settings;
  auto one = std::make_shared<AvailablePluginDouble>(Settings{.version = V("1.0.0")});
  ASSERT_TRUE(registry_.insert(one));
  ASSERT_TRUE(registry_.getOrCreatePool("collector/cpu/2.0.0"));

  struct Case {
    std::string key;
    std::string want_pool;  // the pool's version, empty for none
    std::string want_error;
  };
  auto check = [&](const Case& c) {
    auto [p, err] = registry_.getPool(c.key);
    SCOPED_TRACE(c.key);
    EXPECT_EQ(err ? err->Error() : "", c.want_error);
    EXPECT_EQ(p ? p->Version().String() : "", c.want_pool);
  };
  check({"collector/cpu/0.0.0", "1.0.0", ""});
  check({"collector/cpu/0.0.0-take-any-newer-version", "1.0.0", ""});
  check({"collector/cpu/2.0.0", "2.0.0", ""});
  check(
      {"collector/cpu/3.0.0", "", "bad key, details: map[err:not found key:collector/cpu/3.0.0]"});
  check({"collector/cpu", "", "bad key, details: map[key:collector/cpu]"});
  check({"collector/mem/0.0.0", "", ""});
  {
    auto [p, err] = registry_.getPool("collector/cpu/x.y");
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Error(), ::testing::StartsWith("bad key, details: map[err:"));
  }

  auto two = std::make_shared<AvailablePluginDouble>(Settings{.version = V("2.0.0")});
  ASSERT_TRUE(registry_.insert(two));
  check({"collector/cpu/0.0.0", "2.0.0", ""});

  auto missing = registry_.collectMetrics("collector/mem/0.0.0", {Requested({"a"})}, "t1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "plugin pool not found, details: map[pool-key:collector/mem/0.0.0]");

  // An instance whose client is not a collector's cannot serve a collect.
  auto wrong = registry_.collectMetrics("collector/cpu/1.0.0", {Requested({"a"})}, "t1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "unable to cast client to PluginCollectorClient");

  auto bad_type = registry_.insert(
      std::make_shared<AvailablePluginDouble>(Settings{.type = core::plugin::PluginType{9}}));
  EXPECT_EQ(bad_type.error().Text(), "bad plugin type");
  auto bad_strategy = registry_.insert(std::make_shared<AvailablePluginDouble>(
      Settings{.name = "odd", .strategy = RoutingStrategyType{4}}));
  EXPECT_EQ(bad_strategy.error().Text(),
            "bad key, details: map[err:bad strategy key:collector/odd/1.0.0]");
}

}  // namespace
}  // namespace zelk::control::v1::plugin
