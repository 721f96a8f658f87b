/*
 * Checks the metric conversions from both ends: tests build a record with Sample, convert it to a
 * protocol message and mostly back, then compare the message, the returned record or the error
 * text. Whether an argument is an lvalue or is moved picks the copying or the moving overload, so
 * the order of conversions matters where one source serves twice. Received follows the route that
 * fills an existing record and takes the record before it, which is how the tests on shared tag
 * tables get their records. Those tests compare table addresses as well as contents.
 */
#include "zelk-plugin-lib/v2/internal/service/convert.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk::plugin_lib::v2::internal::service {
namespace {

using plugin::MetricValue;

// A record with every field filled around the given value. The elements list name, value and
// description, so the outer two have only a value and exercise the skipping of empty texts. Other
// tests count on these exact tags, host h1 and dc eu.
Metric Sample(MetricValue value) {
  Metric m;
  m.Namespace_ = {
      {"", "plugin", ""}, {"interface", "eth0", "Network interface"}, {"", "bytes", ""}};
  m.Value_ = std::move(value);
  m.Tags_ = plugin::TagMap{{"host", "h1"}, {"dc", "eu"}};
  m.Unit_ = "B";
  m.Description_ = "Bytes sent";
  m.Timestamp_ = TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  m.Type_ = plugin::MetricType::kSum;
  return m;
}

TEST(ConvertTest, EveryValueKindTravelsInItsOwnVariantAndComesBackEqual) {
  using V = ::pluginrpc::MetricValue;
  struct Case {
    MetricValue value;
    V::DataVariantCase variant;
  };
  // The limits show up a wrong width or sign: int16 -32768 and uint16 65535 cross the wire in
  // 32-bit fields and must come out of the narrowing casts unchanged.
  const std::vector<Case> cases = {
      {float{1.5f}, V::kVFloat},
      {double{-2.25}, V::kVDouble},
      {int16_t{-32768}, V::kVInt16},
      {int32_t{-7}, V::kVInt32},
      {int64_t{std::numeric_limits<int64_t>::min()}, V::kVInt64},
      {uint16_t{65535}, V::kVUint16},
      {uint32_t{4000000000u}, V::kVUint32},  // above the signed 32-bit range
      {uint64_t{std::numeric_limits<uint64_t>::max()}, V::kVUint64},
      {true, V::kVBool},
      {plugin::Bytes{0, 1, 255}, V::kVBytes},
      {std::string("text"), V::kVString},
      {plugin::Summary{.Count = 3, .Sum = 4.5}, V::kVSummary},
      {plugin::Histogram{.DataPoints = {{1, 2}}, .Count = 2, .Sum = 1}, V::kVHistogram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plugin::ValueText(c.value));
    ::pluginrpc::Metric wire;
    // The temporary record selects the moving overload, so the string case gives up its text here;
    // the way back copies, since wire is an lvalue.
    toGRPCMetric(Sample(c.value), &wire);
    EXPECT_EQ(wire.value().data_variant_case(), c.variant);
    auto back = fromGRPCMetric(wire);
    ASSERT_TRUE(back) << back.error().Text();
    // Variant equality compares the alternative too, so an int32 that came back as an int64 of the
    // same number would fail.
    EXPECT_EQ((*back)->Value_, c.value);
  }
}

TEST(ConvertTest, MetricFieldsGoOutAndComeBackUnchanged) {
  const Metric m = Sample(int64_t{10});
  ::pluginrpc::Metric wire;
  // The const record takes the copying overload and stays whole for the comparisons below.
  toGRPCMetric(m, &wire);
  ASSERT_EQ(wire.namespace__size(), 3);
  EXPECT_EQ(wire.namespace_(1).name(), "interface");
  EXPECT_EQ(wire.namespace_(1).value(), "eth0");
  EXPECT_EQ(wire.namespace_(1).description(), "Network interface");
  EXPECT_EQ(wire.timestamp().sec(), 1700000000);
  EXPECT_EQ(wire.timestamp().nsec(), 123456789);
  EXPECT_EQ(wire.type(), ::pluginrpc::SUM);
  EXPECT_EQ(wire.tags().at("dc"), "eu");

  auto back = fromGRPCMetric(wire);
  ASSERT_TRUE(back) << back.error().Text();
  const Metric& b = **back;
  EXPECT_EQ(b.Namespace_, m.Namespace_);
  ASSERT_NE(b.Tags_.get(), nullptr);
  EXPECT_EQ(*b.Tags_.get(), *m.Tags_.get());
  EXPECT_EQ(b.Unit_, "B");
  EXPECT_EQ(b.Description_, "Bytes sent");
  EXPECT_EQ(b.Timestamp_, m.Timestamp_);
  EXPECT_EQ(b.Type_, plugin::MetricType::kSum);
}

TEST(ConvertTest, MovingGivesTheSameMessagesAsCopying) {
  for (MetricValue v : {MetricValue(std::string("a text long enough to live on the heap")),
                        MetricValue(int64_t{3}), MetricValue(std::monostate{})}) {
    Metric m = Sample(v);
    // Too long for a string's inline buffer, so moving it really hands over heap memory instead of
    // copying a few characters.
    m.Namespace_[0].Description_ = "a description long enough to live on the heap";
    ::pluginrpc::Metric copied;
    // The copy has to come first, because the moving call below leaves the record without its
    // texts.
    toGRPCMetric(m, &copied);
    ::pluginrpc::Metric moved;
    toGRPCMetric(std::move(m), &moved);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(moved, copied))
        << moved.DebugString() << copied.DebugString();

    // A message without a value goes out but is refused on the way back, so there is nothing
    // further to compare.
    if (std::holds_alternative<std::monostate>(v)) continue;
    auto back_copied = fromGRPCMetric(copied);
    // Again the copying call ran first: this one takes the texts out of the message.
    auto back_moved = fromGRPCMetric(std::move(copied));
    ASSERT_TRUE(back_copied);
    ASSERT_TRUE(back_moved);
    EXPECT_EQ((*back_moved)->String(), (*back_copied)->String());
    EXPECT_EQ((*back_moved)->Namespace_, (*back_copied)->Namespace_);
    EXPECT_EQ((*back_moved)->Unit_, "B");
    EXPECT_EQ((*back_moved)->Description_, "Bytes sent");
  }
}

