/*
 * Checks the line parser through its public calls: value kinds, escapes, times, malformed input,
 * default tags and the choice of parser by format name.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/influx.h"

#include <gtest/gtest.h>

namespace zelk::plugins::bridge::inputs {
namespace {

// The blank line and the comment yield nothing, hence two measurements. "mem" has no time and gets
// the current one, which must lie after the fixed time of "cpu".
TEST(InfluxParser, ReadsEveryValueKindTagsAndTime) {
  InfluxParser p;
  auto ms = p.Parse(
      "cpu,host=a,dc=x\\ y usage=1.5,n=2i,u=3u,up=true,s=\"a \\\"q\\\" b\" 1700000000000000000\n"
      "\n# comment\nmem free=4i\n");
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 2u);
  const Metric& m = (*ms)[0];
  EXPECT_EQ(m.name, "cpu");
  EXPECT_EQ(m.tags, (Tags{{"host", "a"}, {"dc", "x y"}}));
  EXPECT_DOUBLE_EQ(m.fields.at("usage").AsFloat(), 1.5);
  EXPECT_EQ(m.fields.at("n").kind(), FieldValue::Kind::kInt);
  EXPECT_EQ(m.fields.at("n").AsInt(), 2);
  EXPECT_EQ(m.fields.at("u").kind(), FieldValue::Kind::kUint);
  EXPECT_EQ(m.fields.at("u").AsUint(), 3u);
  EXPECT_TRUE(m.fields.at("up").AsBool());
  EXPECT_EQ(m.fields.at("s").AsString(), "a \"q\" b");
  EXPECT_EQ(m.time.time_since_epoch().count(), 1700000000000000000);
  EXPECT_EQ((*ms)[1].name, "mem");
  EXPECT_GT((*ms)[1].time.time_since_epoch().count(), 1700000000000000000);
}

// The lines fail at different checks: in order, no fields, no equal sign, an empty value, trailing
// characters in a number, a tag without a value, a bad time, an open quote and an empty
// measurement name.
TEST(InfluxParser, RefusesMalformedLines) {
  InfluxParser p;
  for (std::string_view line : {"cpu", "cpu usage", "cpu usage=", "cpu usage=1x",
                                "cpu,host usage=1", "cpu n=1i 12ab", "cpu s=\"open", ",a=b x=1"}) {
    EXPECT_FALSE(p.ParseLine(line)) << line;
  }
  // The good first line does not rescue the buffer: one bad line turns the whole result into an
  // error.
  auto all = p.Parse("ok x=1\nbad\n");
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().Text().find("metric parse error"), std::string::npos);
}

// "host" is in both sets and keeps the line's "a"; "env" is only a default and is added.
TEST(InfluxParser, DefaultTagsYieldToTheLinesOwn) {
  InfluxParser p;
  p.SetDefaultTags({{"host", "d"}, {"env", "e"}});
  auto m = p.ParseLine("cpu,host=a x=1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tags, (Tags{{"host", "a"}, {"env", "e"}}));
}

TEST(NewParser, KnowsTheInfluxFormatOnly) {
  EXPECT_TRUE(NewParser({.data_format = "influx"}));
  auto bad = NewParser({.data_format = "graphite"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Invalid data format: graphite");
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs
