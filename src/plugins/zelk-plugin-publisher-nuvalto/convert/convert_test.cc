/*
 * Checks the conversion by turning its results into short text lines and comparing them with
 * expected ones. Fake metrics built by a small helper go through ToTimeBatches as raw pointers,
 * and the batches that come back are rendered in map order, so a mismatch shows up as a readable
 * string. Further tests call convertNamespace, parseJSONData, getFloat64 and getFloat directly,
 * and one captures the log to check which line a skipped metric leaves. The expected texts depend
 * on the exact print order and number prefixes of the rendering helpers, so a change to those
 * helpers changes nearly every row.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/nuvalto/metric_view.h"

namespace zelk::plugins::nuvalto::convert {
namespace {

using client::FieldValue;
using client::Measurement;
using client::TagList;
using pkg::timefmt::TimePoint;

using zelk::testing::nuvalto::FakeMetric;

// 2024-05-02T12:00:00Z.
constexpr int64_t kNoon = 1714651200;
// Both parts are added, so a negative second with positive milliseconds lies between two whole
// seconds: At(-1, 500) is half a second before 1970. Milliseconds may exceed 999, as in At(kNoon,
// 59'900), which is 59.9 seconds after noon.
TimePoint At(int64_t unix_seconds, int64_t millis = 0) {
  return TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(millis));
}

// The case numbers are positions in the FieldValue variant, so reordering its alternatives breaks
// this switch without a compile error. The prefix keeps kinds apart that would print alike: an
// int64 5 gives "i5" and a double 5 gives "f5". Index 0, an unset field, gives an empty text.
std::string Field(const FieldValue& v) {
  switch (v.index()) {
    case 1:
      return fmt::format("i{}", std::get<int64_t>(v));
    case 2:
      return fmt::format("u{}", std::get<uint64_t>(v));
    case 3:
      return fmt::format("f32:{}", std::get<float>(v));
    case 4:
      return fmt::format("f{}", std::get<double>(v));
    case 5:
      return "raw" + std::get<client::RawJSON>(v).text();
    default:
      return "";
  }
}

// Tags print in the order the list holds them, without sorting here, so the expected strings also
// pin down the order the conversion produces.
std::string Pairs(const TagList& tags) {
  std::string out;
  for (const auto& [k, v] : tags) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// "name{tags} value=.. count=.. sum=.. min=.. max=.. stddev=.. (attributes)", set parts only.
std::string Describe(const Measurement& m) {
  std::string out = m.Name;
  if (!m.Tags.empty()) out += "{" + Pairs(m.Tags) + "}";
  // The order of this table is the order of the fields in every expected string. It holds pointers
  // into m, which outlives it, so no field value is copied.
  const std::pair<const char*, const FieldValue*> fields[] = {
      {"value", &m.Value}, {"count", &m.Count}, {"sum", &m.Sum},       {"min", &m.Min},
      {"max", &m.Max},     {"last", &m.Last},   {"stddev", &m.StdDev}, {"stddev_m2", &m.StdDevM2}};
  for (const auto& [key, v] : fields) {
    // Unset fields are left out entirely, so a measurement with no values prints as its bare name,
    // as the base "h" does in the row about a mean without a count.
    if (v->index() != 0) out += fmt::format(" {}={}", key, Field(*v));
  }
  if (!m.Attributes.empty()) out += " (" + Pairs(m.Attributes) + ")";
  return out;
}

// One line per batch: "<time>/<period>: <measurement> | <measurement>".
std::vector<std::string> Render(const client::TimeBatches& batches) {
  std::vector<std::string> out;
  for (const auto& [t, b] : batches) {
    // The map key and the batch's own Time must agree. The check is non-fatal, so rendering goes
    // on and the line comparison still reports the rest.
    EXPECT_EQ(t, b.Time);
    std::string line = fmt::format("{}/{}:", b.Time, b.Period);
    // The space is added with the first measurement, so a batch without any ends right after the
    // colon. The row on skipped values relies on this to tell an empty batch from an absent one.
    for (size_t i = 0; i < b.Measurements.size(); i++) {
      line += (i == 0 ? " " : " | ") + Describe(b.Measurements[i]);
    }
    out.push_back(line);
  }
  return out;
}

// Going through string_view leaves out the literal's terminating zero, so B("{") is exactly one
// byte.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One table entry: the metrics go in with prefix and floor, and want lists one rendered line per
// batch in ascending time. The period is not part of the row; the loop passes 60 for each.
struct Row {
  std::string what;
  // Shared pointers because the rows are built from initializer lists, whose elements can only be
  // copied. They also own the metrics while the view holds raw pointers to them.
  std::vector<std::shared_ptr<FakeMetric>> metrics;
  std::string prefix;
  int64_t floor = 60;
  std::vector<std::string> want;
};

// The defaults are a metric at noon with no tag table at all and an empty unit, so a row spells
// out only what it is about. In the path, "[name=value]" stands for a dynamic element.
std::shared_ptr<FakeMetric> M(std::string ns, Datum d, TimePoint ts = At(kNoon),
                              std::optional<TagMap> tags = std::nullopt, std::string unit = "") {
  return std::make_shared<FakeMetric>(std::move(ns), std::move(d), ts, std::move(tags),
                                      std::move(unit));
}

TEST(ToTimeBatches, BucketsNamesTagsAndValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // kNoon is a multiple of both 60 and 3600, so it is itself the start of a bucket for either
  // floor used below.
  const std::string n = std::to_string(kNoon);
  // Both texts exceed their limits: the 70-byte name is expected back as its first 64 bytes, the
  // 300-byte value as 252 bytes plus "...".
  const std::string long_name(70, 't');
  const std::string long_value(300, 'v');
  // In the first row 59.9 seconds after noon still rounds down to noon, while exactly 60 seconds
  // opens the next bucket. With floor 3600, noon plus 1800 seconds falls back to noon, yet the
  // line still ends in "/60", since the period is passed on separately from the floor. Half a
  // second before 1970 must give -1; truncating toward zero would give 0.
  const Row rows[] = {
      {"a minute's batch holds its start and end, the next minute its own",
       {M("/a/x", int64_t{1}, At(kNoon, 59'900)), M("/a/y", int64_t{2}, At(kNoon)),
        M("/a/z", int64_t{3}, At(kNoon + 60))},
       "",
       60,
       {n + "/60: a.x value=i1 | a.y value=i2", std::to_string(kNoon + 60) + "/60: a.z value=i3"}},
      {"a bucket's metrics need not be neighbours; each batch keeps input order",
       {M("/a", int64_t{1}, At(kNoon + 61)), M("/b", int64_t{2}, At(kNoon)),
        M("/c", int64_t{3}, At(kNoon + 119)), M("/d", int64_t{4}, At(kNoon + 1))},
       "",
       60,
       {n + "/60: b value=i2 | d value=i4",
        std::to_string(kNoon + 60) + "/60: a value=i1 | c value=i3"}},
      {"floor 3600 counts hours from the zero time",
       {M("/a", int64_t{1}, At(kNoon + 1800))},
       "",
       3600,
       {n + "/60: a value=i1"}},
      {"floor 0 or less drops only the fraction of a second",
       {M("/a", int64_t{1}, At(kNoon + 59, 900))},
       "",
       0,
       {std::to_string(kNoon + 59) + "/60: a value=i1"}},
      {"a negative floor too",
       {M("/a", int64_t{1}, At(kNoon + 59, 900))},
       "",
       -60,
       {std::to_string(kNoon + 59) + "/60: a value=i1"}},
      {"a time before 1970 rounds down",
       {M("/a", int64_t{1}, At(-1, 500))},
       "",
       0,
       {"-1/60: a value=i1"}},
      {"dynamic elements become tags, the prefix goes in front as it is",
       {M("/cpu/[core=0]/usage", 5.5)},
       "host.",
       60,
       {n + "/60: host.cpu.usage{core=0} value=f5.5"}},
      {"a metric tag wins, plugin_running_on is never sent, empty values go",
       {M("/cpu/[core=0]/[empty=]/usage", int64_t{5}, At(kNoon),
          TagMap{{"core", "1"}, {"plugin_running_on", "h1"}, {"blank", ""}, {"zone", "eu"}})},
       "host.",
       60,
       {n + "/60: host.cpu.usage{core=1,zone=eu} value=i5"}},
      {"a later dynamic element of the same cleaned name wins",
       {M("/a/[k|x=1]/[k x=2]/b", int64_t{1})},
       "",
       60,
       {n + "/60: a.b{k_x=2} value=i1"}},
      {"character and length rules",
       {M("/disk sda/caf\xc3\xa9/[dev=x\\c d]/io", int64_t{1}, At(kNoon),
          TagMap{{long_name, long_value}, {"pipe", "a|b"}, {"my tag", "x"}, {"path", "a/b\\c d"}})},
       "",
       60,
       {n + "/60: disk_sda.caf_.io{dev=x\\c d,my_tag=x,path=a/b\\c d,pipe=a_b," +
        long_name.substr(0, 64) + "=" + std::string(252, 'v') + "...} value=i1"}},
      {"the unit is an attribute; an empty unit gives none",
       {M("/a", int64_t{1}, At(kNoon), std::nullopt, "%"), M("/b", int64_t{1})},
       "",
       60,
       {n + "/60: a value=i1 (display_units_short=%) | b value=i1"}},
      {"numbers keep their kind",
       {M("/i8", int8_t{-8}), M("/u16", uint16_t{16}), M("/i64", int64_t{5}),
        M("/u64", std::numeric_limits<uint64_t>::max()), M("/f32", 0.5f), M("/f64", 2.5)},
       "",
       60,
       {n + "/60: i8 value=i-8 | u16 value=u16 | i64 value=i5 | u64 value=u18446744073709551615 | "
            "f32 value=f32:0.5 | f64 value=f2.5"}},
      {"texts read as integers with base prefixes, then as floats",
       {M("/a", std::string("10")), M("/b", std::string("010")), M("/c", std::string("1e3")),
        M("/d", std::string("0x1p-2")), M("/e", std::string("-1_000")), M("/f", std::string("08")),
        M("/g", std::string("9223372036854775808"))},
       "",
       60,
       {n + "/60: a value=i10 | b value=i8 | c value=f1000 | d value=f0.25 | e value=i-1000 | "
            "f value=f8 | g value=f9.223372036854776e+18"}},
      {"a time gives its Unix seconds",
       {M("/t", At(kNoon + 5, 999))},
       "",
       60,
       {n + "/60: t value=i" + std::to_string(kNoon + 5)}},
      {"what the service cannot take is skipped, its batch still made",
       {M("/abc", std::string("abc")), M("/bool", true), M("/none", std::monostate{}),
        M("/nan", nan), M("/inf32", std::numeric_limits<float>::infinity()),
        M("/snan", std::string("NaN")), M("/sinf", std::string("-inf")),
        M("/big", std::string("1e400")), M("/other", OtherValue{"[1 2]"}),
        M("/json", B("not json")), M("/array", B("[1]"))},
       "",
       60,
       {n + "/60:"}},
      {"a JSON document: extras, then the base",
       {M("/h", B(R"({"Max":3,"min":1,"value":2,"p99":9})"), At(kNoon), TagMap{{"k", "v"}}, "ms")},
       "p.",
       60,
       {n + "/60: p.h.p99{k=v} value=f9 (display_units_short=ms) | "
            "p.h{k=v} value=f2 min=f1 max=f3 (display_units_short=ms)"}},
      {"a mean with a count gives the sum",
       {M("/h", B(R"({"mean":2,"count":5})"))},
       "",
       60,
       {n + "/60: h count=f5 sum=f10"}},
      {"a mean without a count is an extra",
       {M("/h", B(R"({"mean":2})"))},
       "",
       60,
       {n + "/60: h.mean value=f2 | h"}},
  };
  for (const Row& row : rows) {
    // The view borrows from row.metrics, which stays alive through the call and the comparison.
    std::vector<const Metric*> view;
    for (const auto& m : row.metrics) view.push_back(m.get());
    // The comparison is ordered. Batches come out of a std::map by ascending time, so in the
    // second row the noon batch is expected first although a later metric leads the input.
    EXPECT_THAT(Render(ToTimeBatches(view, row.prefix, row.floor, 60)),
                ::testing::ElementsAreArray(row.want))
        << row.what;
  }
}

TEST(ToTimeBatches, SkipLinesNameTheMetricAndItsValue) {
  // Capture has to start before the conversion runs, or its lines would not reach the sink.
  auto sink = pkg::log::CaptureForTest();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order here fixes the order of the expected records. The last metric converts normally and
  // must leave no line.
  std::vector<std::shared_ptr<FakeMetric>> metrics = {
      M("/a/[g=1]/nan", nan), M("/a/snan", std::string("nan")), M("/a/abc", std::string("abc")),
      M("/a/bool", true),     M("/a/none", std::monostate{}),   M("/a/json", B("{")),
      M("/a/ok", int64_t{1}),
  };
  std::vector<const Metric*> view;
  for (const auto& m : metrics) view.push_back(m.get());
  // The batches are dropped on purpose; only the log lines matter here.
  ToTimeBatches(view, "host.", 60, 60);

  struct Want {
    pkg::log::Level level;
    std::string message, name, value;
  };
  // Six bad metrics give seven records, because the broken JSON document leaves two: a warning
  // with the text "{" and a debug line with its bytes, "[123]", 123 being the code of "{". The
  // names carry neither the "host." prefix nor the dynamic element, so "/a/[g=1]/nan" is logged as
  // "a.nan".
  const Want want[] = {
      {pkg::log::Level::kInfo, "Skipping single metric because measurement value is invalid",
       "a.nan", "NaN"},
      {pkg::log::Level::kInfo, "Skipping single metric because measurement value is invalid",
       "a.snan", "nan"},
      {pkg::log::Level::kDebug, "Ignoring string value", "a.abc", "abc"},
      {pkg::log::Level::kDebug, "Ignoring unknown value", "a.bool", "true"},
      {pkg::log::Level::kDebug, "Ignoring unknown value", "a.none", "<nil>"},
      {pkg::log::Level::kWarning, "json.Unmarshal error parsing byte value", "a.json", "{"},
      {pkg::log::Level::kDebug, "Ignoring JSON data", "a.json", "[123]"},
  };
  auto records = sink->Records();
  // Fatal, since the loop indexes want by the record count and the checks after it read
  // records[5].
  ASSERT_EQ(records.size(), std::size(want));
  for (size_t i = 0; i < records.size(); i++) {
    const auto& r = records[i];
    EXPECT_EQ(r.level, want[i].level) << i;
    EXPECT_EQ(r.message, want[i].message) << i;
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("name")), want[i].name) << i;
    EXPECT_EQ(pkg::value::Sprint(r.fields.at("value")), want[i].value) << i;
  }
  // Index 5 is the JSON parse warning; its extra fields name the module, the function and the
  // parser's own error text.
  EXPECT_EQ(pkg::value::Sprint(records[5].fields.at("_module")), "publisher-nuvalto");
  EXPECT_EQ(pkg::value::Sprint(records[5].fields.at("block")), "parseJSONData");
  EXPECT_EQ(pkg::value::Sprint(records[5].fields.at("error")), "unexpected end of JSON input");

  // Below the level nothing is written.
  sink->Clear();
  // At this level the info and debug lines disappear, which leaves one record of the seven, the
  // JSON warning.
  pkg::log::Default()->SetLevel(pkg::log::Level::kWarning);
  ToTimeBatches(view, "host.", 60, 60);
  // The level is changed back before the check so that tests running later do not inherit
  // kWarning.
  pkg::log::Default()->SetLevel(pkg::log::Level::kInfo);
  EXPECT_EQ(sink->Records().size(), 1u);
}

TEST(ConvertNamespace, NameFromStaticElementsTagsFromDynamicOnes) {
  // The tags are expected sorted by name, "dir" before "if", although the path has them the other
  // way round. The space turns into "_" in the name part but stays in the tag value "eth 0", as
  // the two follow different character rules.
  FakeMetric m("/net/[if=eth 0]/bytes in/[dir=rx]", int64_t{0}, At(0));
  NameAndTags got = convertNamespace(m.NamespaceElements());
  EXPECT_EQ(got.name, "net.bytes_in");
  EXPECT_EQ(got.tags, (TagList{{"dir", "rx"}, {"if", "eth 0"}}));
  // convertNamespace keeps empty values; ToTimeBatches drops them.
  FakeMetric e("/a/[g=]", int64_t{0}, At(0));
  EXPECT_EQ(convertNamespace(e.NamespaceElements()).tags, (TagList{{"g", ""}}));
}

TEST(ParseJSONData, FieldsAliasesAndExtras) {
  const TagList tags = {{"k", "v"}};
  const TagList attrs = {{"display_units_short", "B"}};
  // The expected lines list the extras first and the base measurement last, the order in which
  // parseJSONData returns them.
  struct Case {
    std::string doc;
    std::vector<std::string> want;
  };
  // Keys match in any case, and "lower" and "upper" land in min and max. A sum is worked out only
  // when both mean and count read as floats: "2.5" times "4" gives 10, but "0x4" has no "p"
  // exponent, so it is no float and the sum stays unset. The count itself is still passed on as
  // the raw text it came as.
  const Case cases[] = {
      {R"({"COUNT":4,"Sum":8,"lower":1,"upper":3,"stddev":0.5})",
       {"p.n{k=v} count=f4 sum=f8 min=f1 max=f3 stddev=f0.5 (display_units_short=B)"}},
      // JSON values pass as they are decoded; null leaves a field unset.
      {R"({"value":"x","tags":{"b":[1,null],"a":"<"},"flag":true,"none":null,"min":null})",
       {"p.n.flag{k=v} value=rawtrue (display_units_short=B)",
        "p.n.none{k=v} (display_units_short=B)",
        R"(p.n.tags{k=v} value=raw{"a":"\u003c","b":[1,null]} (display_units_short=B))",
        "p.n{k=v} value=raw\"x\" (display_units_short=B)"}},
      // Extras carry the lower-cased key, not cleaned.
      {R"({"P 99":1})",
       {"p.n.p 99{k=v} value=f1 (display_units_short=B)", "p.n{k=v} (display_units_short=B)"}},
      // A sum given wins over mean times count; texts that read as floats multiply.
      {R"({"mean":2,"count":5,"sum":7})", {"p.n{k=v} count=f5 sum=f7 (display_units_short=B)"}},
      {R"({"mean":"2.5","count":"0x4"})", {R"(p.n{k=v} count=raw"0x4" (display_units_short=B))"}},
      {R"({"mean":"2.5","count":"4"})",
       {R"(p.n{k=v} count=raw"4" sum=f10 (display_units_short=B))"}},
      {R"({"mean":true,"count":4})", {"p.n{k=v} count=f4 (display_units_short=B)"}},
      {R"({"mean":2,"count":null})", {"p.n{k=v} (display_units_short=B)"}},
      // A top-level null is an empty object.
      {"null", {"p.n{k=v} (display_units_short=B)"}},
      {"{}", {"p.n{k=v} (display_units_short=B)"}},
  };
  for (const auto& c : cases) {
    auto got = parseJSONData(c.doc, "p.", "n", tags, attrs);
    // Fatal because the result is dereferenced next. The error text is only evaluated when the
    // check fails, so a successful result is never asked for its error.
    ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().Text();
    std::vector<std::string> lines;
    for (const auto& m : *got) lines.push_back(Describe(m));
    EXPECT_THAT(lines, ::testing::ElementsAreArray(c.want)) << c.doc;
  }
}

TEST(ParseJSONData, NoSumThatCannotBeWritten) {
  // mean times count beyond the float64 range, or a mean of "inf", would put an infinite sum
  // into the batch, and the writer would then refuse the whole request body.
  for (std::string doc : {R"({"mean":1e300,"count":1e300})", R"({"mean":"inf","count":2})",
                          R"({"mean":"nan","count":2})"}) {
    // In the first document both factors are finite, but 1e300 times 1e300 passes the float64
    // limit of about 1.8e308, so checking the inputs alone would not be enough.
    auto got = parseJSONData(doc, "", "n", {}, {});
    ASSERT_TRUE(got.has_value()) << doc;
    // One measurement only: with a count present the mean is used up and does not become an extra.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->back().Sum.index(), 0u) << doc << ": " << Describe(got->back());
    client::MeasurementsBatch b{.Time = 1};
    // Moves the measurements out of the result, so the check on Sum has to come before this.
    b.Measurements = std::move(*got);
    EXPECT_TRUE(client::MarshalBatch(b).has_value()) << doc;
  }
}

TEST(ParseJSONData, DocumentsThatAreNoObjectFail) {
  // The third document is an object, but its number does not fit a float64, and that fails the
  // whole parse instead of dropping one key. Empty input gives the same message as input cut
  // short.
  for (auto [doc, err] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
           {"3", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
           {"{\"a\":1e400}", "json: cannot unmarshal number 1e400 into Go value of type float64"},
           {"", "unexpected end of JSON input"},
       }) {
    auto got = parseJSONData(doc, "", "n", {}, {});
    ASSERT_FALSE(got.has_value()) << doc;
    EXPECT_EQ(got.error().Text(), err);
  }
}

TEST(GetFloat64, NumericKindsOnly) {
  // Each value is exact in binary, 9.5f included, so the results can be compared with plain
  // equality after widening to double.
  const Datum numbers[] = {int8_t{-1},  int16_t{2},  int32_t{-3}, int64_t{4}, uint8_t{5},
                           uint16_t{6}, uint32_t{7}, uint64_t{8}, 9.5f,       10.5};
  const double want[] = {-1, 2, -3, 4, 5, 6, 7, 8, 9.5, 10.5};
  for (size_t i = 0; i < std::size(numbers); i++) {
    EXPECT_EQ(getFloat64(numbers[i]), want[i]) << i;
  }
  // The kind decides, not the content: the text "1" and the byte "1" are refused although they
  // look like numbers, and so is a bool, which C++ itself would convert.
  for (const Datum& other : {Datum{}, Datum{std::string("1")}, Datum{true}, Datum{B("1")},
                             Datum{At(0)}, Datum{OtherValue{"x"}}}) {
    auto got = getFloat64(other);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "could not convert non-numeric type to float64");
  }
  // Unlike getFloat64, this one reads text, so a hexadecimal float works: 0x1p-2 is 1 times 2 to
  // the power -2.
  EXPECT_EQ(getFloat("0x1p-2"), 0.25);
  EXPECT_FALSE(getFloat("true").has_value());
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::convert
