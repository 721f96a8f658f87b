/*
 * Checks the conversions between daemon metrics and protocol messages, one value at a time and as
 * whole metrics. Tables of cases run values through fromData and toData and compare the member or
 * type chosen as well as the value, or the exact error text. The fromCoreMetric tests feed the
 * same content as a v2 record, as a v2 record with shared elements and as a foreign metric type,
 * since each takes its own branch yet must give the same message. The toCoreMetric tests cover
 * filling, refused values, sharing of a tag table and refilling of used records. The tests share
 * no mutable state; each builds its own messages and records.
 */
#include "control/v2/plugin/communication/grpc/conversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/v1/plugin/metric_data.h"
#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

namespace rpc = plugin_lib::v2::pluginrpc;
namespace value = pkg::value;
using pkg::timefmt::TimePoint;
using V = rpc::MetricValue;

// Counts nanoseconds from the clock's epoch; a negative count is a time before it, which the time
// tests rely on.
TimePoint At(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

// A metric of the daemon that is not a v2 record: read only through its view.
class OtherMetric final : public core::metric::Metric {
 public:
  // The tests set these fields directly and the accessors below return copies of them. Because the
  // type is not metric::Metric, fromCoreMetric's typeid comparison fails and it reads the metric
  // through these accessors.
  core::metric::Namespace ns;
  value::Value data;
  core::metric::Tags tags;
  TimePoint ts{};
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  value::Value Data() const override { return data; }
  // Fixed text, like Unit below: a v2 record meant to give the same message has to carry "desc"
  // and "B" itself.
  std::string Description() const override { return "desc"; }
  TimePoint LastAdvertisedTime() const override { return {}; }
  core::metric::Namespace Namespace() const override { return ns; }
  core::metric::Tags Tags() const override { return tags; }
  TimePoint Timestamp() const override { return ts; }
  std::string Unit() const override { return "B"; }
  pkg::semverutil::Version Version() const override { return {}; }
};

// Goes through the accepting branches of SetValue. The member is checked apart from the printed
// value, so a number sent in a member of the wrong width is noticed.
TEST(FromDataTest, EveryKindThatCrosses) {
  struct Case {
    value::Value in;
    V::DataVariantCase member;
    std::string text;  // the member's value as protobuf prints it
  };
  // A nil value is accepted but sets no member, so it prints as an empty text. The platform
  // integer has a type name of its own and still has to land in the 64-bit signed member, as int64
  // does.
  const std::vector<Case> cases = {
      {value::Value(), V::DATA_VARIANT_NOT_SET, ""},
      {value::Value(1.5f), V::kVFloat, "v_float: 1.5"},
      {value::Value(2.25), V::kVDouble, "v_double: 2.25"},
      {value::Value(int32_t{-3}), V::kVInt32, "v_int32: -3"},
      {value::Value(int64_t{-4}), V::kVInt64, "v_int64: -4"},
      {control::v1::plugin::PlatformIntData(42), V::kVInt64, "v_int64: 42"},
      {value::Value(uint32_t{4000000000u}), V::kVUint32, "v_uint32: 4000000000"},
      {value::Value(uint64_t{5}), V::kVUint64, "v_uint64: 5"},
      {value::Value(true), V::kVBool, "v_bool: true"},
      {control::v1::plugin::BytesData("\x01\x02"), V::kVBytes, "v_bytes: \"\\001\\002\""},
      {value::Value("text"), V::kVString, "v_string: \"text\""},
  };
  for (const auto& c : cases) {
    auto got = fromData(c.in);
    // An assertion rather than an expectation: the lines below dereference the result, which holds
    // no value after a failure.
    ASSERT_TRUE(got) << value::TypeName(c.in) << ": " << got.error().Text();
    EXPECT_EQ(got->data_variant_case(), c.member) << value::TypeName(c.in);
    EXPECT_EQ(got->ShortDebugString(), c.text) << value::TypeName(c.in);
  }
}

// These kinds or widths have no branch in SetValue. An int8 of 7, for example, is of kind kInt,
// but its type name is none of the accepted ones, so the value is refused and not widened.
TEST(FromDataTest, OtherKindsAreRefused) {
  struct Case {
    value::Value in;
    std::string error;
  };
  // The list's type name is computed, not spelled out, so the case pins the layout of the error
  // and not how a list type is named.
  const std::vector<Case> cases = {
      {value::Value(int8_t{7}), "unsupported type: 7(int8) given in metric data"},
      {value::Value(int16_t{7}), "unsupported type: 7(int16) given in metric data"},
      {value::Value(uint16_t{7}), "unsupported type: 7(uint16) given in metric data"},
      {value::Value(value::List{value::Value("a")}),
       "unsupported type: [a](" + value::TypeName(value::Value(value::List{value::Value("a")})) +
           ") given in metric data"},
  };
  for (const auto& c : cases) {
    auto got = fromData(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ToDataTest, EveryMemberThatCrosses) {
  // Builds a message from one setter call, so that each case can hold a finished value in its
  // initializer.
  auto make = [](auto set) {
    V v;
    set(v);
    return v;
  };
  struct Case {
    V in;
    std::string type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {make([](V& v) { v.set_v_float(1.5f); }), "float32", "1.5"},
      {make([](V& v) { v.set_v_double(2.5); }), "float64", "2.5"},
      {make([](V& v) { v.set_v_int32(-3); }), "int32", "-3"},
      {make([](V& v) { v.set_v_int64(-4); }), "int64", "-4"},
      {make([](V& v) { v.set_v_uint32(4000000000u); }), "uint32", "4000000000"},
      {make([](V& v) { v.set_v_uint64(18000000000000000000u); }), "uint64", "18000000000000000000"},
      {make([](V& v) { v.set_v_bool(true); }), "bool", "true"},
      {make([](V& v) { v.set_v_bytes("ab"); }), "[]uint8", "ab"},
      {make([](V& v) { v.set_v_string("s"); }), "string", "s"},
  };
  for (const auto& c : cases) {
    auto got = toData(c.in);
    ASSERT_TRUE(got) << c.type;
    EXPECT_EQ(value::TypeName(*got), c.type);
    // Bytes are compared by their raw content, the other kinds by their printed form.
    if (c.type == "[]uint8") {
      EXPECT_EQ(got->AsString(), c.text);
    } else {
      EXPECT_EQ(value::Sprint(*got), c.text) << c.type;
    }
  }
  // 4000000000 is above the largest int32, 2147483647, so a detour through a signed 32-bit value
  // would change it. The kind is checked too, because AsUint is only meant for an unsigned value.
  auto u32 = toData(make([](V& v) { v.set_v_uint32(4000000000u); }));
  EXPECT_EQ(u32->kind(), value::Value::Kind::kUint);
  EXPECT_EQ(u32->AsUint(), 4000000000u);
}

// Covers the members ReadValue refuses, where toData goes on to its second switch to pick the
// error text.
TEST(ToDataTest, MembersWithoutADaemonKindAreRefused) {
  V none;
  V int16;
  int16.set_v_int16(1);
  V uint16;
  uint16.set_v_uint16(1);
  V summary;
  // Asking for the mutable submessage already selects this member of the oneof; the count merely
  // gives it content.
  summary.mutable_v_summary()->set_count(1);
  V histogram;
  histogram.mutable_v_histogram()->set_count(1);
  for (const V* v : {&none, &int16, &uint16, &summary, &histogram}) {
    auto got = toData(*v);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("unknown type of metric value: "));
  }
  // With no member set there is no type to name, so the default branch reports <nil>.
  EXPECT_EQ(toData(none).error().Text(), "unknown type of metric value: <nil>");
  EXPECT_EQ(toData(summary).error().Text(),
            "unknown type of metric value: *pluginrpc.MetricValue_VSummary");
}

TEST(FromCoreMetricTest, BothKindsOfMetricGiveTheSameMessage) {
  // Four elements, of which only the one at index 2 is dynamic. It starts with a name and a
  // description; its value is filled in below.
  const core::metric::Namespace ns = core::metric::Namespace()
                                         .AddStaticElements({"zelk", "disk"})
                                         .AddDynamicElement("device", "the device")
                                         .AddStaticElement("used");
  // 1.25 s before the epoch.
  const TimePoint ts = At(-1'250'000'000);

  metric::Metric v2;
  v2.Namespace_ = ns;
  v2.Namespace_[2].Value = "sda";
  v2.Data_ = value::Value(uint64_t{77});
  v2.Tags_ = {{"host", "h1"}, {"dc", "x"}};
  v2.Timestamp_ = ts;
  v2.Description_ = "desc";
  v2.Unit_ = "B";

  // Takes all its content from the v2 record, so a difference between the two messages can only
  // come from the branch taken.
  OtherMetric other;
  other.ns = v2.Namespace_;
  other.data = v2.Data_;
  other.tags = v2.Tags_.get();
  other.ts = ts;

  // The same namespace as the elements of a record of plugin library v2, shared.
  metric::Metric shared = v2;
  // The copy still has its own Namespace_, but fromCoreMetric prefers the shared elements whenever
  // there are any. Each triple is name, value, description, so these have to spell out the same
  // four elements.
  shared.ShareElements(
      {{"", "zelk", ""}, {"", "disk", ""}, {"device", "sda", "the device"}, {"", "used", ""}});

  // The casts to the base pointer give the braced list a single element type.
  for (const core::metric::Metric* m : {static_cast<const core::metric::Metric*>(&v2),
                                        static_cast<const core::metric::Metric*>(&other),
                                        static_cast<const core::metric::Metric*>(&shared)}) {
    rpc::Metric out;
    ASSERT_TRUE(fromCoreMetric(*m, &out));
    ASSERT_EQ(out.namespace__size(), 4);
    EXPECT_EQ(out.namespace_(2).name(), "device");
    EXPECT_EQ(out.namespace_(2).value(), "sda");
    EXPECT_EQ(out.namespace_(2).description(), "the device");
    EXPECT_EQ(out.namespace_(0).value(), "zelk");
    EXPECT_EQ(out.value().v_uint64(), 77u);
    EXPECT_EQ(out.tags().size(), 2u);
    EXPECT_EQ(out.tags().at("host"), "h1");
    // The seconds round down and the nanoseconds stay positive: -1.25 s becomes -2 s plus
    // 750,000,000 ns. Rounding toward zero would give -1 s and a negative remainder.
    EXPECT_EQ(out.timestamp().sec(), -2);
    EXPECT_EQ(out.timestamp().nsec(), 750'000'000);
    EXPECT_EQ(out.description(), "desc");
    EXPECT_EQ(out.unit(), "B");
    // fromCoreMetric never writes the type, so this is the default of a new message.
    EXPECT_EQ(out.type(), ::pluginrpc::UNKNOWN);
  }

  // Repeats the conversion with a value no member carries, to see that fromCoreMetric passes on
  // the same error text as fromData.
  other.data = value::Value(int16_t{1});
  rpc::Metric out;
  auto refused = fromCoreMetric(other, &out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported type: 1(int16) given in metric data");
}

// SetTags has to replace what the message holds. If it only added, stale keys would be published;
// if it skipped existing keys, old values would be.
TEST(FromCoreMetricTest, AMessageHoldingAnEarlierFillsTagsGetsExactlyTheMetricsTags) {
  metric::Metric v2;
  v2.Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "disk"});
  v2.Data_ = value::Value(1.5);
  v2.Tags_ = {{"host", "h1"}, {"dc", "x"}};
  OtherMetric other;
  other.ns = v2.Namespace_;
  other.data = v2.Data_;
  other.tags = v2.Tags_.get();
  // The held tables overlap the metric's host and dc in different ways: the same keys with old
  // values, one common key and one stale, nothing in common, and both keys plus a stale one.
  const std::vector<core::metric::Tags> held = {
      {{"host", "old"}, {"dc", "old"}},  // the same keys
      {{"host", "old"}, {"stale", "1"}},
      {{"stale", "1"}},
      {{"host", "old"}, {"dc", "old"}, {"stale", "1"}},
  };
  // The same namespace as the elements of a record of plugin library v2, shared.
  metric::Metric shared = v2;
  // Only the tags are compared in this test; the elements merely send this record through the
  // shared-element branch.
  shared.ShareElements(
      {{"", "zelk", ""}, {"", "disk", ""}, {"device", "sda", "the device"}, {"", "used", ""}});

  for (const core::metric::Metric* m : {static_cast<const core::metric::Metric*>(&v2),
                                        static_cast<const core::metric::Metric*>(&other),
                                        static_cast<const core::metric::Metric*>(&shared)}) {
    for (const auto& before : held) {
      rpc::Metric out;
      for (const auto& [k, v] : before) (*out.mutable_tags())[k] = v;
      ASSERT_TRUE(fromCoreMetric(*m, &out));
      // The protobuf map has no defined iteration order, so its pairs are copied into the daemon's
      // table type before comparing.
      EXPECT_EQ(core::metric::Tags(out.tags().begin(), out.tags().end()), v2.Tags_.get());
    }
  }
}

TEST(ToCoreMetricTest, FillsTheRecord) {
  rpc::Metric msg;
  msg.add_namespace_()->set_value("zelk");
  auto* dyn = msg.add_namespace_();
  dyn->set_name("core");
  dyn->set_value("3");
  dyn->set_description("a core");
  msg.mutable_value()->set_v_int32(5);
  msg.mutable_timestamp()->set_sec(10);
  // One and a half seconds' worth of nanoseconds, more than the field normally holds: 10 s + 1.5 s
  // has to read as 11.5 s.
  msg.mutable_timestamp()->set_nsec(1'500'000'000);
  msg.set_description("d");
  msg.set_unit("u");
  // The record has no place for the type, so setting it must not disturb the conversion.
  msg.set_type(::pluginrpc::SUM);

  metric::Metric out;
  EXPECT_FALSE(toCoreMetric(std::move(msg), out).has_value());
  EXPECT_EQ(out.Namespace_.StringFull(), "/zelk/[core=3]");
  EXPECT_EQ(out.Namespace_[1].Description, "a core");
  EXPECT_EQ(value::TypeName(out.Data_), "int32");
  EXPECT_EQ(out.Data_.AsInt(), 5);
  EXPECT_EQ(out.Timestamp_, At(11'500'000'000));  // the nanoseconds carry into the seconds
  EXPECT_TRUE(out.Tags_.empty());
  EXPECT_EQ(out.Description_, "d");
  EXPECT_EQ(out.Unit_, "u");
}

// A returned error does not mean an empty record: namespace and tags must still be there, with
// only the value unset.
TEST(ToCoreMetricTest, ARefusedValueStillFillsTheRecord) {
  rpc::Metric msg = [] {
    rpc::Metric m;
    m.add_namespace_()->set_value("x");
    m.mutable_value()->mutable_v_summary()->set_count(2);
    (*m.mutable_tags())["k"] = "v";
    return m;
  }();
  metric::Metric out;
  auto err = toCoreMetric(std::move(msg), out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "unknown type of metric value: *pluginrpc.MetricValue_VSummary");
  EXPECT_EQ(out.Namespace_.String(), "/x");
  EXPECT_EQ(out.Tags_.at("k"), "v");
  EXPECT_TRUE(out.Data_.IsNil());
}

// A wrong match would give a metric another metric's tags, so each case differs from the table in
// one respect.
TEST(ToCoreMetricTest, SharesTheGivenTableOnlyWhenTheTagsAreExactlyItsOwn) {
  const metric::SharedTags table{{"host", "h1"}, {"dc", "x"}};
  struct Case {
    std::string name;
    core::metric::Tags tags;
    bool shared;
  };
  // One tag fewer or more already fails on the size. Another value or key keeps the size at two,
  // so the lookup has to find the difference. No tags at all gives an empty table without any
  // comparison.
  const std::vector<Case> cases = {
      {"the same tags", {{"dc", "x"}, {"host", "h1"}}, true},
      {"another value", {{"dc", "y"}, {"host", "h1"}}, false},
      {"another key", {{"dc", "x"}, {"hostname", "h1"}}, false},
      {"one tag fewer", {{"host", "h1"}}, false},
      {"one tag more", {{"dc", "x"}, {"host", "h1"}, {"rack", "7"}}, false},
      {"no tags", {}, false},
  };
  for (const Case& c : cases) {
    rpc::Metric msg;
    msg.add_namespace_()->set_value("x");
    msg.mutable_value()->set_v_int64(1);
    for (const auto& [k, v] : c.tags) (*msg.mutable_tags())[k] = v;
    metric::Metric out;
    EXPECT_FALSE(toCoreMetric(std::move(msg), out, &table).has_value()) << c.name;
    // Sharing and content are separate checks: a record with equal tags in a table of its own
    // would pass the second and fail the first.
    EXPECT_EQ(out.Tags_.SharesWith(table), c.shared) << c.name;
    EXPECT_EQ(out.Tags_.get(), c.tags) << c.name;
  }
  // Filling the other records' tables must not have written into the shared one.
  EXPECT_EQ(table.get(), (core::metric::Tags{{"host", "h1"}, {"dc", "x"}}));
}

// A table of more tags than are walked is matched by lookups, with the same outcome.
TEST(ToCoreMetricTest, SharesALargeTableOnlyWhenTheTagsAreExactlyItsOwn) {
  core::metric::Tags own;
  // The bound is inclusive, giving kWalkedTags + 1 tags, one more than are walked. The cases below
  // alter tag-3, which exists only while kWalkedTags is at least 3.
  for (size_t i = 0; i <= rpc::kWalkedTags; ++i) own["tag-" + std::to_string(i)] = "v";
  const metric::SharedTags table(own);
  struct Case {
    std::string name;
    std::function<void(core::metric::Tags&)> change;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"the same tags", [](core::metric::Tags&) {}, true},
      {"another value", [](core::metric::Tags& t) { t["tag-3"] = "w"; }, false},
      {"another key",
       [](core::metric::Tags& t) {
         // Erasing one key and adding another keeps the size equal, so the size check passes and
         // the missing key has to be found by lookup.
         t.erase("tag-3");
         t["tag-x"] = "v";
       },
       false},
  };
  for (const Case& c : cases) {
    core::metric::Tags tags = own;
    c.change(tags);
    rpc::Metric msg;
    msg.add_namespace_()->set_value("x");
    msg.mutable_value()->set_v_int64(1);
    for (const auto& [k, v] : tags) (*msg.mutable_tags())[k] = v;
    metric::Metric out;
    EXPECT_FALSE(toCoreMetric(std::move(msg), out, &table).has_value()) << c.name;
    EXPECT_EQ(out.Tags_.SharesWith(table), c.shared) << c.name;
    EXPECT_EQ(out.Tags_.get(), tags) << c.name;
  }
}

// A record of a kept block is refilled: whatever an earlier message left in it, the result is the
// record a fresh one gives, and the failure the same.
TEST(ToCoreMetricTest, ARefilledRecordEndsAsAFreshOne) {
  const metric::SharedTags table{{"host", "h1"}};
  // Fills every part a later message might leave unset: three elements, a text value, a time, two
  // tags, description and unit. Its tags differ from the given table (h2, and an extra dc), so the
  // record builds a table of its own, which the refill must then clear or replace.
  auto full = [] {
    rpc::Metric m;
    auto* e = m.add_namespace_();
    e->set_value("plugin-with-a-name-long-enough-for-the-heap");
    auto* d = m.add_namespace_();
    d->set_name("core");
    d->set_value("3");
    d->set_description("a core");
    m.add_namespace_()->set_value("load");
    m.mutable_value()->set_v_string("a text value long enough for the heap");
    m.mutable_timestamp()->set_sec(99);
    (*m.mutable_tags())["host"] = "h2";
    (*m.mutable_tags())["dc"] = "x";
    m.set_description("described");
    m.set_unit("B");
    return m;
  };
  struct Case {
    std::string name;
    std::function<rpc::Metric()> message;
  };
  // Three elements match the count of the full message, so the record's elements are refilled in
  // place and the old name, value and description of "core" must be cleared. Other counts make
  // toCoreMetric build a new namespace.
  const std::vector<Case> cases = {
      {"bare, as many elements",
       [] {
         rpc::Metric m;
         m.add_namespace_()->set_value("a");
         m.add_namespace_()->set_value("b");
         m.add_namespace_()->set_value("c");
         m.mutable_value()->set_v_double(0.5);
         return m;
       }},
      {"fewer elements",
       [] {
         rpc::Metric m;
         m.add_namespace_()->set_value("only");
         m.mutable_value()->set_v_int64(1);
         m.set_unit("%");
         return m;
       }},
      {"more elements, the given table's tags",
       [] {
         rpc::Metric m;
         for (const char* v : {"a", "b", "c", "d"}) m.add_namespace_()->set_value(v);
         m.mutable_value()->set_v_bool(true);
         (*m.mutable_tags())["host"] = "h1";
         return m;
       }},
      {"a refused value",
       [] {
         rpc::Metric m;
         m.add_namespace_()->set_value("x");
         // Selects the summary member without content, which is enough for the value to be
         // refused; the text value held before must then be gone.
         m.mutable_value()->mutable_v_summary();
         return m;
       }},
      {"the same as before", full},
  };
  // The message is built anew for each conversion, since toCoreMetric moves the texts out of the
  // one it is given.
  for (const auto& c : cases) {
    metric::Metric fresh;
    const auto fresh_err = toCoreMetric(c.message(), fresh, &table);
    metric::Metric used;
    ASSERT_FALSE(toCoreMetric(full(), used, &table).has_value()) << c.name;
    const auto used_err = toCoreMetric(c.message(), used, &table);
    // A record that last held a plugin record's elements ends the same.
    metric::Metric was_local;
    // Shared elements left in place would win over the new Namespace_ when the record is next sent
    // by fromCoreMetric, so the refill has to drop them.
    was_local.ShareElements({{"", "local", ""}, {"", "a", ""}, {"", "b", ""}});
    EXPECT_EQ(toCoreMetric(c.message(), was_local, &table).has_value(), fresh_err.has_value())
        << c.name;
    EXPECT_EQ(was_local.Namespace(), fresh.Namespace_) << c.name;
    EXPECT_TRUE(was_local.SharedElements().empty()) << c.name;

    EXPECT_EQ(used_err.has_value(), fresh_err.has_value()) << c.name;
    // Guards the dereferences; a case where just one of the two failed is already reported by the
    // line above.
    if (used_err && fresh_err) {
      EXPECT_EQ(used_err->Text(), fresh_err->Text()) << c.name;
    }
    EXPECT_EQ(used.Namespace_, fresh.Namespace_) << c.name;
    EXPECT_EQ(value::SprintSharp(used.Data_), value::SprintSharp(fresh.Data_)) << c.name;
    // The type is compared besides the printed value, so that equal-looking values of different
    // widths do not pass as the same.
    EXPECT_EQ(value::TypeName(used.Data_), value::TypeName(fresh.Data_)) << c.name;
    EXPECT_EQ(used.Timestamp_, fresh.Timestamp_) << c.name;
    EXPECT_EQ(used.Tags_.get(), fresh.Tags_.get()) << c.name;
    // Only the case with host=h1 shares the table; there the refill has to let go of the table it
    // built for the full message.
    EXPECT_EQ(used.Tags_.SharesWith(table), fresh.Tags_.SharesWith(table)) << c.name;
    EXPECT_EQ(used.Description_, fresh.Description_) << c.name;
    EXPECT_EQ(used.Unit_, fresh.Unit_) << c.name;
  }
  EXPECT_EQ(table.get(), (core::metric::Tags{{"host", "h1"}}));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc
