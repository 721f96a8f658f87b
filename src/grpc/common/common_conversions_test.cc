/*
 * Checks the conversions by sending values out as messages, looking at the message fields, and
 * usually reading them back to see what survives. Sample builds the metric that most metric tests
 * start from, with parts that must be lost on the way, such as a minor version, a unit and a
 * description. Times taken from the clock are checked by bracketing: a reading before and one
 * after the call, with Within testing the result between them. Tests that expect log lines capture
 * the default logger before the conversion runs, since the conversions write to that process-wide
 * logger.
 */
#include "grpc/common/common_conversions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/metric_data.h"
#include "grpc/common/message_codec.h"
#include "pkg/log/log.h"

namespace zelk::grpc::common {
namespace {

namespace ctypes = core::ctypes;
namespace log = pkg::log;
namespace serror = core::serror;
using pkg::timefmt::TimePoint;
using pkg::value::Value;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes nanoseconds since the Unix epoch, so At(11'500'000'000) is 11.5 seconds after it.
TimePoint At(int64_t ns) { return TimePoint(nanoseconds(ns)); }

// The version text must parse, as the result of Parse is dereferenced without a check.
std::shared_ptr<metric> Sample(Value data, std::shared_ptr<core::cdata::ConfigDataNode> config = {},
                               std::string version = "3.2.1-beta") {
  // The last-advertised time is 1.5 seconds before the epoch, far from any current clock reading.
  // If a conversion sent it in place of the current time, the Within checks would fail.
  return std::make_shared<metric>(
      core::metric::Namespace().AddStaticElements({"zelk", "cpu"}).AddDynamicElement("core", "nr"),
      *pkg::semverutil::Parse(version), std::move(config), At(-1'500'000'000),
      At(1'700'000'000'123'456'789), std::move(data),
      core::metric::Tags{{"host", "h1"}, {"dc", "x"}}, "a description", "ms");
}

// Whether `t` lies between the two readings of the clock around a conversion.
::testing::AssertionResult Within(TimePoint t, TimePoint before, TimePoint after) {
  // Both ends count as inside, because a coarse clock may give the same reading before, during and
  // after the call.
  if (t >= before && t <= after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << pkg::timefmt::FormatRFC3339Nano(t) << " not within "
                                       << pkg::timefmt::FormatRFC3339Nano(before) << " .. "
                                       << pkg::timefmt::FormatRFC3339Nano(after);
}

TEST(CommonConversionsTest, MetricCrossesWithMajorVersionAndWithoutUnitOrDescription) {
  const TimePoint before = Now();
  // The default version is 3.2.1-beta, so the 3 expected below shows that minor, patch and
  // pre-release parts are dropped.
  const ::common::Metric msg = ToMetric(*Sample(Value(2.5)));
  const TimePoint after = Now();

  ASSERT_EQ(msg.namespace__size(), 3);
  // A dynamic element travels as the value "*" with its name and description beside it; the two
  // static elements come before it at indexes 0 and 1.
  EXPECT_EQ(msg.namespace_(2).value(), "*");
  EXPECT_EQ(msg.namespace_(2).name(), "core");
  EXPECT_EQ(msg.namespace_(2).description(), "nr");
  EXPECT_EQ(msg.version(), 3);
  EXPECT_EQ(msg.unit(), "");
  EXPECT_EQ(msg.description(), "");
  EXPECT_FALSE(msg.has_config());
  EXPECT_EQ(msg.tags().size(), 2u);
  EXPECT_EQ(msg.tags().at("host"), "h1");
  // The time stamp 1'700'000'000'123'456'789 ns splits into whole seconds and the remaining
  // 123'456'789 ns.
  EXPECT_EQ(msg.timestamp().sec(), 1'700'000'000);
  EXPECT_EQ(msg.timestamp().nsec(), 123'456'789);
  // The metric's own last-advertised time is not sent: the moment of conversion is.
  EXPECT_TRUE(Within(JoinTime(msg.lastadvertisedtime().sec(), msg.lastadvertisedtime().nsec()),
                     before, after));

  auto back = ToCoreMetric(msg);
  EXPECT_EQ(back->Version().String(), "3.0.0");
  // Sample is called again only for its namespace, which is the same whatever data is passed.
  EXPECT_EQ(back->Namespace(), Sample(Value())->Namespace());
  EXPECT_EQ(back->Timestamp(), At(1'700'000'000'123'456'789));
  EXPECT_EQ(back->Tags(), (core::metric::Tags{{"host", "h1"}, {"dc", "x"}}));
  EXPECT_EQ(back->Unit(), "");
  EXPECT_EQ(back->Description(), "");
  // Sample was given no node, so the config field was absent and must read as null, not as an
  // empty node.
  EXPECT_EQ(back->Config(), nullptr);
  // Seen as a requested metric: the same namespace and version.
  const core::metric::RequestedMetric& requested = *back;
  // Metric and RequestedMetric both declare these accessors; the one override in the class answers
  // for both bases.
  EXPECT_EQ(requested.Version().String(), "3.0.0");
}

// Every data kind: the value sent, the member it travels in, and the value that comes back.
TEST(CommonConversionsTest, EveryDataKindTravelsInItsMemberAndComesBackTheSame) {
  // One row per data kind. The returned type is listed apart from the sent one because the two can
  // differ: the platform integer 7 travels in the int64 member and comes back as int64. The bytes
  // row holds a NUL and a 0xff byte, with its length given, so that data cut at the NUL or treated
  // as UTF-8 text would show.
  struct Case {
    Value sent;
    ::common::Metric::DataCase member;
    std::string back_type;  // %T of what comes back
    std::string back_text;  // %v of what comes back
  };
  const Case cases[] = {
      {Value("text"), ::common::Metric::kStringData, "string", "text"},
      {Value(1.5f), ::common::Metric::kFloat32Data, "float32", "1.5"},
      {Value(2.25), ::common::Metric::kFloat64Data, "float64", "2.25"},
      {Value(int32_t{-7}), ::common::Metric::kInt32Data, "int32", "-7"},
      {Value(int64_t{-8'000'000'000}), ::common::Metric::kInt64Data, "int64", "-8000000000"},
      {control::v1::plugin::PlatformIntData(7), ::common::Metric::kInt64Data, "int64", "7"},
      {Value(uint32_t{4'000'000'000u}), ::common::Metric::kUint32Data, "uint32", "4000000000"},
      {Value(std::numeric_limits<uint64_t>::max()), ::common::Metric::kUint64Data, "uint64",
       "18446744073709551615"},
      {control::v1::plugin::BytesData(std::string("\0\xff", 2)), ::common::Metric::kBytesData,
       "[]uint8", std::string("\0\xff", 2)},
      {Value(true), ::common::Metric::kBoolData, "bool", "true"},
      {Value(), ::common::Metric::DATA_NOT_SET, "<nil>", "<nil>"},
  };
  for (const auto& c : cases) {
    // Names the sent type in any failure message, since all rows share the same expectations.
    SCOPED_TRACE(pkg::value::TypeName(c.sent));
    const ::common::Metric msg = ToMetric(*Sample(c.sent));
    EXPECT_EQ(msg.data_case(), c.member);
    // Reading back uses the message just checked, so a row covers both directions.
    auto back = ToCoreMetric(msg);
    EXPECT_EQ(pkg::value::TypeName(back->Data()), c.back_type);
    EXPECT_EQ(pkg::value::Sprint(back->Data()), c.back_text);
  }
}

TEST(CommonConversionsTest, KindsWithoutAMemberCrossWithoutDataAfterAnError) {
  // Must be in place before the conversion, or the log line would be missed.
  auto sink = log::CaptureForTest(log::Default());
  const ::common::Metric msg = ToMetric(*Sample(Value(int16_t{3})));
  EXPECT_EQ(msg.data_case(), ::common::Metric::DATA_NOT_SET);
  // The rest of the metric is still written: an unsupported value costs the data alone.
  EXPECT_EQ(msg.namespace__size(), 3);
  ASSERT_EQ(sink->WithMessage("unsupported type: 3").size(), 1u);
  EXPECT_EQ(sink->WithMessage("unsupported type: 3")[0].level, log::Level::kError);
}

TEST(CommonConversionsTest, TimesReadWithTheirSentinelsCarriesAndClamps) {
  const auto read_advertised = [](int64_t sec, int64_t nsec) {
    ::common::Metric msg;
    // A present time stamp keeps the missing-time rule out of the way, so the result depends only
    // on the advertised seconds and nanoseconds passed in.
    msg.mutable_timestamp()->set_sec(5);
    msg.mutable_lastadvertisedtime()->set_sec(sec);
    msg.mutable_lastadvertisedtime()->set_nsec(nsec);
    return ToCoreMetric(msg)->LastAdvertisedTime();
  };
  // The zero time's seconds stand for "not advertised": the current time.
  for (int64_t nsec : {0, 7}) {
    const TimePoint before = Now();
    const TimePoint read = read_advertised(pkg::timefmt::kZeroTimeUnixSeconds, nsec);
    EXPECT_TRUE(Within(read, before, Now()));
  }
  // Zero seconds are the Unix epoch, not the sentinel.
  EXPECT_EQ(read_advertised(0, 0), At(0));
  // Nanoseconds beyond one second carry into the seconds.
  EXPECT_EQ(read_advertised(10, 1'500'000'000), At(11'500'000'000));
  // Negative nanoseconds borrow from the seconds: 10 s minus 1 ns is 9'999'999'999 ns.
  EXPECT_EQ(read_advertised(10, -1), At(9'999'999'999));
  // Points a TimePoint cannot hold are clamped, never wrapped.
  EXPECT_EQ(read_advertised(std::numeric_limits<int64_t>::max(), 0), TimePoint::max());
  // The low clamp stays above kZeroTime, so a point in the far past is not mistaken for the zero
  // time. The next check shows that it did not wrap round to a time after the epoch.
  EXPECT_GT(read_advertised(std::numeric_limits<int64_t>::min(), 0), pkg::timefmt::kZeroTime);
  EXPECT_LT(read_advertised(std::numeric_limits<int64_t>::min(), 0), At(0));
  // The seconds alone still fit in 64-bit nanoseconds, whose limit is 9'223'372'036.854775807 s.
  // Adding 0.999999999 s passes it, so the clamp has to cover the sum and not just the
  // multiplication.
  EXPECT_EQ(read_advertised(9'223'372'036, 999'999'999), TimePoint::max());

  // The zero-time rule is the last-advertised time's alone: a time stamp of the zero time is the
  // zero time.
  ::common::Metric zero;
  // The same seconds that mean "not advertised" in the other field are put in the time stamp here.
  zero.mutable_timestamp()->set_sec(pkg::timefmt::kZeroTimeUnixSeconds);
  // Any seconds other than the sentinel's would do; this keeps the advertised time from needing
  // the clock.
  zero.mutable_lastadvertisedtime()->set_sec(1);
  EXPECT_TRUE(pkg::timefmt::IsZero(ToCoreMetric(zero)->Timestamp()));
  // And the zero time goes out as its own seconds.
  EXPECT_EQ(
      ToMetric(*std::make_shared<metric>(core::metric::Namespace(), pkg::semverutil::Version(),
                                         nullptr, pkg::timefmt::kZeroTime, pkg::timefmt::kZeroTime,
                                         Value(), core::metric::Tags(), "", ""))
          .timestamp()
          .sec(),
      pkg::timefmt::kZeroTimeUnixSeconds);

  // A message without times reads both as the current time, one reading for both.
  const TimePoint before = Now();
  auto bare = ToCoreMetric(::common::Metric());
  const TimePoint after = Now();
  EXPECT_TRUE(Within(bare->Timestamp(), before, after));
  // Exact equality holds only if both times come from one clock reading; two readings could differ
  // by some nanoseconds.
  EXPECT_EQ(bare->Timestamp(), bare->LastAdvertisedTime());
  EXPECT_EQ(bare->Version().String(), "0.0.0");
  // A message with no data member set reads as a nil value.
  EXPECT_TRUE(bare->Data().IsNil());
}

TEST(CommonConversionsTest, ConfigurationTablesByKind) {
  // One entry for each value kind the message has a map for, plus an interface value, which has
  // none.
  ctypes::ConfigTable table{
      {"i", ctypes::ConfigValueInt{std::numeric_limits<int64_t>::max()}},
      {"s", ctypes::ConfigValueStr{"x"}},
      {"f", ctypes::ConfigValueFloat{0.5}},
      {"b", ctypes::ConfigValueBool{true}},
      {"o", ctypes::ConfigValue::Interface(nlohmann::json::array({1}))},
  };
  const ::common::ConfigMap map = ToConfigMap(table);
  EXPECT_EQ(map.intmap().size(), 1u);
  // The largest int64_t would lose its low digits if it passed through a double.
  EXPECT_EQ(map.intmap().at("i"), std::numeric_limits<int64_t>::max());  // all 64 bits
  EXPECT_EQ(map.stringmap().at("s"), "x");
  EXPECT_EQ(map.floatmap().at("f"), 0.5);
  EXPECT_EQ(map.boolmap().at("b"), true);
  EXPECT_EQ(
      map.intmap().size() + map.stringmap().size() + map.floatmap().size() + map.boolmap().size(),
      4u);  // the interface value is left out

  // The interface entry was not sent, so it is removed before comparing the rest of the table.
  table.erase("o");
  EXPECT_EQ(ParseConfig(map), table);

  // A key in several maps reads as the kind of the last map: boolean over text over float over
  // integer.
  ::common::ConfigMap clash;
  (*clash.mutable_intmap())["a"] = 1;
  (*clash.mutable_boolmap())["a"] = true;
  (*clash.mutable_intmap())["c"] = 1;
  (*clash.mutable_floatmap())["c"] = 2.5;
  (*clash.mutable_stringmap())["c"] = "t";
  // Key "a" is in the integer and boolean maps and reads as the boolean; key "c" is in the
  // integer, float and text maps and reads as the text. The order in which the maps were filled
  // plays no part.
  const ctypes::ConfigTable read = ParseConfig(clash);
  EXPECT_EQ(read.at("a"), ctypes::ConfigValue(ctypes::ConfigValueBool{true}));
  EXPECT_EQ(read.at("c"), ctypes::ConfigValue(ctypes::ConfigValueStr{"t"}));

  EXPECT_FALSE(ConfigToConfigMap(nullptr).has_value());
  EXPECT_EQ(ConfigMapToConfig(nullptr), nullptr);
  auto empty = ConfigToConfigMap(core::cdata::ConfigDataNode::New());
  // Present but empty: a node over an empty table gives a message of zero encoded bytes, whereas a
  // null node gives no message at all.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);

  // A metric's configuration node crosses and comes back as a node of its own.
  auto node = core::cdata::ConfigDataNode::New(table);
  // The table no longer holds the interface entry, so the whole of it can come back.
  const ::common::Metric msg = ToMetric(*Sample(Value(), node));
  ASSERT_TRUE(msg.has_config());
  auto back = ToCoreMetric(msg)->Config();
  ASSERT_NE(back, nullptr);
  // Different pointers with equal tables show that the configuration was rebuilt from the message
  // and not shared with the sender's node.
  EXPECT_NE(back, node);
  EXPECT_EQ(back->TableCopy(), table);
}

TEST(CommonConversionsTest, RequestedMetricsCarryNamespaceVersionAndEmptyParts) {
  // The first sample has data, tags and a unit, all of which must be missing from its message; the
  // second has major version 0, which must stay 0.
  const RequestedMetrics requested{Sample(Value(1.0)), Sample(Value(), nullptr, "0.0.0")};
  const TimePoint before = Now();
  const MetricMessages msgs = RequestedToMetric(requested);
  const TimePoint after = Now();
  ASSERT_EQ(msgs.size(), 2);
  const ::common::Metric& m = msgs[0];
  EXPECT_EQ(m.namespace__size(), 3);
  EXPECT_EQ(m.version(), 3);
  // has_config() with zero encoded bytes is the present, empty configuration that
  // RequestedToMetric sets on purpose.
  EXPECT_TRUE(m.has_config());
  EXPECT_EQ(m.config().ByteSizeLong(), 0u);
  EXPECT_TRUE(m.tags().empty());
  EXPECT_EQ(m.data_case(), ::common::Metric::DATA_NOT_SET);
  EXPECT_EQ(m.unit(), "");
  EXPECT_TRUE(Within(JoinTime(m.timestamp().sec(), m.timestamp().nsec()), before, after));
  // Both times are written from the same reading, so their seconds agree even if the clock ticks
  // over during the call.
  EXPECT_EQ(m.timestamp().sec(), m.lastadvertisedtime().sec());
  EXPECT_EQ(msgs[1].version(), 0);

  const RequestedMetrics back = ToRequestedMetrics(msgs);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->Namespace(), requested[0]->Namespace());
  // The version 3.2.1-beta went out as 3 and is read as 3.0.0.
  EXPECT_EQ(back[0]->Version().String(), "3.0.0");

  // Empty input gives an empty list in both directions, without an error.
  EXPECT_EQ(RequestedToMetric({}).size(), 0);
  EXPECT_TRUE(ToRequestedMetrics({}).empty());
  EXPECT_EQ(NewMetrics({}).size(), 0);
  EXPECT_TRUE(ToCoreMetrics({}).empty());
}

TEST(CommonConversionsTest, SubscribedPluginsCrossWithMajorVersionAndConfiguration) {
  // The "any" entry holds an interface value, so of the two entries only "port" can cross.
  auto config = core::cdata::ConfigDataNode::New(
      {{"port", ctypes::ConfigValueInt{8080}},
       {"any", ctypes::ConfigValue::Interface(nlohmann::json::object())}});
  // The second plugin has no node, to tell an absent configuration from an empty one.
  const core::SubscribedPlugins plugins{
      std::make_shared<SubPlugin>("publisher", "file", *pkg::semverutil::Parse("2.3.4"), config),
      std::make_shared<SubPlugin>("processor", "pass", pkg::semverutil::Version(), nullptr)};
  const SubscribedPluginMessages msgs = ToSubPluginsMsg(plugins);
  ASSERT_EQ(msgs.size(), 2);
  EXPECT_EQ(msgs[0].typename_(), "publisher");
  EXPECT_EQ(msgs[0].name(), "file");
  EXPECT_EQ(msgs[0].version(), 2);
  ASSERT_TRUE(msgs[0].has_config());
  EXPECT_EQ(msgs[0].config().intmap().at("port"), 8080);
  EXPECT_FALSE(msgs[1].has_config());

  const core::SubscribedPlugins back = ToSubPlugins(msgs);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->TypeName(), "publisher");
  EXPECT_EQ(back[0]->Name(), "file");
  EXPECT_EQ(back[0]->Version().String(), "2.0.0");
  ASSERT_NE(back[0]->Config(), nullptr);
  EXPECT_EQ(back[0]->Config()->TableCopy(),
            (ctypes::ConfigTable{{"port", ctypes::ConfigValueInt{8080}}}));
  // An absent configuration stays null after the round trip and does not become an empty node.
  EXPECT_EQ(back[1]->Config(), nullptr);
}

TEST(CommonConversionsTest, ErrorFieldsGoAsTextsAndOtherTypesAreLogged) {
  auto sink = log::CaptureForTest(log::Default());
  // The second error mixes six fields that have a text form with three that do not: a 32-bit
  // float, an unsigned integer and a list. The third has no fields.
  const serror::ZelkErrors errors{
      serror::New(Error("m"), serror::Fields{{"a", 1}, {"b", true}}),
      serror::New(Error("kinds"), serror::Fields{{"text", "x y"},
                                                 {"i64", int64_t{-9'000'000'000}},
                                                 {"half", 0.5},
                                                 {"three", 3.0},
                                                 {"big", 1e21},
                                                 {"small", 1e-7},
                                                 {"f32", 1.5f},
                                                 {"u", uint32_t{4}},
                                                 {"list", Value(pkg::value::List{1, 2})}}),
      serror::New(Error("plain")),
  };
  const ZelkErrorMessages msgs = NewErrors(errors);
  ASSERT_EQ(msgs.size(), 3);
  // The boolean shows in the text, which comes from Error(), but not in error_fields, where it has
  // no text form.
  EXPECT_EQ(msgs[0].error_string(), "m, details: map[a:1 b:true]");
  EXPECT_EQ(msgs[0].error_fields().size(), 1u);
  EXPECT_EQ(msgs[0].error_fields().at("a"), "1");
  EXPECT_EQ(sink->WithMessage("Unexpected type true").size(), 1u);
  EXPECT_EQ(sink->WithMessage("Unexpected type true")[0].level, log::Level::kError);

  const auto& f = msgs[1].error_fields();
  // Nine fields went in; f32, u and list are left out and logged.
  EXPECT_EQ(f.size(), 6u);
  EXPECT_EQ(f.at("text"), "x y");
  EXPECT_EQ(f.at("i64"), "-9000000000");
  EXPECT_EQ(f.at("half"), "0.5");
  EXPECT_EQ(f.at("three"), "3");
  // The digits are written out in full, not as 1e+21.
  EXPECT_EQ(f.at("big"), "1000000000000000000000");
  EXPECT_EQ(f.at("small"), "0.0000001");
  EXPECT_TRUE(sink->Contains("Unexpected type 1.5"));
  EXPECT_TRUE(sink->Contains("Unexpected type 4"));
  EXPECT_TRUE(sink->Contains("Unexpected type [1 2]"));

  EXPECT_EQ(msgs[2].error_string(), "plain");
  EXPECT_TRUE(msgs[2].error_fields().empty());

  // Read back, an error with fields carries its details twice: once in the received text, once
  // from the received table.
  const serror::ZelkErrors back = ConvertZelkErrors(msgs);
  ASSERT_EQ(back.size(), 3u);
  // The second map holds only a:1, because b was never among the fields sent.
  EXPECT_EQ(back[0]->Error(), "m, details: map[a:1 b:true], details: map[a:1]");
  // The integer 1 crossed as the text "1", so its type is now string.
  EXPECT_EQ(back[0]->Fields().at("a").type_name(), "string");
  EXPECT_EQ(back[2]->Error(), "plain");
  EXPECT_TRUE(back[2]->Fields().empty());
  EXPECT_TRUE(ConvertZelkErrors({}).empty());
  EXPECT_EQ(NewErrors({}).size(), 0);
}

}  // namespace
}  // namespace zelk::grpc::common
