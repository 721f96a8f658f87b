/*
 * Builds metrics in memory, marshals them and compares the result with the expected request fields
 * or JSON text. A shared builder gives its metrics one namespace and one fixed time by default, so
 * expected names and stamps are known in advance. The OTLP tests mostly inspect the request object
 * from MetricsToOTEL, and a separate test ties that object to the bytes of ProtoMarshal. The JSON
 * tests compare whole texts where key order and escaping matter, and parsed values where only the
 * value counts.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/client/marshaler/marshaler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::holt::client::marshaler {
namespace {

namespace internal = ::zelk::plugin_lib::v2::internal;
using ::testing::ElementsAre;

// 2021-03-04T05:06:07.5Z
constexpr int64_t kStampNs = 1614834367500000000;

// The default namespace has two elements without names, which print as "/host/load"; the name
// checks rely on that. Tags, unit, description and type keep their defaults, which the JSON forms
// write as null, "", "" and 0. Passing {} for ns gives an empty namespace, not the default one.
std::shared_ptr<plugin::Metric> MakeMetric(plugin::MetricValue value,
                                           internal::NamespaceElements ns = {{"", "host", ""},
                                                                             {"", "load", ""}}) {
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = std::move(ns);
  m->Value_ = std::move(value);
  m->Timestamp_ = plugin::TimePoint(std::chrono::nanoseconds(kStampNs));
  return m;
}

// Mixed kinds: two numbers that both OTLP forms carry, a text and a bool only the logs take.
Metrics MixedBatch() {
  // The order counts: the metrics test expects points 3 and 2.5 and then warnings for "up" and
  // "true", and the logs test expects its bodies in this order.
  return {MakeMetric(int64_t{3}), MakeMetric(2.5), MakeMetric(std::string("up")), MakeMetric(true)};
}

// The marshaler logs through the entry it is given, so capturing that logger's output lets the
// test see which values were skipped.
TEST(OTELMetricsMarshaler, KeepsNumbersAndWarnsOfEveryOtherValue) {
  auto logger = std::make_shared<pkg::log::Logger>();
  auto sink = pkg::log::CaptureForTest(logger);
  OTELMetricsMarshaler m{pkg::log::Entry(logger)};
  auto request = m.MetricsToOTEL(MixedBatch());

  // Sizes are asserted rather than expected, because the indexed reads that follow need the
  // element to exist.
  ASSERT_EQ(request.resource_metrics_size(), 1);
  const auto& rm = request.resource_metrics(0);
  // Presence is checked, not content: the resource and library messages must be left unset, which
  // differs from being set but empty.
  EXPECT_FALSE(rm.has_resource());
  ASSERT_EQ(rm.instrumentation_library_metrics_size(), 1);
  const auto& ilm = rm.instrumentation_library_metrics(0);
  EXPECT_FALSE(ilm.has_instrumentation_library());
  EXPECT_EQ(ilm.schema_url(), "");
  // Four metrics go in and two come out. Skipped ones leave no empty entry behind, so index 1 here
  // is the 2.5 metric.
  ASSERT_EQ(ilm.metrics_size(), 2);
  const auto& first = ilm.metrics(0);
  EXPECT_EQ(first.name(), "/host/load");
  ASSERT_TRUE(first.has_gauge());
  ASSERT_EQ(first.gauge().data_points_size(), 1);
  const auto& p0 = first.gauge().data_points(0);
  // The getter of a oneof returns a default when another member is set, so the case is checked
  // along with the number.
  EXPECT_EQ(p0.value_case(), p0.kAsInt);
  EXPECT_EQ(p0.as_int(), 3);
  EXPECT_EQ(p0.time_unix_nano(), static_cast<uint64_t>(kStampNs));
  EXPECT_EQ(p0.start_time_unix_nano(), 0u);
  EXPECT_EQ(p0.attributes_size(), 0);
  const auto& p1 = ilm.metrics(1).gauge().data_points(0);
  EXPECT_EQ(p1.value_case(), p1.kAsDouble);
  EXPECT_EQ(p1.as_double(), 2.5);

  // One warning per skipped metric, in batch order, each with the namespace and the value as
  // fields, so a reader of the log can tell which metric was lost.
  auto warnings = sink->WithMessage("Skipping non-numeric metric");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("namespace")), "/host/load");
  EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("value")), "up");
  EXPECT_EQ(pkg::value::Sprint(warnings[1].fields.at("value")), "true");
}

// Each value travels in a batch of its own, so a kind that was wrongly skipped shows up as a
// metrics size of 0 with the value's text in the message.
TEST(OTELMetricsMarshaler, CarriesEveryNumberKindInItsField) {
  // as_int selects which expectation counts: i when true, d when false. The other one is a filler
  // 0 and is not compared.
  struct Case {
    plugin::MetricValue value;
    bool as_int;
    int64_t i;
    double d;
  };
  // The edges sit where a conversion could go wrong. The largest uint64 has all 64 bits set, which
  // reads as -1 in a signed field. 0.1f widened to double is about 0.10000000149, not 0.1, so its
  // expectation is cast from the float. 1e6 is a whole number but still has to stay a double.
  const std::vector<Case> cases = {
      {int16_t{-7}, true, -7, 0},
      {int32_t{-70000}, true, -70000, 0},
      {std::numeric_limits<int64_t>::min(), true, std::numeric_limits<int64_t>::min(), 0},
      {uint16_t{65535}, true, 65535, 0},
      {uint32_t{4294967295u}, true, 4294967295, 0},
      // 2^63 keeps its bits.
      {uint64_t{1} << 63, true, std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<uint64_t>::max(), true, -1, 0},
      {0.1f, false, 0, static_cast<double>(0.1f)},
      {1e6, false, 0, 1e6},
  };
  OTELMetricsMarshaler m;
  for (const auto& c : cases) {
    auto request = m.MetricsToOTEL({MakeMetric(c.value)});
    // This reference points into request, so request has to be a named local that outlives it.
    const auto& metrics = request.resource_metrics(0).instrumentation_library_metrics(0).metrics();
    ASSERT_EQ(metrics.size(), 1) << plugin::ValueText(c.value);
    const auto& p = metrics[0].gauge().data_points(0);
    if (c.as_int) {
      EXPECT_EQ(p.value_case(), p.kAsInt) << plugin::ValueText(c.value);
      EXPECT_EQ(p.as_int(), c.i) << plugin::ValueText(c.value);
    } else {
      EXPECT_EQ(p.value_case(), p.kAsDouble) << plugin::ValueText(c.value);
      EXPECT_EQ(p.as_double(), c.d) << plugin::ValueText(c.value);
    }
  }
}

TEST(OTELMetricsMarshaler, LeavesOutTagsAndKeepsUnitAndDescription) {
  // Built by hand because MakeMetric sets a time, and this test also needs a metric whose
  // Timestamp_ was never set.
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = {{"", "a", ""}, {"core", "0", "CPU core"}};
  m->Value_ = int64_t{1};
  // The tag is there to be lost: without it the check for zero attributes would prove nothing.
  m->AddTags({{"k", "v"}});
  m->Unit_ = "B";
  m->Description_ = "bytes";
  OTELMetricsMarshaler marshaler;
  auto request = marshaler.MetricsToOTEL({m});
  const auto& entry = request.resource_metrics(0).instrumentation_library_metrics(0).metrics(0);
  // An element with a name prints as [name=value], one without as its bare value. The element's
  // own description, "CPU core", shows up neither in the name nor in the metric's description.
  EXPECT_EQ(entry.name(), "/a/[core=0]");
  EXPECT_EQ(entry.unit(), "B");
  EXPECT_EQ(entry.description(), "bytes");
  EXPECT_EQ(entry.gauge().data_points(0).attributes_size(), 0);
  // A metric without a time gives the protocol's "unknown" rather than a wrapped number.
  EXPECT_EQ(entry.gauge().data_points(0).time_unix_nano(), 0u);
}

TEST(OTELLogsMarshaler, OneRecordPerMetricWithThePlainTextOfItsValue) {
  Metrics batch = MixedBatch();
  // Adds a double whose plain text has an exponent. The JSON number form and this text form are
  // separate, and the expected body here is "1e+06".
  batch.push_back(MakeMetric(1e6));
  OTELLogsMarshaler m;
  auto request = m.MetricsToOTEL(batch);
  ASSERT_EQ(request.resource_logs_size(), 1);
  ASSERT_EQ(request.resource_logs(0).instrumentation_library_logs_size(), 1);
  const auto& ill = request.resource_logs(0).instrumentation_library_logs(0);
  EXPECT_EQ(ill.schema_url(), "");
  std::vector<std::string> bodies;
  for (const auto& r : ill.log_records()) {
    EXPECT_EQ(r.name(), "/host/load");
    EXPECT_EQ(r.time_unix_nano(), static_cast<uint64_t>(kStampNs));
    EXPECT_EQ(r.severity_number(), 0);
    EXPECT_EQ(r.severity_text(), "");
    EXPECT_EQ(r.attributes_size(), 0);
    // Numbers and bools also travel as strings: the integer 3 has to arrive as the text "3", not
    // in the body's integer member.
    EXPECT_EQ(r.body().value_case(), r.body().kStringValue);
    bodies.push_back(r.body().string_value());
  }
  // Compares count, order and text at once, so a dropped or reordered record fails here.
  EXPECT_THAT(bodies, ElementsAre("3", "2.5", "up", "true", "1e+06"));
}

// Goes through the encoded bytes rather than the request object: an empty message inside a
// repeated field is still written, with length zero, so both groups must be there again after
// parsing.
TEST(OTELMarshalers, EmptyBatchStillHoldsOneGroupOfEach) {
  OTELMetricsMarshaler metrics;
  auto mbytes = metrics.ProtoMarshal({});
  ASSERT_TRUE(mbytes) << mbytes.error().Text();
  ExportMetricsServiceRequest mreq;
  ASSERT_TRUE(mreq.ParseFromString(*mbytes));
  ASSERT_EQ(mreq.resource_metrics_size(), 1);
  ASSERT_EQ(mreq.resource_metrics(0).instrumentation_library_metrics_size(), 1);
  EXPECT_EQ(mreq.resource_metrics(0).instrumentation_library_metrics(0).metrics_size(), 0);

  OTELLogsMarshaler logs;
  auto lbytes = logs.ProtoMarshal({});
  ASSERT_TRUE(lbytes) << lbytes.error().Text();
  ExportLogsServiceRequest lreq;
  ASSERT_TRUE(lreq.ParseFromString(*lbytes));
  ASSERT_EQ(lreq.resource_logs_size(), 1);
  ASSERT_EQ(lreq.resource_logs(0).instrumentation_library_logs_size(), 1);
  EXPECT_EQ(lreq.resource_logs(0).instrumentation_library_logs(0).log_records_size(), 0);
}

TEST(OTELMarshalers, ProtoMarshalIsTheEncodingOfTheRequest) {
  OTELMetricsMarshaler metrics;
  auto bytes = metrics.ProtoMarshal(MixedBatch());
  ASSERT_TRUE(bytes);
  // Two separately built batches can be compared byte for byte because MakeMetric gives every
  // metric the same fixed time.
  EXPECT_EQ(*bytes, metrics.MetricsToOTEL(MixedBatch()).SerializeAsString());
  OTELLogsMarshaler logs;
  auto lbytes = logs.ProtoMarshal(MixedBatch());
  ASSERT_TRUE(lbytes);
  EXPECT_EQ(*lbytes, logs.MetricsToOTEL(MixedBatch()).SerializeAsString());
}

TEST(APIPollerMarshaler, WritesTheRecordKeysInOrder) {
  auto tagged = std::make_shared<internal::Metric>();
  tagged->Namespace_ = {{"", "a", ""}, {"core", "0", "CPU core"}};
  tagged->Value_ = 2.0;
  tagged->AddTags({{"z", "1"}, {"a", "<&>"}});
  tagged->Unit_ = "B";
  tagged->Description_ = "d";
  tagged->Timestamp_ = plugin::TimePoint(std::chrono::nanoseconds(kStampNs));
  APIPollerMarshaler m;
  auto text = m.ProtoMarshal({tagged, MakeMetric(std::string("up"))});
  ASSERT_TRUE(text) << text.error().Text();
  // The expected time comes from the formatter itself, so the comparison holds whatever zone it
  // writes, but it proves only that the marshaler uses the same form.
  const std::string stamp =
      pkg::timefmt::FormatRFC3339Nano(plugin::TimePoint(std::chrono::nanoseconds(kStampNs)));
  // The double 2.0 is written as 2, without a fraction. The second metric shows that missing tags
  // become null while a missing unit or description becomes an empty string.
  EXPECT_EQ(*text,
            "[{\"Namespace\":\"/a/[core=0]\",\"Value\":2,"
            "\"Tags\":{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":\"1\"},\"Timestamp\":\"" +
                stamp +
                "\",\"Unit\":\"B\",\"Description\":\"d\"},"
                "{\"Namespace\":\"/host/load\",\"Value\":\"up\",\"Tags\":null,"
                "\"Timestamp\":\"" +
                stamp + "\",\"Unit\":\"\",\"Description\":\"\"}]");
  // Half a second must be visible in the stamp; a formatter that dropped the fraction would
  // otherwise satisfy both sides of the comparison above.
  EXPECT_NE(stamp.find(".5"), std::string::npos);
}

TEST(APIPollerMarshaler, EmptyBatchIsAnEmptyArray) {
  APIPollerMarshaler m;
  auto text = m.ProtoMarshal({});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[]");
}

TEST(APIPollerMarshaler, ValuesOfEveryKind) {
  struct Case {
    plugin::MetricValue value;
    std::string json;
  };
  // Unlike the OTLP form, 2^63 stays positive here. 0.1f is expected as 0.1, the shortest text of
  // the float, not the digits of its widened double. The bytes 1, 2, 3 become the base64 text
  // "AQID", and a metric without a value becomes null.
  const std::vector<Case> cases = {
      {int64_t{3}, "3"},
      {uint64_t{1} << 63, "9223372036854775808"},
      {0.1f, "0.1"},
      {1e21, "1e+21"},
      {true, "true"},
      {std::string("up"), "\"up\""},
      {plugin::Bytes{1, 2, 3}, "\"AQID\""},
      {plugin::Summary{.Count = 2, .Sum = 1.5}, "{\"Count\":2,\"Sum\":1.5}"},
      {std::monostate{}, "null"},
  };
  APIPollerMarshaler m;
  for (const auto& c : cases) {
    auto text = m.ProtoMarshal({MakeMetric(c.value)});
    ASSERT_TRUE(text) << c.json << ": " << text.error().Text();
    // Both sides are parsed and written again by the same library, so the comparison is about the
    // value and not its spelling; the order of keys inside an object is not checked here.
    EXPECT_EQ(nlohmann::json::parse(*text)[0]["Value"].dump(), nlohmann::json::parse(c.json).dump())
        << c.json;
  }
}

TEST(JSONMarshaler, WritesTheLibraryRecordsWithTheirFieldNames) {
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = {{"", "a", ""}, {"core", "0", "CPU core"}};
  m->Value_ = int32_t{-4};
  m->AddTags({{"k", "v"}});
  m->Unit_ = "B";
  m->Description_ = "d";
  m->Type_ = plugin::MetricType::kSum;
  m->Timestamp_ = plugin::TimePoint(std::chrono::nanoseconds(kStampNs));
  JSONMarshaler marshaler;
  // The second metric has an empty namespace and no tags: the first is written as [], the second
  // as null. Its type stays 0, while kSum in the first is written as 2.
  auto text = marshaler.ProtoMarshal({m, MakeMetric(false, {})});
  ASSERT_TRUE(text) << text.error().Text();
  const std::string stamp =
      pkg::timefmt::FormatRFC3339Nano(plugin::TimePoint(std::chrono::nanoseconds(kStampNs)));
  EXPECT_EQ(*text,
            "[{\"Namespace_\":[{\"Name_\":\"\",\"Value_\":\"a\",\"Description_\":\"\"},"
            "{\"Name_\":\"core\",\"Value_\":\"0\",\"Description_\":\"CPU core\"}],"
            "\"Value_\":-4,\"Tags_\":{\"k\":\"v\"},\"Unit_\":\"B\",\"Timestamp_\":\"" +
                stamp +
                "\",\"Description_\":\"d\",\"Type_\":2},"
                "{\"Namespace_\":[],\"Value_\":false,\"Tags_\":null,\"Unit_\":\"\","
                "\"Timestamp_\":\"" +
                stamp + "\",\"Description_\":\"\",\"Type_\":0}]");
}

// A value JSON cannot carry fails the whole batch, in both JSON forms, with the writer's reason.
TEST(JSONForms, ValueThatJSONCannotCarryFailsTheBatch) {
  struct Case {
    plugin::MetricValue value;
    std::string error;
  };
  // The histogram fails because of its data points, a map with floating-point keys, which cannot
  // be the keys of a JSON object; its count and sum alone would be writable.
  const std::vector<Case> cases = {
      {std::nan(""), "could not marshal data to JSON: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "could not marshal data to JSON: json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(),
       "could not marshal data to JSON: json: unsupported value: -Inf"},
      {plugin::Histogram{.DataPoints = {{1.0, 2.0}}, .Count = 1, .Sum = 2},
       "could not marshal data to JSON: json: unsupported type: map[float64]float64"},
  };
  APIPollerMarshaler api;
  JSONMarshaler json;
  for (const auto& c : cases) {
    // A writable metric comes first, so the failure of the second shows that no partial array is
    // returned.
    Metrics batch = {MakeMetric(int64_t{1}), MakeMetric(c.value)};
    // Both forms run through the base class, and the casts give the list a single element type.
    // The error text has to be identical for both.
    for (const ProtoMarshaler* m :
         {static_cast<const ProtoMarshaler*>(&api), static_cast<const ProtoMarshaler*>(&json)}) {
      auto text = m->ProtoMarshal(batch);
      ASSERT_FALSE(text) << c.error;
      EXPECT_EQ(text.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelk::plugins::holt::client::marshaler