// A received record hands its namespace to a publisher, then goes back on the wire with its texts
// moved out: the namespace handed out keeps its texts, and the message gets them all the same.
TEST(ConvertTest, MovingOutLeavesAHandedOutNamespaceItsTexts) {
  Metric m = Sample(1.0);
  m.Namespace_[1].Description_ = "a description long enough to live on the heap";
  ::pluginrpc::Metric wire;
  toGRPCMetric(m, &wire);
  auto received = fromGRPCMetric(std::move(wire));
  ASSERT_TRUE(received) << received.error().Text();
  // From here the elements are shared with the namespace handed out, so the moving conversion
  // below must copy their texts and not take them.
  std::unique_ptr<plugin::Namespace> handed = (*received)->Namespace();

  ::pluginrpc::Metric again;
  toGRPCMetric(std::move(**received), &again);
  ASSERT_EQ(again.namespace__size(), 3);
  EXPECT_EQ(again.namespace_(1).description(), "a description long enough to live on the heap");
  EXPECT_EQ(handed->String(), "/plugin/[interface=eth0]/bytes");
  EXPECT_EQ(handed->At(1).Description(), "a description long enough to live on the heap");
}

TEST(ConvertTest, TimestampsKeepEveryNanosecondAndTheZeroTime) {
  // Negative times test the borrow from the seconds: -1 ns divides to 0 s and -1 ns, which becomes
  // -1 s and 999999999 ns. Likewise -1500000001 ns becomes -2 s and 499999999 ns. The largest
  // count, 9223372036 s and 854775807 ns, must come back without being clamped.
  for (TimePoint t : {TimePoint(std::chrono::nanoseconds(-1)), TimePoint(),
                      TimePoint(std::chrono::nanoseconds(-1500000001)), pkg::timefmt::kZeroTime,
                      TimePoint(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()))}) {
    Metric m = Sample(1.0);
    m.Timestamp_ = t;
    ::pluginrpc::Metric wire;
    toGRPCMetric(m, &wire);
    EXPECT_GE(wire.timestamp().nsec(), 0);
    EXPECT_LT(wire.timestamp().nsec(), 1000000000);
    auto back = fromGRPCMetric(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->Timestamp_, t) << t.time_since_epoch().count();
  }
  Metric zero = Sample(1.0);
  zero.Timestamp_ = pkg::timefmt::kZeroTime;
  ::pluginrpc::Metric wire;
  // The zero time is recognised before any division and sets only the seconds; the nanoseconds
  // keep their default of 0, which the way back requires to recognise it.
  toGRPCMetric(zero, &wire);
  EXPECT_EQ(wire.timestamp().sec(), pkg::timefmt::kZeroTimeUnixSeconds);
}

