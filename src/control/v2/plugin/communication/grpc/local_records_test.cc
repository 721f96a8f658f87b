// One collector and one publisher of plugin library v2, served by the library's own services and
// driven through the daemon's clients two ways: over the protocol's messages (gRPC on 127.0.0.1)
// and in this process, where the records travel beside the messages. Both ways must show the
// daemon and the plugin exactly the same: records, values and their types, tags, units,
// descriptions, timestamps, warnings, errors and order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/v1/plugin/metric_data.h"
#include "control/v2/plugin/communication/grpc/client_conn.h"
#include "control/v2/plugin/communication/grpc/clients.h"
#include "control/v2/plugin/communication/grpc/record_blocks.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "testing/v2plugin/plugins.h"
#include "testing/v2plugin/served.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/collect_service.h"
#include "zelk-plugin-lib/v2/internal/service/publish_service.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

namespace plib = plugin_lib::v2::internal;
namespace lplugin = plugin_lib::v2::plugin;
namespace rpc = plugin_lib::v2::pluginrpc;
namespace value = pkg::value;
using pkg::timefmt::TimePoint;
using testing::v2plugin::Served;
using testing::v2plugin::TestCollector;
using testing::v2plugin::TestPublisher;
using testing::v2plugin::TestStreamingCollector;
using testing::v2plugin::Transport;
using namespace std::chrono_literals;

constexpr auto kTimeout = std::chrono::seconds(20);

// Sets a metric's timestamp and description, as a plugin's own modifier may.
class Stamp final : public lplugin::MetricModifier {
 public:
  Stamp(TimePoint t, std::string description) : t_(t), description_(std::move(description)) {}
  void UpdateMetric(lplugin::MetricSetter& m) const override {
    m.SetTimestamp(t_);
    if (!description_.empty()) m.SetDescription(description_);
  }

 private:
  TimePoint t_;
  std::string description_;
};

lplugin::Modifier At(TimePoint t, std::string description = "") {
  return std::make_shared<Stamp>(t, std::move(description));
}

