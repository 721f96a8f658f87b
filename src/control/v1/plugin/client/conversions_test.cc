/*
 * Drives metrics through the conversions and back, and checks both the message fields and the
 * values that return. Sample builds the one metric most tests start from, with parts that are
 * meant to be lost on the way (minor version, description) beside parts that must survive. Later
 * tests add what a single metric can't show: clamped and missing times, keys held by several maps,
 * tags shared within a reply, and elements shared on an arena. For the arena the reference is the
 * same list built on the heap, compared as serialized bytes.
 */
#include "control/v1/plugin/client/conversions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <nlohmann/json.hpp>

#include "control/v1/plugin/metric_data.h"
#include "control/v1/plugin/response.h"
#include "pkg/log/log.h"
#include "testing/support/proto_bytes.h"

namespace zelk::control::v1::plugin::client {
namespace {

namespace ctypes = core::ctypes;
namespace log = pkg::log;
namespace support = ::zelk::testing::support;
using pkg::timefmt::TimePoint;
using pkg::value::Value;

// The instant `ns` nanoseconds from the epoch; a negative count lies before it.
TimePoint At(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// A metric with every field but the configuration filled, carrying `data`. The namespace ends in a
// dynamic element, so it has three elements: zelk, cpu and "*".
plugin::MetricType Sample(Value data) {
  plugin::MetricType m;
  m.Namespace_ = core::metric::Namespace()
                     .AddStaticElements({"zelk", "cpu"})
                     .AddDynamicElement("core", "the core number");
  // Minor, patch and pre-release are all present so that their loss shows: 2.3.4-rc.1 comes back
  // as 2.0.0.
  m.Version_ = *pkg::semverutil::FromString("2.3.4-rc.1");
  m.Timestamp_ = At(1'700'000'000'123'456'789);
  // Minus 1.5 seconds must travel as -2 s plus 500,000,000 ns. Rounding toward zero would give -1
  // s and a negative nanosecond part instead.
  m.LastAdvertisedTime_ = At(-1'500'000'000);
  m.Tags_ = {{"host", "h1"}, {"dc", "x"}};
  m.Unit_ = "ms";
  m.Description_ = "not sent";
  m.Data_ = std::move(data);
  return m;
}

// Every data kind: the value sent, the field it travels in, and the value that comes back.
TEST(ConversionsTest, EveryDataKindTravelsInItsFieldAndComesBackTheSame) {
  struct Case {
    Value sent;
    ::rpc::Metric::DataCase field;
    std::string back_type;  // %T of what comes back
    std::string back_text;  // %v of what comes back
  };
  // The numbers are picked to break in a narrower or differently signed field: -8,000,000,000
  // doesn't fit 32 bits, 4,000,000,000 is above the int32 maximum of 2,147,483,647, and the uint64
  // maximum doesn't fit int64. The bytes are given with their length because a plain literal would
  // end at the leading NUL.
  const Case cases[] = {
      {Value("text"), ::rpc::Metric::kStringData, "string", "text"},
      {Value(1.5f), ::rpc::Metric::kFloat32Data, "float32", "1.5"},
      {Value(2.25), ::rpc::Metric::kFloat64Data, "float64", "2.25"},
      {Value(int32_t{-7}), ::rpc::Metric::kInt32Data, "int32", "-7"},
      {Value(int64_t{-8'000'000'000}), ::rpc::Metric::kInt64Data, "int64", "-8000000000"},
      // The platform's signed integer goes as int64 and comes back as int64.
      {plugin::PlatformIntData(42), ::rpc::Metric::kInt64Data, "int64", "42"},
      {Value(uint32_t{4'000'000'000u}), ::rpc::Metric::kUint32Data, "uint32", "4000000000"},
      {Value(std::numeric_limits<uint64_t>::max()), ::rpc::Metric::kUint64Data, "uint64",
       "18446744073709551615"},
      {plugin::BytesData(std::string("\0\xff", 2)), ::rpc::Metric::kBytesData, "[]uint8",
       std::string("\0\xff", 2)},
      {Value(true), ::rpc::Metric::kBoolData, "bool", "true"},
      {Value(), ::rpc::Metric::DATA_NOT_SET, "<nil>", "<nil>"},
  };
  for (const auto& c : cases) {
    // Names the sent type in a failure message, since all cases run through the same expectations.
    SCOPED_TRACE(pkg::value::TypeName(c.sent));
    const ::rpc::Metric msg = ToMetric(Sample(c.sent));
    EXPECT_EQ(msg.data_case(), c.field);
    auto back = ToCoreMetric(msg);
    EXPECT_EQ(pkg::value::TypeName(back->Data()), c.back_type);
    EXPECT_EQ(pkg::value::Sprint(back->Data()), c.back_text);
    // Bytes must stay distinguishable from text after the trip, so the mark is expected for the
    // bytes field and for no other, the string case included.
    EXPECT_EQ(plugin::IsBytesData(back->Data()), c.field == ::rpc::Metric::kBytesData);
  }
}

// Leaving out the data must not cost the rest of the metric: the message is still built, and one
// error record names the value.
TEST(ConversionsTest, KindsWithoutAFieldAreSentWithoutDataAfterAnError) {
  auto sink = log::CaptureForTest(log::Default());
  // The last value holds text but under a type name of its own, and that is enough to make it
  // unsupported although a plain string has a field.
  const Value unsupported[] = {Value(int16_t{3}), Value(uint8_t{4}), Value(pkg::value::List{1, 2}),
                               Value::Named(Value("s"), "main.Name")};
  for (const auto& v : unsupported) {
    // Drops the records of earlier values, so the count below belongs to this value alone.
    sink->Clear();
    const ::rpc::Metric msg = ToMetric(Sample(v));
    EXPECT_EQ(msg.data_case(), ::rpc::Metric::DATA_NOT_SET) << pkg::value::TypeName(v);
    EXPECT_EQ(msg.namespace__size(), 3);
    auto errors = sink->WithMessage("unsupported type: " + pkg::value::Sprint(v));
    // Stops the test here on a wrong count, because the next line reads the first record.
    ASSERT_EQ(errors.size(), 1u) << pkg::value::TypeName(v);
    EXPECT_EQ(errors[0].level, log::Level::kError);
  }
}

TEST(ConversionsTest, MetricToMessageAndBack) {
  plugin::MetricType m = Sample(Value(int64_t{1}));
  // One entry of each kind, so each of the four maps of the message receives exactly one.
  m.Config_ = core::cdata::ConfigDataNode::New({{"i", ctypes::ConfigValueInt{5}},
                                                {"f", ctypes::ConfigValueFloat{0.5}},
                                                {"s", ctypes::ConfigValueStr{"x"}},
                                                {"b", ctypes::ConfigValueBool{true}}});
  const ::rpc::Metric msg = ToMetric(m);
  ASSERT_EQ(msg.namespace__size(), 3);
  // A dynamic element sends "*" as its value; its name and description go in fields of their own.
  EXPECT_EQ(msg.namespace_(2).value(), "*");
  EXPECT_EQ(msg.namespace_(2).description(), "the core number");
  EXPECT_EQ(msg.namespace_(2).name(), "core");
  EXPECT_EQ(msg.version(), 2);  // only the major number goes
  EXPECT_EQ(msg.description(), "");
  EXPECT_EQ(msg.unit(), "ms");
  EXPECT_EQ(msg.tags().at("host"), "h1");
  EXPECT_EQ(msg.timestamp().sec(), 1'700'000'000);
  EXPECT_EQ(msg.timestamp().nsec(), 123'456'789);
  // Before the epoch the nanoseconds stay within the second.
  EXPECT_EQ(msg.lastadvertisedtime().sec(), -2);
  EXPECT_EQ(msg.lastadvertisedtime().nsec(), 500'000'000);
  EXPECT_EQ(msg.config().intmap().at("i"), 5);
  EXPECT_EQ(msg.config().floatmap().at("f"), 0.5);
  EXPECT_EQ(msg.config().stringmap().at("s"), "x");
  EXPECT_EQ(msg.config().boolmap().at("b"), true);

  auto back = ToCoreMetric(msg);
  EXPECT_EQ(back->Namespace(), m.Namespace_);
  EXPECT_EQ(back->Version().String(), "2.0.0");
  EXPECT_EQ(back->Timestamp(), m.Timestamp_);
  EXPECT_EQ(back->LastAdvertisedTime(), m.LastAdvertisedTime_);
  EXPECT_EQ(back->Tags(), m.Tags_);
  EXPECT_EQ(back->Unit(), "ms");
  EXPECT_EQ(back->Description(), "");
  ASSERT_NE(back->Config(), nullptr);
  // Compares the tables and not the pointers: the received configuration is a new node with equal
  // content.
  EXPECT_EQ(back->Config()->TableCopy(), m.Config_->TableCopy());

  // Without a node no ConfigMap is sent, and none comes back.
  m.Config_ = nullptr;
  EXPECT_FALSE(ToMetric(m).has_config());
  EXPECT_EQ(ToCoreMetric(ToMetric(m))->Config(), nullptr);
}

TEST(ConversionsTest, TimesOfMessages) {
  ::rpc::Metric msg;
  msg.mutable_timestamp()->set_sec(1);
  // More than one second of nanoseconds carries over: 1 s + 1.5 s gives the 2.5 s expected below.
  msg.mutable_timestamp()->set_nsec(1'500'000'000);
  // The clock is read on both sides of the call, so a time filled in by ToCoreMetric has to fall
  // between the two readings.
  const TimePoint before = std::chrono::system_clock::now();
  auto m = ToCoreMetric(msg);
  const TimePoint after = std::chrono::system_clock::now();
  EXPECT_EQ(m->Timestamp(), At(2'500'000'000));
  // No LastAdvertisedTime: the current time, to the nanosecond.
  EXPECT_GE(m->LastAdvertisedTime(), before);
  EXPECT_LE(m->LastAdvertisedTime(), after);

  // An empty message lacks both times. Only `before` can bound them, as `after` was read ahead of
  // this call.
  auto none = ToCoreMetric(::rpc::Metric());
  EXPECT_GE(none->Timestamp(), before);
  // Both missing times must be the same instant, which two separate clock readings within one
  // conversion would not guarantee.
  EXPECT_EQ(none->Timestamp(), none->LastAdvertisedTime());

  struct Case {
    int64_t sec, nsec;
    TimePoint want;
  };
  // Traced: -1 s + 999,999,999 ns is -1 ns, and 2 s - 1 ns is 1,999,999,999 ns. The extreme
  // seconds would overflow 64 bits when multiplied by 1,000,000,000, so they must be clamped
  // rather than computed. The lower clamp stops one nanosecond above TimePoint::min().
  const Case cases[] = {
      {0, 0, At(0)},
      {-1, 999'999'999, At(-1)},
      {2, -1, At(1'999'999'999)},
      {pkg::timefmt::kZeroTimeUnixSeconds, 0, pkg::timefmt::kZeroTime},
      {std::numeric_limits<int64_t>::max(), 0, TimePoint::max()},
      {std::numeric_limits<int64_t>::min(), 0, TimePoint::min() + std::chrono::nanoseconds(1)},
  };
  for (const auto& c : cases) {
    ::rpc::Time t;
    t.set_sec(c.sec);
    t.set_nsec(c.nsec);
    EXPECT_EQ(FromTime(t), c.want) << c.sec << " " << c.nsec;
  }
  // The opposite direction: the zero time has to yield its own seconds, so that FromTime
  // recognizes it again.
  const ::rpc::Time zero = ToTime(pkg::timefmt::kZeroTime);
  EXPECT_EQ(zero.sec(), pkg::timefmt::kZeroTimeUnixSeconds);
  EXPECT_EQ(zero.nsec(), 0);
}

TEST(ConversionsTest, ConfigurationTables) {
  ctypes::ConfigTable table{{"i", ctypes::ConfigValueInt{-1}},
                            {"f", ctypes::ConfigValueFloat{1.25}},
                            {"s", ctypes::ConfigValueStr{"v"}},
                            {"b", ctypes::ConfigValueBool{false}},
                            {"any", ctypes::ConfigValue::Interface(nlohmann::json::array())}};
  const ::rpc::ConfigMap map = ToConfigMap(table);
  // Five entries go in and four come out: "any" has no map to travel in and is dropped without
  // affecting the others.
  EXPECT_EQ(map.intmap_size() + map.floatmap_size() + map.stringmap_size() + map.boolmap_size(), 4);
  // "any" was never sent, so it has to leave the original before the two tables can be equal.
  table.erase("any");
  EXPECT_EQ(ParseConfig(map), table);

  // A key in several maps keeps the value of the last in the order int, float, string, bool.
  ::rpc::ConfigMap both;
  (*both.mutable_intmap())["x"] = 1;
  (*both.mutable_boolmap())["x"] = true;
  (*both.mutable_floatmap())["y"] = 2.5;
  (*both.mutable_stringmap())["y"] = "s";
  (*both.mutable_intmap())["z"] = 3;
  (*both.mutable_floatmap())["z"] = 3.5;
  // Later maps overwrite earlier ones: "x" is 1 and then true, "y" is 2.5 and then "s", "z" is 3
  // and then 3.5.
  const ctypes::ConfigTable parsed = ParseConfig(both);
  EXPECT_EQ(parsed.at("x"), ctypes::ConfigValue(ctypes::ConfigValueBool{true}));
  EXPECT_EQ(parsed.at("y"), ctypes::ConfigValue(ctypes::ConfigValueStr{"s"}));
  EXPECT_EQ(parsed.at("z"), ctypes::ConfigValue(ctypes::ConfigValueFloat{3.5}));

  EXPECT_EQ(ConfigMapToConfig(nullptr), nullptr);
  EXPECT_FALSE(ConfigToConfigMap(nullptr).has_value());
  auto node = ConfigMapToConfig(&both);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->TableCopy(), parsed);
  // The node holds one value per key, so the integer 1 once sent for "x" is gone and only the
  // boolean is written again.
  EXPECT_EQ(ConfigToConfigMap(node)->boolmap().at("x"), true);
}

TEST(ConversionsTest, ListsKeepTheirOrderAndCount) {
  Metrics metrics;
  for (int i = 0; i < 5; ++i) {
    // The index is put in both the data and the namespace, so a swapped, lost or repeated metric
    // shows in either.
    auto m = std::make_shared<plugin::MetricType>(Sample(Value(i)));
    m->Namespace_ = core::metric::Namespace().AddStaticElement("m" + std::to_string(i));
    metrics.push_back(m);
  }
  auto messages = NewMetrics(metrics);
  ASSERT_EQ(messages.size(), 5);
  Metrics back = ToCoreMetrics(messages);
  ASSERT_EQ(back.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back[i]->Namespace().String(), "/m" + std::to_string(i));
    EXPECT_EQ(pkg::value::Sprint(back[i]->Data()), std::to_string(i));
  }
  EXPECT_TRUE(ToCoreMetrics({}).empty());
}

// Metrics of one reply share a tag table while their tags stay the same: each still reads its
// own tags, and one metric kept alone outlives the rest of its reply.
TEST(ConversionsTest, TagsOfAReplyComeBackPerMetric) {
  // Neighbouring entries cover the ways a shared table could be wrongly kept or dropped: equal
  // tags, another value, no tags at all, a return to earlier tags after the empty set, an added
  // key, the same pairs written in another order, and finally the same keys with one value
  // changed.
  const std::vector<core::metric::Tags> tags = {
      {{"host", "a"}},
      {{"host", "a"}},
      {{"host", "b"}},
      {},
      {{"host", "b"}},
      {{"host", "b"}, {"dc", "x"}},
      {{"dc", "x"}, {"host", "b"}},
      {{"host", "b"}, {"dc", "y"}},
  };
  google::protobuf::RepeatedPtrField<::rpc::Metric> messages;
  for (const auto& t : tags) {
    ::rpc::Metric* m = messages.Add();
    m->add_namespace_()->set_value("m");
    for (const auto& [k, v] : t) (*m->mutable_tags())[k] = v;
  }
  // Declared outside the block so that it survives `back` and every other metric of that reply.
  std::shared_ptr<core::metric::Metric> kept;
  {
    Metrics back = ToCoreMetrics(messages);
    ASSERT_EQ(back.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(back[i]->Tags(), tags[i]) << i;
    // Sent on, they carry the same namespace and tags again.
    const auto again = NewMetrics(back);
    ASSERT_EQ(again.size(), messages.size());
    for (int i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].namespace__size(), 1);
      EXPECT_EQ(again[i].namespace_(0).value(), "m");
      // A protobuf map has no fixed iteration order, so the entries are gathered into Tags before
      // comparing.
      EXPECT_EQ(core::metric::Tags(again[i].tags().begin(), again[i].tags().end()), tags[i]) << i;
    }
    kept = back[6];
    Metrics more;
    AppendCoreMetrics(messages, &more);
    // The second call appends to a vector that already holds 8 metrics. Index 8 + 2 = 10 is then
    // the third metric of the second pass, which must read host "b" like the third of the first.
    AppendCoreMetrics(messages, &more);
    ASSERT_EQ(more.size(), 2 * tags.size());
    EXPECT_EQ(more[tags.size() + 2]->Tags(), tags[2]);
  }
  EXPECT_EQ(kept->Tags(), tags[6]);
  EXPECT_EQ(kept->Namespace().String(), "/m");
}

// Metrics of a request on an arena share equal namespace elements and instants; the bytes are
// those of the request on the heap, also when the request is cleared and filled again.
TEST(ConversionsTest, RequestsOnAnArenaCarryTheBytesOfTheHeap) {
  const auto base = core::metric::Namespace().AddStaticElements({"zelk", "cpu"});
  // Equal neighbours may share an element; the others differ in just one respect: the value, the
  // description alone, the name alone, or the number of elements down to none. The long value is
  // repeated to cover text beyond the short sizes.
  const std::vector<core::metric::Namespace> names = {
      base.AddStaticElement("a"),
      base.AddStaticElement("a"),
      base.AddStaticElement("b"),
      base.AddDynamicElement("core", "the core"),
      base.AddDynamicElement("core", "another"),
      base.AddDynamicElement("cpu", "the core"),
      base,
      core::metric::Namespace().AddStaticElement("zelk"),
      core::metric::Namespace(),
      base.AddStaticElement("a_value_longer_than_short_texts"),
      base.AddStaticElement("a_value_longer_than_short_texts"),
  };
  Metrics metrics;
  for (size_t i = 0; i < names.size(); ++i) {
    auto m = std::make_shared<plugin::MetricType>(Sample(Value(static_cast<int64_t>(i))));
    m->Namespace_ = names[i];
    // Integer division gives runs of equal times: indexes 0 to 2 are at 0 s, 3 to 5 at 1 s, 6 to 8
    // at 2 s, and 9 and 10 at 3 s.
    m->Timestamp_ = At(1'000'000'000 * static_cast<int64_t>(i / 3));
    // A single zero time interrupts a run of equal instants, so the entry after it must return to
    // 7 ns.
    m->LastAdvertisedTime_ = i == 4 ? pkg::timefmt::kZeroTime : At(7);
    m->Unit_ = i % 2 ? "ms" : "";
    metrics.push_back(m);
  }
  // Records of a reply hold their namespace and tags; the samples above hand out copies.
  ::rpc::MetricsReply reply;
  NewMetrics(metrics, reply.mutable_metrics());
  // Doubles the list from 11 to 22. The loop walks the temporary result, not `metrics`, so
  // appending here does not disturb it.
  for (const auto& m : ToCoreMetrics(reply.metrics())) metrics.push_back(m);

  ::rpc::PubProcArg heap;
  NewMetrics(metrics, heap.mutable_metrics());
  google::protobuf::Arena arena;
  // The arena owns the request and frees it, so it is never deleted here.
  auto* arg = google::protobuf::Arena::CreateMessage<::rpc::PubProcArg>(&arena);
  NewMetrics(metrics, arg->mutable_metrics());
  // Tags are a map field, whose order in ordinary serialization may vary; deterministic bytes make
  // the two requests comparable.
  EXPECT_EQ(support::DeterministicBytes(*arg), support::DeterministicBytes(heap));

  // The reversed order puts different content at most positions, so anything left over from the
  // first filling would show in the bytes.
  Metrics reversed(metrics.rbegin(), metrics.rend());
  ::rpc::PubProcArg heap_again;
  NewMetrics(reversed, heap_again.mutable_metrics());
  arg->Clear();
  NewMetrics(reversed, arg->mutable_metrics());
  EXPECT_EQ(support::DeterministicBytes(*arg), support::DeterministicBytes(heap_again));
}

}  // namespace
}  // namespace zelk::control::v1::plugin::client