TEST(ConvertTest, HistogramBoundsGoOutSortedAndComeBackAsTheSameTable) {
  // Listed out of order on purpose: the table sorts by bound, and each value must follow its own
  // bound, so 10, 1, 5 with 3, 1, 2 leaves as 1, 5, 10 with 1, 2, 3.
  const plugin::Histogram h{.DataPoints = {{10, 3}, {1, 1}, {5, 2}}, .Count = 6, .Sum = 40};
  ::pluginrpc::Metric wire;
  toGRPCMetric(Sample(h), &wire);
  const auto& ph = wire.value().v_histogram();
  EXPECT_EQ(std::vector<double>(ph.bounds().begin(), ph.bounds().end()),
            (std::vector<double>{1, 5, 10}));
  EXPECT_EQ(std::vector<double>(ph.values().begin(), ph.values().end()),
            (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(ph.count(), 6);
  EXPECT_EQ(ph.sum(), 40);
  auto back = fromGRPCMetric(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<plugin::Histogram>((*back)->Value_), h);
}

TEST(ConvertTest, ReceivedValuesThatDoNotConvert) {
  ::pluginrpc::Metric no_value;
  // The way out accepts an empty value and leaves the variant unset; only the way back reports it.
  toGRPCMetric(Sample(std::monostate{}), &no_value);
  EXPECT_EQ(no_value.value().data_variant_case(), ::pluginrpc::MetricValue::DATA_VARIANT_NOT_SET);

  ::pluginrpc::Metric uneven;
  // Two bounds against one value. The counts are compared before any pair is read, so the loop
  // never indexes past the values.
  uneven.mutable_value()->mutable_v_histogram()->add_bounds(1);
  uneven.mutable_value()->mutable_v_histogram()->add_bounds(2);
  uneven.mutable_value()->mutable_v_histogram()->add_values(1);

  ::pluginrpc::Metric type7;
  toGRPCMetric(Sample(1.0), &type7);
  // Set on the finished message, because the way out would drop a 7. The value is valid, as it is
  // converted first and its error would hide the one about the type.
  type7.set_type(static_cast<::pluginrpc::MetricType>(7));

  struct Case {
    const ::pluginrpc::Metric* metric;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&no_value,
            "can't convert metric value from GRPC structure: unknown type of metric value: <nil>"},
           {&uneven,
            "can't convert metric value from GRPC structure: invalid histogram data: bounds and "
            "values count not equal (2 != 1)"},
           {&type7, "can't convert metric type from GRPC structure: unknown metric type: 7 (7)"},
       }) {
    auto got = fromGRPCMetric(*c.metric);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ConvertTest, TypesOutsideTheProtocolsGoAsUnknown) {
  Metric m = Sample(1.0);
  // A number outside 1 to 4 is not written at all, so the new message reads back its default type,
  // UNKNOWN.
  m.Type_ = static_cast<plugin::MetricType>(7);
  ::pluginrpc::Metric wire;
  toGRPCMetric(m, &wire);
  EXPECT_EQ(wire.type(), ::pluginrpc::UNKNOWN);
  // The protocol has no name for -1, so the text in brackets is the number again. The next line
  // checks the upper edge, the last number accepted.
  EXPECT_EQ(fromGRPCMetricType(-1).error().Text(), "unknown metric type: -1 (-1)");
  EXPECT_EQ(*fromGRPCMetricType(4), plugin::MetricType::kHistogram);
}

// The message's bytes, map entries in key order.
std::string Wire(const ::pluginrpc::Metric& m) {
  std::string out;
  {
    // The inner scope ends both streams before the string is returned: the coded stream gives back
    // its unused buffer space only when destroyed, and until then the string can hold extra bytes.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map iteration order is unspecified, so equal messages could otherwise give different bytes.
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// Converts `m` to the protocol and back into a record as the publishing service does.
Metric Received(const Metric& m, Metric* before) {
  ::pluginrpc::Metric msg;
  toGRPCMetric(m, &msg);
  Metric out;
  // The message has to be moved, since only the moving form takes a record before. A null before
  // simply gives the record its own table.
  EXPECT_TRUE(fromGRPCMetric(std::move(msg), out, before));
  return out;
}

TEST(ConvertTest, IntoARecordTheTagsAreExactlyTheMessagesWhateverTheRecordBefore) {
  struct Case {
    std::string name;
    plugin::TagMap tags;
    bool shared;  // the record shares the table of the record before
  };
  // The rows reach different exits of the tag comparison: a changed number of tags fails on size
  // alone, another key fails the lookup, and another value fails after the key was found.
  const std::vector<Case> cases = {
      {"the same tags", {{"dc", "eu"}, {"host", "h1"}}, true},
      {"another value", {{"dc", "us"}, {"host", "h1"}}, false},
      {"another key", {{"dc", "eu"}, {"hostname", "h1"}}, false},
      {"one tag fewer", {{"host", "h1"}}, false},
      {"one tag more", {{"dc", "eu"}, {"host", "h1"}, {"rack", "7"}}, false},
      {"no tags", {}, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because sharing turns this record's own table into a shared one.
    Metric before = Received(Sample(1.0), nullptr);  // {host: h1, dc: eu}
    Metric sent = Sample(2.0);
    sent.Tags_ = c.tags;
    Metric out = Received(sent, &before);
    ASSERT_NE(out.Tags_.get(), nullptr) << c.name;
    EXPECT_EQ(*out.Tags_.get(), c.tags) << c.name;
    // Equal contents are not enough here: the addresses tell a shared table from an equal copy.
    EXPECT_EQ(out.Tags_.get() == before.Tags_.get(), c.shared) << c.name;
    // A change through the record's Tags() stays the record's.
    (*out.Tags())["late"] = "1";
    EXPECT_EQ(before.Tags_.get()->count("late"), 0u) << c.name;
    EXPECT_EQ(out.Tags_.get()->at("late"), "1") << c.name;
  }
}

TEST(ConvertTest, OnlyConsecutiveRecordsWithEqualTagsShareATable) {
  Metric a = Sample(1.0);
  Metric b = Sample(2.0);
  b.Tags_ = plugin::TagMap{{"host", "h2"}};
  std::vector<Metric> out;
  out.reserve(4);
  // The fourth record has the tags of the first two but follows one with other tags. Only the
  // direct predecessor is compared, so it gets a table of its own.
  for (const Metric* m : {&a, &a, &b, &a}) {
    out.push_back(Received(*m, out.empty() ? nullptr : &out.back()));
  }
  EXPECT_EQ(out[0].Tags_.get(), out[1].Tags_.get());
  EXPECT_NE(out[1].Tags_.get(), out[2].Tags_.get());
  EXPECT_NE(out[2].Tags_.get(), out[3].Tags_.get());
  EXPECT_EQ(*out[3].Tags_.get(), *a.Tags_.get());

  // Back to the protocol, every record gives exactly its own tags, byte for byte; moving a record
  // out leaves the table it shares whole for the others.
  for (size_t i = 0; i < out.size(); ++i) {
    ::pluginrpc::Metric direct;
    ::pluginrpc::Metric again;
    // The expected message is copied straight from the source record: index 2 came from b, the
    // others from a.
    toGRPCMetric(i == 2 ? b : a, &direct);
    // Records 0 and 1 share a table, so their tags are copied out even though the record is moved;
    // a table owned by one record may give up its texts.
    toGRPCMetric(std::move(out[i]), &again);
    EXPECT_EQ(Wire(again), Wire(direct)) << i;
  }
  EXPECT_EQ(*out[1].Tags_.get(), *a.Tags_.get());
}

TEST(ConvertTest, AMetricWithoutTagsComesBackWithAnEmptyTable) {
  Metric m = Sample(1.0);
  // Leaves the record with no table at all, which is different from an empty one; the way out
  // treats both as no tags.
  m.Tags_.reset();
  ::pluginrpc::Metric wire;
  toGRPCMetric(m, &wire);
  EXPECT_TRUE(wire.tags().empty());
  auto back = fromGRPCMetric(wire);
  ASSERT_TRUE(back);
  // The way back creates the table before it looks at the message's tags, so readers of a received
  // record find an empty table and not null.
  ASSERT_NE((*back)->Tags_.get(), nullptr);
  EXPECT_TRUE((*back)->Tags_.get()->empty());
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