TimePoint Ns(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// A metric of the daemon that is not a v2 record: publishers read it through its view.
class ViewMetric final : public core::metric::Metric {
 public:
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  value::Value Data() const override { return value::Value(int64_t{42}); }
  std::string Description() const override { return "a view"; }
  TimePoint LastAdvertisedTime() const override { return pkg::timefmt::kZeroTime; }
  core::metric::Namespace Namespace() const override {
    return core::metric::Namespace().AddStaticElements({"view", "metric"});
  }
  core::metric::Tags Tags() const override { return {{"from", "view"}}; }
  TimePoint Timestamp() const override { return Ns(1'700'000'000'123'456'789); }
  std::string Unit() const override { return "s"; }
  pkg::semverutil::Version Version() const override { return {}; }
};

std::string Text(TimePoint t) { return std::to_string(t.time_since_epoch().count()); }

std::string Dump(const core::metric::Tags& tags) {
  std::string out = "{";
  for (const auto& [k, v] : tags) out += k + "=" + v + ";";
  return out + "}";
}

// Everything the daemon sees of a collect.
std::string Dump(const CollectResult& r) {
  std::string out;
  for (const auto& m : r.metrics) {
    out += m->Namespace().String() + " |";
    // Through the view every reader of the daemon's metrics has.
    for (const auto& e : *m->HeldNamespace()) {
      out += " (" + e.Name + "," + e.Value + "," + e.Description + ")";
    }
    out += " | " + value::Sprint(m->Data_) + " " + value::TypeName(m->Data_) + " " +
           std::string(m->Data_.type_name()) + " | " + Dump(m->Tags_.get()) + " | " +
           Text(m->Timestamp_) + " | " + m->Unit_ + " | " + m->Description_ + "\n";
  }
  // A warning's time is when the plugin added it.
  for (const auto& w : r.warnings) {
    out += "warning " + w.Message + (pkg::timefmt::IsZero(w.Timestamp) ? " unset" : " set") + "\n";
  }
  out += "error " + (r.error ? r.error->Text() : std::string("none")) + "\n";
  return out;
}

// Everything a publisher sees of one metric.
std::string Dump(const lplugin::Metric& m) {
  auto ns = m.Namespace();
  std::string out = ns->String() + " |";
  for (size_t i = 0; i < ns->Len(); ++i) {
    const auto& e = ns->At(i);
    out += " (" + e.Name() + "," + e.Value() + "," + e.Description() + "," +
           (e.IsDynamic() ? "d" : "s") + ")";
  }
  out += " | " + std::to_string(m.Value().index()) + " " + lplugin::ValueText(m.Value()) + " | ";
  if (const lplugin::TagMap* tags = m.Tags()) {
    out += "{";
    for (const auto& [k, v] : *tags) out += k + "=" + v + ";";
    out += "}";
  } else {
    out += "no tags";
  }
  return out + " | " + Text(m.Timestamp()) + " | " + m.Unit() + " | " + m.Description() + "\n";
}

// The collector's metrics: every kind of value, static and dynamic elements, shared and own tag
// tables, texts too long to be kept inline, the edges of time, values the daemon refuses, a
// warning and an error at the end.
Result<void> CollectEverything(lplugin::CollectContext& ctx) {
  auto shared = std::make_shared<const lplugin::TagMap>(
      lplugin::TagMap{{"rack", "r1"}, {"zone", "a-zone-with-a-name-too-long-to-be-inline"}});
  const std::string long_core(40, 'c');
  std::vector<std::pair<std::string, lplugin::MetricValue>> adds = {
      {"/t/[core=0]/usage", 0.5},
      {"/t/[core=1]/usage", 1.5},
      {"/t/[core=" + long_core + "]/usage", -0.0},
      {"/t/v/float", 2.5F},
      {"/t/v/i32", int32_t{-7}},
      {"/t/v/i64", std::numeric_limits<int64_t>::max()},
      {"/t/v/u32", uint32_t{7}},
      {"/t/v/u64", std::numeric_limits<uint64_t>::max()},
      {"/t/v/bool", true},
      {"/t/v/text", std::string("a text long enough to live outside the string itself")},
      {"/t/v/empty", std::string()},
      {"/t/v/bytes", lplugin::Bytes{0, 1, 255}},
      {"/t/v/i16", int16_t{5}},
      {"/t/v/u16", uint16_t{6}},
      {"/t/v/summary", lplugin::Summary{.Count = 2, .Sum = 3}},
      {"/t/v/histogram", lplugin::Histogram{.DataPoints = {{1, 2}}, .Count = 1, .Sum = 2}},
      {"/t/v/none", std::monostate()},
      {"/t/v/after", 9.0},
  };
  const std::vector<TimePoint> times = {Ns(1'700'000'000'000'000'001),
                                        Ns(1'700'000'001'000'000'000),
                                        pkg::timefmt::kZeroTime,
                                        Ns(-1'500'000'001),
                                        Ns(std::numeric_limits<int64_t>::max()),
                                        Ns(std::numeric_limits<int64_t>::min() + 1)};
  for (size_t i = 0; i < adds.size(); ++i) {
    lplugin::Modifiers mods = {At(times[i % times.size()], i % 3 == 0 ? "described" : "")};
    if (i < 3 || i == 9 || i == 10) {
      mods.push_back(lplugin::MetricTags(shared));  // consecutive metrics share one table
    } else if (i % 2 == 0) {
      mods.push_back(lplugin::MetricTag("k", "v" + std::to_string(i)));
      mods.push_back(
          lplugin::MetricUnit(i % 4 == 0 ? "B" : "a unit long enough to be on the heap"));
    }
    if (i == 7) mods.push_back(lplugin::MetricTypeSum());
    if (i == 5 || i == 11) {
      // Two tables merged: the record's own, whose entries a reader in process may take over.
      mods.push_back(lplugin::MetricTag("merged", "a value long enough to live on the heap"));
      mods.push_back(lplugin::MetricTags(lplugin::TagMap{{"also", "b"}}));
    }
    if (auto added = ctx.AddMetric(adds[i].first, adds[i].second, mods); !added) return added;
  }
  ctx.AddWarning("careful");
  return Fail("the collector broke at the end");
}

// The in-process channel, counting the streams that carry local payloads; with `strip` its callers
// never ask for them, so the messages alone travel.
class Watched final : public grpchan::Channel {
 public:
  Watched(std::shared_ptr<grpchan::Channel> ch, bool strip) : ch_(std::move(ch)), strip_(strip) {}
  Result<> Invoke(const pkg::sync::Context& ctx, std::string_view method,
                  const grpchan::Message* request, grpchan::Message* response,
                  const grpchan::CallOptionList& opts) override {
    return ch_->Invoke(ctx, method, request, response, opts);
  }
  Result<std::unique_ptr<grpchan::ClientStream>> NewStream(
      const pkg::sync::Context& ctx, const grpchan::StreamDesc& desc, std::string_view method,
      const grpchan::CallOptionList& opts) override {
    grpchan::CallOptionList kept;
    for (const auto& o : opts) {
      if (!strip_ || o.kind != grpchan::CallOption::Kind::kLocalPayloads) kept.push_back(o);
    }
    auto stream = ch_->NewStream(ctx, desc, method, kept);
    if (stream && (*stream)->LocalPayloads()) ++local_streams;
    return stream;
  }

  std::atomic<int> local_streams{0};

 private:
  std::shared_ptr<grpchan::Channel> ch_;
  const bool strip_;
};

enum class Kind { kTcp, kInProcessMessages, kInProcess };

// The two plugins served one way, and the daemon's clients of them; with `streaming` the collector
// is a streaming one that adds the same metrics and ends its stream with the same error.
class Way {
 public:
  explicit Way(Kind kind, bool streaming = false) {
    const Transport transport = kind == Kind::kTcp ? Transport::kTcp : Transport::kInProcess;
    collector_->on_definition = [](lplugin::CollectorDefinition& def) {
      def.DefineGroup("core", "a CPU core");
      def.DefineMetric("/t/[core]/usage", "%", true, "usage of a core");
      def.AllowUndefinedMetrics();
      return Result<void>();
    };
    collector_->on_collect = CollectEverything;
    streaming_->on_definition = collector_->on_definition;
    streaming_->on_stream = CollectEverything;
    publisher_->on_publish = [this](lplugin::PublishContext& ctx) -> Result<void> {
      for (const auto& m : ctx.ListAllMetrics()) seen += Dump(std::as_const(*m));
      ctx.AddWarning("published " + std::to_string(ctx.Count()));
      return {};
    };
    collect_manager_ = plib::plugins::collector::proxy::NewContextManager(
        ctx_,
        streaming ? plib::NewStreamingCollector("t", "1.0.0", streaming_)
                  : plib::NewCollector("t", "1.0.0", collector_),
        nullptr, {});
    publish_manager_ =
        plib::plugins::publisher::proxy::NewContextManager(ctx_, publisher_, nullptr);
    auto collect = plib::service::NewCollectService(ctx_, collect_manager_, 4);
    auto publish = plib::service::NewPublishingService(ctx_, publish_manager_);
    served_ = std::make_unique<Served>(transport, [&](grpchan::ServiceRegistry& r) -> Result<void> {
      if (auto ok = rpc::RegisterHandlerCollector(r, collect); !ok) return ok;
      return rpc::RegisterHandlerPublisher(r, publish);
    });
    if (kind == Kind::kTcp) {
      conn_ = std::make_shared<channel>(served_->channel());
    } else {
      watched_ = std::make_shared<Watched>(served_->channel(), kind == Kind::kInProcessMessages);
      conn_ = std::make_shared<channel>(watched_);
    }
    collector.emplace(conn_, kTimeout, nullptr);
    streamer.emplace(conn_, kTimeout, nullptr);
    publisher.emplace(conn_, kTimeout, nullptr);
  }
  ~Way() {
    collector.reset();
    streamer.reset();
    publisher.reset();
    (void)conn_->Close();
  }

  Result<void> Load() {
    if (!served_->status()) return served_->status();
    if (auto ok = collector->Load("task", "{}", {}); !ok) return ok;
    if (auto ok = streamer->Load("stream", "{}", {}); !ok) return ok;
    return publisher->Load("task", "{}");
  }

  // The streams of this way that carried local payloads.
  int LocalStreams() const { return watched_ ? watched_->local_streams.load() : 0; }

  std::optional<Collector> collector;
  std::optional<Streamer> streamer;
  std::optional<Publisher> publisher;
  std::string seen;  // what the publisher saw, metric by metric

 private:
  std::shared_ptr<pkg::log::Logger> logger_ = std::make_shared<pkg::log::Logger>();
  pkg::sync::Context ctx_ =
      plib::plugins::common::WithLogger(pkg::sync::Context(), pkg::log::Entry(logger_));
  std::shared_ptr<TestCollector> collector_ = std::make_shared<TestCollector>();
  std::shared_ptr<TestStreamingCollector> streaming_ = std::make_shared<TestStreamingCollector>();
  std::shared_ptr<TestPublisher> publisher_ = std::make_shared<TestPublisher>();
  std::shared_ptr<plib::plugins::collector::proxy::ContextManager> collect_manager_;
  std::shared_ptr<plib::plugins::publisher::proxy::ContextManager> publish_manager_;
  std::unique_ptr<Served> served_;
  std::shared_ptr<Watched> watched_;
  std::shared_ptr<ClientConn> conn_;
};

// What one run shows, as text: the collect the daemon got, then what the publisher saw of those
// metrics and of the daemon's others, and the publish's answer.
std::string CollectAndPublish(Way& way) {
  std::string out = "collect:\n";
  CollectResult collected = way.collector->Collect("task");
  out += Dump(collected);
  CoreMetrics batch(collected.metrics.begin(), collected.metrics.end());
  // The daemon's own records that no plugin sent: a value of a 32-bit type, bytes, a value the
  // protocol has no member for, none at all, and a record that is not a v2 one; none is missing.
  auto own = [](value::Value data, core::metric::Tags tags) {
    auto m = std::make_shared<metric::Metric>();
    m->Namespace_ = core::metric::Namespace().AddStaticElements(
        std::vector<std::string>{"own", std::string(data.type_name())});
    m->Data_ = std::move(data);
    m->Tags_ = metric::SharedTags(std::move(tags));
    m->Timestamp_ = Ns(5);
    m->Unit_ = "u";
    return m;
  };
  batch.push_back(own(value::Value(int32_t{3}), {}));
  batch.push_back(own(control::v1::plugin::BytesData("\x01\x02"), {{"b", "1"}}));
  batch.push_back(own(value::Value(value::List{value::Value(1.0)}), {{"b", "1"}}));
  batch.push_back(own(value::Value(), {{"b", "1"}}));
  batch.push_back(own(value::Value(uint32_t{8}), {{"b", "1"}}));
  batch.push_back(std::make_shared<ViewMetric>());
  batch.push_back(nullptr);
  batch.push_back(own(value::Value(1.25F), {{"b", "1"}}));
  auto published = way.publisher->Publish("task", batch);
  out += "publish:\n" + way.seen;
  if (!published) {
    out += "publish error " + published.error().Text() + "\n";
  } else {
    for (const auto& w : *published) out += "publish warning " + w.Message + "\n";
  }
  return out;
}

// What the daemon takes from a stream, its batches joined: which metrics arrive in one batch
// depends on how busy the consumer was.
std::string Stream(Way& way) {
  auto q = way.streamer->Stream("stream");
  if (!q) return "stream error " + q.error().Text();
  CollectResult all;
  // Warnings are handed over one batch at a time: taken aside while the metrics are read.
  std::thread warnings([&] {
    while (auto w = q->warnings.Recv())
      all.warnings.insert(all.warnings.end(), w->begin(), w->end());
  });
  while (auto batch = q->metrics.Recv()) {
    all.metrics.insert(all.metrics.end(), batch->begin(), batch->end());
  }
  if (auto end = q->errors.Recv(); end && *end) all.error = **end;
  warnings.join();
  return Dump(all);
}

TEST(LocalRecordsTest, AnInProcessPluginSeesAndSendsWhatTheMessagesCarry) {
  Way tcp(Kind::kTcp);
  Way messages(Kind::kInProcessMessages);
  Way local(Kind::kInProcess);
  ASSERT_TRUE(tcp.Load());
  ASSERT_TRUE(messages.Load());
  ASSERT_TRUE(local.Load());

  const std::string in_process = CollectAndPublish(local);
  EXPECT_EQ(in_process, CollectAndPublish(messages));
  // Over gRPC a failure's status is spelled out in front of its text; nothing else differs.
  std::string over_tcp = CollectAndPublish(tcp);
  const std::string status = "rpc error: code = Unknown desc = ";
  ASSERT_NE(over_tcp.find(status), std::string::npos) << over_tcp;
  over_tcp.erase(over_tcp.find(status), status.size());
  EXPECT_EQ(in_process, over_tcp);

  // Not three wrong answers alike: the values the daemon's records cannot hold are left out, the
  // others arrive in order with the warning and the error after them.
  EXPECT_NE(in_process.find("/t/0/usage | (,t,) (core,0,a CPU core) (,usage,) | 0.5 float64"),
            std::string::npos)
      << in_process;
  EXPECT_EQ(in_process.find("/t/v/i16"), std::string::npos);
  EXPECT_EQ(in_process.find("/t/v/none"), std::string::npos);
  EXPECT_NE(in_process.find("warning careful set\nerror error when receiving part of GRPC "
                            "collect response: plugin errored while collecting metrics"),
            std::string::npos);
  EXPECT_NE(in_process.find("/view/metric"), std::string::npos);
  EXPECT_NE(in_process.find("{also=b;merged=a value long enough to live on the heap;}"),
            std::string::npos)
      << in_process;
  EXPECT_NE(in_process.find("publish warning published 18"), std::string::npos);

  // A second run refills the kept records of both directions and still shows the same; the first
  // publish's records, which the publisher held until this one, came back for reuse.
  local.seen.clear();
  messages.seen.clear();
  EXPECT_EQ(CollectAndPublish(local), CollectAndPublish(messages));
  EXPECT_GT(SpareLibraryRecordCount(), 0u);
  EXPECT_EQ(local.LocalStreams(), 4);  // two collects, two publishes
  EXPECT_EQ(messages.LocalStreams(), 0);
}

TEST(LocalRecordsTest, AStreamInProcessDeliversWhatTheMessagesCarry) {
  Way messages(Kind::kInProcessMessages, /*streaming=*/true);
  Way local(Kind::kInProcess, /*streaming=*/true);
  ASSERT_TRUE(messages.Load());
  ASSERT_TRUE(local.Load());
  const std::string in_process = Stream(local);
  EXPECT_EQ(in_process, Stream(messages));
  EXPECT_NE(in_process.find("/t/v/after"), std::string::npos) << in_process;
  EXPECT_NE(in_process.find("warning careful set"), std::string::npos) << in_process;
  EXPECT_NE(in_process.find("the collector broke at the end"), std::string::npos) << in_process;
  EXPECT_EQ(local.LocalStreams(), 1);
  EXPECT_EQ(messages.LocalStreams(), 0);
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
