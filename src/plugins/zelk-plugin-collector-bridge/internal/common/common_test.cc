/*
 * Runs the bridge's shared helpers on small inputs and compares exact results: namespace cleaning,
 * field splitting, statsd names, time rounding, the two adders and the naming of metrics. The
 * metric tests pass an InputMetric and a LoadedInput to addMetric with a RecordingContext in place
 * of a real one. For each metric that context builds an Added, lets the modifiers write into it
 * through a Setter, and then stores it. Expectations are therefore about what the modifiers leave
 * behind, not about the modifiers themselves.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/v2plugin/collect_context.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::bridge::common {
namespace {

namespace v2 = plugin_lib::v2::plugin;
using inputs::FieldValue;

// One recorded metric; the time stays at the clock's epoch unless a modifier sets it.
struct Added {
  std::string ns;
  v2::MetricValue value;
  v2::TagMap tags;
  TimePoint time{};
};

// Lets modifiers write tags and time straight into the Added it refers to, which must outlive it.
// Type, unit, description and tag removal are ignored, so no test here can observe them.
class Setter final : public v2::MetricSetter {
 public:
  explicit Setter(Added& a) : a_(a) {}
  void AddTags(const v2::TagMap& tags) override {
    // Tags merge key by key: when two modifiers set the same key, the later one wins.
    for (const auto& [k, v] : tags) a_.tags[k] = v;
  }
  void RemoveTags(const std::vector<std::string>&) override {}
  void SetDescription(std::string) override {}
  void SetTimestamp(TimePoint t) override { a_.time = t; }
  void SetType(v2::MetricType) override {}
  void SetUnit(std::string) override {}

 private:
  Added& a_;
};

// Keeps what is added, modifiers applied.
class RecordingContext final : public testing::v2plugin::TestCollectContext {
 public:
  Result<void> AddMetric(std::string_view ns, v2::MetricValue value,
                         v2::Modifiers modifiers) override {
    Added a{std::string(ns), std::move(value), {}, {}};
    // The setter holds a reference to the local, so every modifier has to run before the record is
    // moved into the list.
    Setter s(a);
    for (const auto& m : modifiers) m->UpdateMetric(s);
    added.push_back(std::move(a));
    return {};
  }
  // Sorted, so expectations do not depend on the order in which fields were added. Duplicates
  // stay, so a metric added twice would fail the comparison.
  std::vector<std::string> Namespaces() const {
    std::vector<std::string> out;
    for (const auto& a : added) out.push_back(a.ns);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<Added> added;
};

TimePoint At(int64_t ns) { return TimePoint(std::chrono::nanoseconds(ns)); }

TEST(SanitizeNamespace, TrimsAndReplaces) {
  struct Case {
    std::vector<std::string> in, extra, want;
  };
  // In the first case the outer spaces are trimmed, the inner ones and the parentheses vanish, and
  // "%" becomes "Percent". In "((x y" the pair "(x" does not match at the first character, so the
  // fixed rule drops that "("; it matches at the second and gives "Y", the space goes, and "Yy"
  // remains.
  for (const Case& c : std::vector<Case>{
           {{" cpu (idle) % "}, {}, {"cpuidlePercent"}},
           {{"a>=b", "x[1]", "u@h:p#q*'"}, {}, {"aGreaterEqb", "x_1_", "uAth_p_q__"}},
           {{"a/b"}, {"/", "_"}, {"a_b"}},
           {{"nginx_plus_x"}, {"nginx_plus_", ""}, {"x"}},
           {{"   "}, {}, {""}},
           // The extra pairs are tried first at each position, the fixed ones after them, and
           // what a pair put in is never scanned again.
           {{"((x y"}, {"(x", "Y"}, {"Yy"}},
           {{"ab%", "a"}, {"a", "(", "b", ""}, {"(Percent", "("}},
           {{"plain.name_1", ""}, {}, {"plain.name_1", ""}},
       }) {
    EXPECT_EQ(SanitizeNamespace(c.in, c.extra), c.want) << c.in[0];
  }
}

TEST(SplitFields, SplitsOnlyWhenEveryFieldSharesAPrefix) {
  Fields same{{"a.b.c", FieldValue(1)}, {"a.b.d", FieldValue(2)}};
  auto [f, ns] = SplitFields(same, {"p"}, ".");
  // The cut is at the last delimiter: "a.b.c" gives the prefix "a.b" and the short name "c". The
  // prefix is appended as a single element and is not split further.
  EXPECT_EQ(ns, (std::vector<std::string>{"p", "a.b"}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("c").AsInt(), 1);
  EXPECT_EQ(f.at("d").AsInt(), 2);
  // Two reasons to leave everything alone: the prefixes differ ("a" and "b"), or a name has no
  // delimiter and so no prefix.
  for (const Fields& unchanged :
       {Fields{{"a.x", FieldValue(1)}, {"b.y", FieldValue(2)}}, Fields{{"x", FieldValue(1)}}}) {
    auto [f2, ns2] = SplitFields(unchanged, {"p"}, ".");
    EXPECT_EQ(ns2, (std::vector<std::string>{"p"}));
    EXPECT_EQ(f2.size(), unchanged.size());
    EXPECT_EQ(f2.begin()->first, unchanged.begin()->first);
  }
}

TEST(ParseNVStatsdName, ReadsTagsOrExplains) {
  auto ok = ParseNVStatsdName("req#host=a,env=b");
  EXPECT_EQ(ok.name, "req");
  EXPECT_EQ(ok.tags, (Tags{{"host", "a"}, {"env", "b"}}));
  EXPECT_FALSE(ok.error);
  // Only a name with exactly one "#" is read as carrying tags; "a#b#c" has two and passes through
  // whole, without an error.
  for (std::string plain : {"req", "a#b#c"}) {
    auto r = ParseNVStatsdName(plain);
    EXPECT_EQ(r.name, plain);
    EXPECT_FALSE(r.tags);
    EXPECT_FALSE(r.error);
  }
  auto bad = ParseNVStatsdName("req#host");
  // On a malformed tag list the name comes back uncut, "#host" included.
  EXPECT_EQ(bad.name, "req#host");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Text(), "cannot parse x=y pairs");
}

TEST(InputAccumulator, RoundsTimesAndKeepsAMeasurementsOwn) {
  // With a step of 1000, 1499 is 499 past a multiple and goes down, while 1500 is exactly halfway
  // and goes up.
  EXPECT_EQ(getTime(At(1499), std::chrono::nanoseconds(1000)), At(1000));
  EXPECT_EQ(getTime(At(1500), std::chrono::nanoseconds(1000)), At(2000));
  EXPECT_EQ(getTime(At(1234), std::chrono::nanoseconds(0)), At(1234));

  auto adder = std::make_shared<SliceAdder>();
  inputAccumulator acc(std::chrono::nanoseconds(1000), adder);
  acc.AddMetric(inputs::Metric{"cpu", {{"x", FieldValue(1.0)}}, {}, At(1700000000000000600)});
  acc.AddFields("mem", {{"y", FieldValue(int64_t{2})}}, {{"h", "a"}}, At(5));
  // An absent error is not recorded, which is why one error is expected below and not two.
  acc.AddError(std::nullopt);
  acc.AddError(Error("boom"));
  auto ms = adder->TakeMetrics();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Timestamp, At(1700000000000001000));
  EXPECT_EQ(ms[1].Name, "mem");
  // A time of 5 is nearer to 0 than to 1000, so the given time rounds down to the epoch.
  EXPECT_EQ(ms[1].Timestamp, At(0));
  auto errs = adder->TakeErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "boom");
}

TEST(ChanAdder, DiscardsOnceItsStreamEnded) {
  auto adder = std::make_shared<ChanAdder>(1);
  adder->AddMetric(InputMetric{"a", {}, {}, {}});
  adder->AddError(Error("e1"));
  // Both queues are full: an input reporting now waits until the stream ends.
  std::thread input([adder] {
    adder->AddMetric(InputMetric{"b", {}, {}, {}});
    adder->AddError(Error("e2"));
    adder->AddMetrics({InputMetric{"c", {}, {}, {}}});
  });
  // The result is the same whether the thread is already waiting or has not reported yet. The join
  // below returns only because ending the stream releases the waiting calls.
  adder->End();
  input.join();
  // What was queued before the end can still be received, as a batch; after that the queue reports
  // its end and "b" and "c" never appear.
  auto first = adder->Metrics.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0].Name, "a");
  EXPECT_FALSE(adder->Metrics.Recv());
}

// Prefix, suffix and namespace separator stay unset, the delimiter is empty and JSON is off, so a
// case changes only the setting it is about.
LoadedInput Loaded(std::string plugin, std::string input = "") {
  LoadedInput l;
  l.pluginName = plugin;
  l.inputName = input.empty() ? plugin : input;
  return l;
}

TEST(AddMetric, NamesMetricsByPluginMeasurementAndField) {
  struct Case {
    std::string name;
    LoadedInput l;
    InputMetric m;
    std::vector<std::string> want;
  };
  LoadedInput prefixed = Loaded("postgresql");
  prefixed.prefix = "pg";
  // A prefix that is set but empty differs from an absent one: it removes the plugin name, giving
  // "/pg_stat/..." where an absent prefix gives "/postgresql/pg_stat/...".
  LoadedInput empty_prefix = Loaded("postgresql");
  empty_prefix.prefix = "";
  LoadedInput suffixed = Loaded("x");
  suffixed.suffix = "_x";
  LoadedInput split = Loaded("x");
  split.fieldDelimiter = ".";
  Fields two{{"xact_commit", FieldValue(int64_t{1})}, {"numbackends", FieldValue(int64_t{2})}};
  // A field called "value" adds no element of its own, so "up" ends at "/x/up". A boolean is kept
  // when it is that single value, but dropped beside other fields, as "b" is. For sqlserver the
  // separator is "|" although none is configured, and the "/" inside the measurement becomes "_".
  for (const Case& c : std::vector<Case>{
           {"plugin name not repeated",
            Loaded("postgresql"),
            {"postgresql", two, {}, {}},
            {"/postgresql/numbackends", "/postgresql/xact_commit"}},
           {"other measurement",
            Loaded("postgresql"),
            {"pg_stat", two, {}, {}},
            {"/postgresql/pg_stat/numbackends", "/postgresql/pg_stat/xact_commit"}},
           {"prefix",
            prefixed,
            {"postgresql", two, {}, {}},
            {"/pg/postgresql/numbackends", "/pg/postgresql/xact_commit"}},
           {"empty prefix",
            empty_prefix,
            {"pg_stat", two, {}, {}},
            {"/pg_stat/numbackends", "/pg_stat/xact_commit"}},
           {"suffix", suffixed, {"cpu", {{"u", FieldValue(1.5)}}, {}, {}}, {"/x/cpu_x/u"}},
           {"single value of any kind",
            Loaded("x"),
            {"up", {{"value", FieldValue(true)}}, {}, {}},
            {"/x/up"}},
           {"value among others, booleans dropped",
            Loaded("x"),
            {"m",
             {{"value", FieldValue(1.0)}, {"b", FieldValue(false)}, {"s", FieldValue("t")}},
             {},
             {}},
            {"/x/m", "/x/m/s"}},
           {"split fields",
            split,
            {"m", {{"a.b.c", FieldValue(1.0)}, {"a.b.d", FieldValue(2.0)}}, {}, {}},
            {"/x/m/a.b/c", "/x/m/a.b/d"}},
           {"sqlserver",
            Loaded("sqlserver"),
            {"a/b", {{"v", FieldValue(1.0)}}, {}, {}},
            {"|sqlserver|a_b|v"}},
       }) {
    RecordingContext ctx;
    addMetric(pkg::log::Entry(), ctx, c.m, c.l);
    EXPECT_EQ(ctx.Namespaces(), c.want) << c.name;
  }
}

TEST(AddMetric, TagsValuesTimeAndJsonFields) {
  RecordingContext ctx;
  LoadedInput l = Loaded("statsd");
  addMetric(pkg::log::Entry(), ctx,
            InputMetric{"req#host=s,env=e",
                        {{"n", FieldValue(int64_t{3})}},
                        {{"host", "input"}, {"collector_plugin", "own"}},
                        At(42)},
            l);
  ASSERT_EQ(ctx.added.size(), 1u);
  EXPECT_EQ(ctx.added[0].ns, "/statsd/req/n");
  // The tags in the name win over the input's own, so host is "s" and not "input". A
  // collector_plugin tag the input already set is kept; without one the plugin name is filled in,
  // as the JSON half shows.
  EXPECT_EQ(ctx.added[0].tags,
            (v2::TagMap{{"host", "s"}, {"env", "e"}, {"collector_plugin", "own"}}));
  EXPECT_EQ(std::get<int64_t>(ctx.added[0].value), 3);
  EXPECT_EQ(ctx.added[0].time, At(42));

  RecordingContext json;
  LoadedInput j = Loaded("x");
  j.useJSONFields = true;
  addMetric(pkg::log::Entry(), json,
            InputMetric{"m",
                        {{"b", FieldValue(true)}, {"a", FieldValue(1.5)}, {"s", FieldValue("q")}},
                        {},
                        At(1)},
            j);
  // A measurement without fields still yields one metric in JSON mode, holding an empty object.
  addMetric(pkg::log::Entry(), json, InputMetric{"e", {}, {}, At(1)}, j);
  ASSERT_EQ(json.added.size(), 2u);
  auto text = [](const v2::MetricValue& v) {
    const auto& b = std::get<v2::Bytes>(v);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(json.added[0].ns, "/x/m");
  // Keys come out sorted whatever order the fields were given in, and booleans are kept here,
  // unlike with one metric per field.
  EXPECT_EQ(text(json.added[0].value), R"({"a":1.5,"b":true,"s":"q"})");
  EXPECT_EQ(json.added[0].tags, (v2::TagMap{{"collector_plugin", "x"}}));
  EXPECT_EQ(text(json.added[1].value), "{}");
}

}  // namespace
}  // namespace zelk::plugins::bridge::common
