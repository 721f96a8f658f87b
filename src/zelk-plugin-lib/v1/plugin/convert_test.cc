#include "zelk-plugin-lib/v1/plugin/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "pkg/log/log.h"
#include "testing/support/proto_bytes.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using pkg::value::Value;
namespace support = ::zelk::testing::support;
using std::chrono::nanoseconds;

TimePoint At(int64_t ns) { return TimePoint(nanoseconds(ns)); }

TEST(ConvertTest, MetricRoundTripKeepsEveryFieldAndDataKind) {
  const Data values[] = {Data(),
                         Data("text"),
                         Data(1.25f),
                         Data(2.5),
                         Data(int32_t{-4}),
                         Data(int64_t{1} << 40),
                         Data(Bytes{0, 255}),
                         Data(false),
                         Data(uint32_t{4000000000u}),
                         Data(uint64_t{18446744073709551615u})};
  for (const Data& value : values) {
    Metric m;
    m.Namespace = NewNamespace({"zelk", "mock"}).AddDynamicElement("host", "the host");
    m.Version = 3;
    m.Config["period"] = int64_t{60};
    m.Data = value;
    m.Tags = {{"a", "1"}};
    m.Timestamp = At(1'500'000'000);
    internal::MetricAccess::LastAdvertisedTime(m) = At(1'000'000'000);
    m.Unit = "B";
    m.Description = "bytes";

    rpc::Metric pm;
    ASSERT_TRUE(ToProtoMetric(m, &pm)) << value.TypeName();
    // A metric handed over gives the same bytes as one lent.
    rpc::Metric moved;
    Metric copy = m;
    ASSERT_TRUE(ToProtoMetric(std::move(copy), &moved));
    EXPECT_EQ(moved.SerializeAsString(), pm.SerializeAsString()) << value.TypeName();
    EXPECT_EQ(pm.timestamp().sec(), 1);
    EXPECT_EQ(pm.timestamp().nsec(), 500000000);
    Metric back = FromProtoMetric(pm);
    EXPECT_EQ(back.Namespace, m.Namespace);
    EXPECT_EQ(back.Version, 3);
    EXPECT_EQ(back.Config.GetInt("period").value(), 60);
    EXPECT_EQ(back.Data, value) << value.TypeName();
    EXPECT_EQ(back.Tags, m.Tags);
    EXPECT_EQ(back.Timestamp, m.Timestamp);
    EXPECT_EQ(back.Unit, "B");
    EXPECT_EQ(back.Description, "bytes");
  }
}

TEST(ConvertTest, DataEdgeKinds) {
  Metric m;
  m.Data = Data::Int(7);
  rpc::Metric pm;
  ASSERT_TRUE(ToProtoMetric(m, &pm));
  EXPECT_EQ(pm.data_case(), rpc::Metric::kInt64Data);
  EXPECT_EQ(FromProtoMetric(pm).Data, Data(int64_t{7}));

  m.Data = Data();
  pm.Clear();
  ASSERT_TRUE(ToProtoMetric(m, &pm));
  EXPECT_EQ(pm.data_case(), rpc::Metric::DATA_NOT_SET);
  EXPECT_TRUE(FromProtoMetric(pm).Data.IsNone());

  m.Data = int8_t{5};
  auto r = ToProtoMetric(m, &pm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported type: 5 given in metric data");
  m.Data = Data::Unsupported(Value(pkg::value::List{Value(1), Value(2)}));
  EXPECT_EQ(ToProtoMetric(m, &pm).error().Text(), "unsupported type: [1 2] given in metric data");
}

TEST(ConvertTest, ListConversionStopsAtTheFirstFailure) {
  std::vector<Metric> metrics(3);
  metrics[1].Data = uint16_t{1};
  ProtoMetrics out;
  auto r = ConvertMetricsToProto(metrics, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported type: 1 given in metric data");
  EXPECT_EQ(out.size(), 1);
  EXPECT_EQ(ConvertProtoToMetrics(out).size(), 1u);
  ProtoMetrics moved;
  auto again = ConvertMetricsToProto(std::move(metrics), &moved);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), r.error().Text());
  EXPECT_EQ(moved.size(), 1);
}

// A batch whose metrics repeat, change and drop namespace elements and instants, as replies on
// an arena share them between metrics.
std::vector<Metric> MixedBatch() {
  const Namespace base = NewNamespace({"zelk", "host"});
  std::vector<Namespace> names = {
      base.AddStaticElement("cpu"),
      base.AddStaticElement("cpu"),
      base.AddStaticElement("mem"),
      base.AddDynamicElement("core", "the core").AddStaticElement("idle"),
      base.AddDynamicElement("core", "another description").AddStaticElement("idle"),
      base.AddDynamicElement("cpu", "the core").AddStaticElement("idle"),
      base,
      NewNamespace({"zelk"}),
      base.AddStaticElement("cpu").AddStaticElement("a_value_longer_than_short_texts"),
      base.AddStaticElement("cpu").AddStaticElement("a_value_longer_than_short_texts"),
      Namespace(),
      base.AddStaticElement("cpu"),
  };
  std::vector<Metric> out;
  for (size_t i = 0; i < names.size(); ++i) {
    Metric m;
    m.Namespace = names[i];
    if (i == 4) m.Namespace[2].Value = "42";
    m.Version = static_cast<int64_t>(i % 3);
    m.Tags = {{"host", "h" + std::to_string(i % 2)}, {"long_tag_key_of_the_metric", "x"}};
    m.Timestamp = At(1'000'000'000 * static_cast<int64_t>(i / 3));
    internal::MetricAccess::LastAdvertisedTime(m) = At(i == 5 ? 7 : 3'000'000'000);
    m.Unit = i % 2 ? "B" : "";
    m.Data = static_cast<double>(i);
    out.push_back(std::move(m));
  }
  return out;
}

TEST(ConvertTest, BatchOnAnArenaGivesTheBytesOfTheHeap) {
  const std::vector<Metric> batch = MixedBatch();
  rpc::MetricsReply heap;
  ASSERT_TRUE(ConvertMetricsToProto(batch, heap.mutable_metrics()));
  const std::string want = support::DeterministicBytes(heap);
  ASSERT_EQ(ConvertProtoToMetrics(heap.metrics()).size(), batch.size());
  EXPECT_EQ(ConvertProtoToMetrics(heap.metrics())[9].Namespace, batch[9].Namespace);

  for (const bool move : {false, true}) {
    google::protobuf::Arena arena;
    auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
    std::vector<Metric> given = batch;
    ASSERT_TRUE(move ? ConvertMetricsToProto(std::move(given), reply->mutable_metrics())
                     : ConvertMetricsToProto(given, reply->mutable_metrics()));
    EXPECT_EQ(support::DeterministicBytes(*reply), want) << "move " << move;

    // Cleared and filled again, the reply must not reuse messages other metrics point to.
    reply->Clear();
    std::vector<Metric> second = MixedBatch();
    std::reverse(second.begin(), second.end());
    rpc::MetricsReply second_heap;
    ASSERT_TRUE(ConvertMetricsToProto(second, second_heap.mutable_metrics()));
    ASSERT_TRUE(ConvertMetricsToProto(second, reply->mutable_metrics()));
    EXPECT_EQ(support::DeterministicBytes(*reply), support::DeterministicBytes(second_heap))
        << "move " << move;
  }

  // A failure in the middle leaves the metrics written before it as they were.
  std::vector<Metric> failing = batch;
  failing[4].Data = int8_t{1};
  google::protobuf::Arena arena;
  auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
  ASSERT_FALSE(ConvertMetricsToProto(failing, reply->mutable_metrics()));
  rpc::MetricsReply prefix;
  ASSERT_FALSE(ConvertMetricsToProto(failing, prefix.mutable_metrics()));
  ASSERT_EQ(reply->metrics_size(), 4);
  EXPECT_EQ(support::DeterministicBytes(*reply), support::DeterministicBytes(prefix));
}

// Replies whose metrics share a configuration, as a collector's metrics carry the task's, and
// whose configurations change from metric to metric. One key per value kind keeps protobuf's
// map order out of the bytes, so the plain encoding is what a peer reads.
std::vector<Metric> ConfiguredBatch(bool mixed) {
  Config task;
  task["period"] = int64_t{60};
  task["host"] = "db1";
  task["verbose"] = true;
  task["ratio"] = 0.5;
  Config other;
  other["period"] = int64_t{30};
  Config negative_zero;
  negative_zero["ratio"] = -0.0;
  std::vector<Config> configs = {task, task, task, task};
  if (mixed) configs = {task, other, other, Config(), task, negative_zero, Config{{"ratio", 0.0}}};
  std::vector<Metric> out;
  for (size_t i = 0; i < configs.size(); ++i) {
    Metric m;
    m.Namespace = NewNamespace({"zelk", "svc", "m" + std::to_string(i)});
    m.Config = configs[i];
    m.Tags = {{"endpoint", "e"}};
    m.Timestamp = At(2'000'000'001);
    internal::MetricAccess::LastAdvertisedTime(m) = At(2'000'000'001);
    m.Data = int64_t{static_cast<int64_t>(i)};
    out.push_back(std::move(m));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(ConvertTest, RepliesOfSharedAndChangingConfigurationsKeepTheirBytes) {
  struct Case {
    bool mixed;
    std::string want;
  };
  const Case cases[] = {
      {false,
       "0a6c0a060a047a656c6b0a050a037376630a040a026d301a380a0a0a06706572696f64103c120b0a"
       "04686f737412036462311a100a05726174696f11000000000000e03f220b0a07766572626f736510"
       "012204080210012a0d0a08656e64706f696e7412016532040802100168000a6c0a060a047a656c6b"
       "0a050a037376630a040a026d311a380a0a0a06706572696f64103c120b0a04686f73741203646231"
       "1a100a05726174696f11000000000000e03f220b0a07766572626f736510012204080210012a0d0a"
       "08656e64706f696e7412016532040802100168010a6c0a060a047a656c6b0a050a037376630a040a"
       "026d321a380a0a0a06706572696f64103c120b0a04686f737412036462311a100a05726174696f11"
       "000000000000e03f220b0a07766572626f736510012204080210012a0d0a08656e64706f696e7412"
       "016532040802100168020a6c0a060a047a656c6b0a050a037376630a040a026d331a380a0a0a0670"
       "6572696f64103c120b0a04686f737412036462311a100a05726174696f11000000000000e03f220b"
       "0a07766572626f736510012204080210012a0d0a08656e64706f696e741201653204080210016803"},
      {true,
       "0a6c0a060a047a656c6b0a050a037376630a040a026d301a380a0a0a06706572696f64103c120b0a"
       "04686f737412036462311a100a05726174696f11000000000000e03f220b0a07766572626f736510"
       "012204080210012a0d0a08656e64706f696e7412016532040802100168000a400a060a047a656c6b"
       "0a050a037376630a040a026d311a0c0a0a0a06706572696f64101e2204080210012a0d0a08656e64"
       "706f696e7412016532040802100168010a400a060a047a656c6b0a050a037376630a040a026d321a"
       "0c0a0a0a06706572696f64101e2204080210012a0d0a08656e64706f696e74120165320408021001"
       "68020a320a060a047a656c6b0a050a037376630a040a026d332204080210012a0d0a08656e64706f"
       "696e7412016532040802100168030a6c0a060a047a656c6b0a050a037376630a040a026d341a380a"
       "0a0a06706572696f64103c120b0a04686f737412036462311a100a05726174696f11000000000000"
       "e03f220b0a07766572626f736510012204080210012a0d0a08656e64706f696e7412016532040802"
       "100168040a460a060a047a656c6b0a050a037376630a040a026d351a121a100a05726174696f1100"
       "000000000000802204080210012a0d0a08656e64706f696e7412016532040802100168050a460a06"
       "0a047a656c6b0a050a037376630a040a026d361a121a100a05726174696f11000000000000000022"
       "04080210012a0d0a08656e64706f696e741201653204080210016806"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mixed ? "mixed" : "shared");
    const std::vector<Metric> batch = ConfiguredBatch(c.mixed);
    rpc::MetricsReply heap;
    ASSERT_TRUE(ConvertMetricsToProto(batch, heap.mutable_metrics()));
    EXPECT_EQ(Hex(heap.SerializeAsString()), c.want);

    for (const bool move : {false, true}) {
      google::protobuf::Arena arena;
      auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
      std::vector<Metric> given = batch;
      ASSERT_TRUE(move ? ConvertMetricsToProto(std::move(given), reply->mutable_metrics())
                       : ConvertMetricsToProto(given, reply->mutable_metrics()));
      EXPECT_EQ(Hex(reply->SerializeAsString()), c.want) << "move " << move;
      // Read back, every metric has its own configuration.
      const std::vector<Metric> back = ConvertProtoToMetrics(reply->metrics());
      ASSERT_EQ(back.size(), batch.size());
      for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].Config.size(), batch[i].Config.size()) << i;
      }
    }

    // Metric by metric into a reply on an arena, as a stream fills one from several lists.
    {
      google::protobuf::Arena arena;
      auto* reply = google::protobuf::Arena::CreateMessage<rpc::MetricsReply>(&arena);
      MetricsWriter writer(reply->mutable_metrics());
      // Lists of two metrics; each is freed once the next one has begun.
      std::vector<Metric> list;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i % 2 == 0) {
          writer.NewBatch();
          list = {batch[i], i + 1 < batch.size() ? batch[i + 1] : Metric()};
        }
        ASSERT_TRUE(writer.Add(std::move(list[i % 2])));
      }
      std::vector<Metric> failing(1);
      failing[0].Data = int8_t{1};
      EXPECT_FALSE(writer.Add(std::move(failing[0])));
      EXPECT_EQ(Hex(reply->SerializeAsString()), c.want);
    }

    // Metric by metric, each on its own.
    rpc::MetricsReply single;
    for (const Metric& m : batch) ASSERT_TRUE(ToProtoMetric(Metric(m), single.add_metrics()));
    EXPECT_EQ(Hex(single.SerializeAsString()), c.want);
  }
}

TEST(ConvertTest, TimesUnsetMissingAndCarried) {
  rpc::Time t;
  t.set_sec(1);
  t.set_nsec(1'500'000'000);
  EXPECT_EQ(FromProtoTime(t), At(2'500'000'000));
  t.set_sec(0);
  t.set_nsec(-1);
  EXPECT_EQ(FromProtoTime(t), At(-1));
  ToProtoTime(At(-500'000'000), &t);
  EXPECT_EQ(t.sec(), -1);
  EXPECT_EQ(t.nsec(), 500'000'000);
  // The zero time and times beyond the representable range.
  t.set_sec(pkg::timefmt::kZeroTimeUnixSeconds);
  t.set_nsec(0);
  EXPECT_EQ(FromProtoTime(t), kZeroTime);
  t.set_sec(INT64_MAX);
  EXPECT_EQ(FromProtoTime(t), TimePoint::max());

  // A message without times reads as unset; unset times are stamped when sent again, and the
  // last-advertised time of a request comes back unchanged.
  rpc::Metric bare;
  bare.add_namespace_()->set_value("a");
  Metric m = FromProtoMetric(bare);
  EXPECT_EQ(m.Timestamp, kZeroTime);
  const auto before = std::chrono::system_clock::now();
  rpc::Metric out;
  ASSERT_TRUE(ToProtoMetric(m, &out));
  const int64_t now_sec =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(out.timestamp().sec(), now_sec);
  EXPECT_LE(out.timestamp().sec(), now_sec + 60);
  EXPECT_GE(out.lastadvertisedtime().sec(), now_sec);

  rpc::Metric req;
  req.mutable_lastadvertisedtime()->set_sec(42);
  req.mutable_lastadvertisedtime()->set_nsec(7);
  Metric from_req = FromProtoMetric(req);
  from_req.Data = int64_t{1};
  ASSERT_TRUE(ToProtoMetric(from_req, &out));
  EXPECT_EQ(out.lastadvertisedtime().sec(), 42);
  EXPECT_EQ(out.lastadvertisedtime().nsec(), 7);
}

TEST(ConvertTest, ConfigFilesValuesByKindAndDropsTheRest) {
  auto sink = pkg::log::CaptureForTest();
  Config cfg;
  cfg["a"] = 1.5f;
  cfg["b"] = int16_t{-2};
  cfg["c"] = Value(pkg::value::List{Value(1)});
  cfg["d"] = "text";
  cfg["e"] = true;
  cfg["u"] = uint64_t{7};
  cfg["huge"] = uint64_t{9223372036854775808u};
  rpc::ConfigMap pm;
  ASSERT_TRUE(ToProtoConfig(cfg, &pm));
  EXPECT_EQ(pm.floatmap().size(), 1u);
  EXPECT_EQ(pm.floatmap().at("a"), 1.5);
  EXPECT_EQ(pm.intmap().size(), 2u);
  EXPECT_EQ(pm.intmap().at("b"), -2);
  EXPECT_EQ(pm.intmap().at("u"), 7);
  EXPECT_EQ(pm.stringmap().at("d"), "text");
  EXPECT_TRUE(pm.boolmap().at("e"));
  // The value beyond the signed range is left out with a log line that names only the key.
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(sink->Records()[0].fields.at("key")), "huge");

  rpc::ConfigMap untouched;
  EXPECT_FALSE(ToProtoConfig(Config(), &untouched));
  EXPECT_TRUE(FromProtoConfig(nullptr).empty());

  rpc::ConfigMap both;
  (*both.mutable_intmap())["k"] = 1;
  (*both.mutable_floatmap())["k"] = 2.5;
  (*both.mutable_stringmap())["s"] = "x";
  Config back = FromProtoConfig(&both);
  EXPECT_EQ(back.GetFloat("k").value(), 2.5);
  EXPECT_EQ(back.GetString("s").value(), "x");

  // A metric with an empty configuration sends none.
  Metric m;
  rpc::Metric out;
  ASSERT_TRUE(ToProtoMetric(m, &out));
  EXPECT_FALSE(out.has_config());
  EXPECT_TRUE(FromProtoMetric(out).Config.empty());
}

TEST(ConvertTest, PolicyReplyCarriesEveryRuleAndPath) {
  ConfigPolicy p;
  ASSERT_TRUE(p.AddNewIntRule({"collector", "demo"}, "period", false, SetDefaultInt(60)));
  ASSERT_TRUE(p.AddNewStringRule({"collector", "demo"}, "token", true));
  ASSERT_TRUE(p.AddNewFloatRule({"f"}, "ratio", false, SetDefaultFloat(0.5)));
  ASSERT_TRUE(p.AddNewBoolRule({}, "debug", false, SetDefaultBool(true)));
  rpc::GetConfigPolicyReply reply;
  ToProtoPolicy(p, &reply);
  EXPECT_TRUE(reply.error().empty());
  const rpc::IntegerRule& period = reply.integer_policy().at("collector.demo").rules().at("period");
  EXPECT_EQ(period.default_(), 60);
  EXPECT_TRUE(period.has_default());
  EXPECT_FALSE(period.required());
  EXPECT_EQ(reply.integer_policy().at("collector.demo").key_size(), 2);
  EXPECT_TRUE(reply.string_policy().at("collector.demo").rules().at("token").required());
  EXPECT_EQ(reply.float_policy().at("f").rules().at("ratio").default_(), 0.5);
  EXPECT_TRUE(reply.bool_policy().at("").rules().at("debug").default_());
  EXPECT_EQ(reply.bool_policy().at("").key_size(), 0);
}

}  // namespace
}  // namespace zelk::plugin_lib::v1::plugin
