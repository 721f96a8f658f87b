/*
 * Pins the exact JSON text of log entries by formatting hand-built records with a fixed time and
 * caller, in UTC, so whole strings can be compared. The cases cover key order, indentation,
 * clashing keys, the mapping of value kinds and the secret filter. The last one goes through a
 * real logger and an in-memory sink, where the time varies and just the start and end of the line
 * are checked.
 */
#include "pkg/log/json_layout.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zelk::pkg::log {
namespace {

using namespace std::chrono_literals;
namespace v = value;

// The caller data is filled in at every level, so a test that sees no "func" or "file" shows that
// the layout left them out.
Record MakeRecord(Level level, std::string message, Fields fields = {}) {
  Record r;
  // 2021-03-04T05:06:07.123456789Z
  r.time = TimePoint(std::chrono::sys_days(std::chrono::year(2021) / 3 / 4).time_since_epoch() +
                     5h + 6min + 7s + 123456789ns);
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.function = "void zelk::Run()";
  r.file = "src/run.cc";
  r.line = 42;
  return r;
}

const JSONLayout kLine(JSONLayout::Options{.indent = false, .zone = timefmt::Zone::kUTC});
const JSONLayout kIndented(JSONLayout::Options{.indent = true, .zone = timefmt::Zone::kUTC});

// "_module" comes first because the underscore sorts before lowercase letters; the entry's own
// "level", "msg" and "time" are merged among the fields.
TEST(JSONLayout, OneLineSortedKeys) {
  Record r = MakeRecord(Level::kInfo, "module started",
                        {{"_module", "tolzelkd"}, {"block", "main"}, {"count", 3}});
  EXPECT_EQ(kLine.Format(r), R"({"_module":"tolzelkd","block":"main","count":3,"level":"info",)"
                             R"("msg":"module started","time":"2021-03-04T05:06:07.123456789Z"})"
                             "\n");
}

// Nested lists take the indentation too, one element per line.
TEST(JSONLayout, Indented) {
  Record r = MakeRecord(Level::kWarning, "slow", {{"tags", v::List{"a", "b"}}});
  EXPECT_EQ(kIndented.Format(r), R"({
  "level": "warning",
  "msg": "slow",
  "tags": [
    "a",
    "b"
  ],
  "time": "2021-03-04T05:06:07.123456789Z"
}
)");
}

TEST(JSONLayout, CallerAtDebugAndTraceAndClashingKeys) {
  // At info level the entry has no "func" of its own, so that field keeps its name while "time",
  // "msg" and "level" are moved.
  Record info =
      MakeRecord(Level::kInfo, "m", {{"time", "t"}, {"msg", "x"}, {"level", 1}, {"func", "f"}});
  EXPECT_EQ(kLine.Format(info),
            R"({"fields.level":1,"fields.msg":"x","fields.time":"t","func":"f","level":"info",)"
            R"("msg":"m","time":"2021-03-04T05:06:07.123456789Z"})"
            "\n");
  Record debug = MakeRecord(Level::kDebug, "m", {{"func", "f"}, {"file", "g"}});
  // The second piece uses the delimiter j because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(kLine.Format(debug), R"({"fields.file":"g","fields.func":"f","file":"src/run.cc:42",)"
                                 R"j("func":"void zelk::Run()","level":"debug","msg":"m",)j"
                                 R"("time":"2021-03-04T05:06:07.123456789Z"})"
                                 "\n");
  Record trace = MakeRecord(Level::kTrace, "m");
  EXPECT_NE(kLine.Format(trace).find(R"("file":"src/run.cc:42")"), std::string::npos);
}

// Covers the conversions that are easy to break: the largest uint64 keeps all its digits, 2.0 is
// written as 2, NaN becomes a string, map keys 10 and 2 sort as texts, and the characters <, > and
// & are escaped.
TEST(JSONLayout, ValueKinds) {
  v::Record rec{"plugin.Key", {{"Name", "cpu"}, {"Version", 2}}};
  Fields f = {
      {"err", Error("boom <x>")},
      {"dur", std::chrono::nanoseconds(90'000'000'000)},
      {"str", v::Value::Stringer("/a/b")},
      {"rec", rec},
      {"map", v::Map{{10, "x"}, {2, "y"}}},
      {"float", 2.0},
      {"f32", 0.1f},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"nil", nullptr},
      {"u", uint64_t{18446744073709551615ULL}},
      {"ok", true},
  };
  EXPECT_EQ(kLine.Format(MakeRecord(Level::kError, "a & b", f)),
            R"({"dur":90000000000,"err":"boom \u003cx\u003e","f32":0.1,"float":2,)"
            R"("level":"error","map":{"10":"x","2":"y"},"msg":"a \u0026 b","nan":"NaN",)"
            R"("nil":null,"ok":true,"rec":{"Name":"cpu","Version":2},"str":"/a/b",)"
            R"("time":"2021-03-04T05:06:07.123456789Z","u":18446744073709551615})"
            "\n");
}

TEST(JSONLayout, SecretsAreFiltered) {
  Record r = MakeRecord(Level::kInfo, "dial http://admin:hunter2@db:5432 with token=abc",
                        {{"password", "short"}, {"id", "0123456789abcdef0123456789abcdef0123"}});
  std::string out = kLine.Format(r);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  // The user and password are masked together, while the host and port stay readable.
  EXPECT_NE(out.find("http://<redacted>@db:5432"), std::string::npos) << out;
  EXPECT_NE(out.find("token=<redacted>"), std::string::npos) << out;
  // A JSON member named by a key word is masked by the filter too, and so is the long hex run.
  EXPECT_NE(out.find(R"("password":"<redacted>")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":"<redacted>")"), std::string::npos) << out;
}

TEST(JSONLayout, WorksAsTheLoggersLayout) {
  auto logger = std::make_shared<Logger>();
  auto sink = CaptureForTest(logger);
  // Capturing replaces the sink and the level but not the layout, so the layout is set separately.
  logger->SetLayout(std::make_shared<JSONLayout>());
  Entry(logger).With("k", "v").Info("hello");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a prefix test. The prefix stops at the opening quote of the time,
  // which comes from the clock. No "func" appears although the logger is at trace level, since the
  // layout looks at the record's level.
  EXPECT_EQ(lines[0].rfind(R"({"k":"v","level":"info","msg":"hello","time":")", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
}

}  // namespace
}  // namespace zelk::pkg::log
