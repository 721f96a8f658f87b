/*
 * Checks the parser from the field table to finished values, feeding ToData with streams made from
 * sample layouts or from text built in the test. Many expectations are about log messages, since
 * skipped records and unknown columns show up there and not in the result. CaptureLog swaps the
 * sink of the default logger, which the tests share, so a test that looks at messages calls it
 * first and keeps the sink it returns.
 */
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/parser/parser.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/mock/mock.h"

namespace zelk::plugins::haproxy::parser {
namespace {

// Leaves the new sink and the debug level in place after the test. Debug level also makes ToMetric
// run its debug logging branches.
std::shared_ptr<pkg::log::MemorySink> CaptureLog() {
  auto sink = std::make_shared<pkg::log::MemorySink>();
  pkg::log::Default()->SetSink(sink);
  pkg::log::Default()->SetLevel(pkg::log::Level::kDebug);
  return sink;
}

Result<Data> Read(std::string body) { return ToData(client::StringStream(std::move(body))); }

std::string FieldOf(const pkg::log::Record& r, std::string_view key) {
  const auto it = r.fields.find(key);
  return it == r.fields.end() ? "<none>" : pkg::value::Sprint(it->second);
}

TEST(FieldTableTest, RowsUnitsAndTypes) {
  ASSERT_EQ(FieldTable().size(), 133u);
  EXPECT_EQ(FieldTable()[89].key, "src_ilim");
  EXPECT_EQ(FieldTable()[132].key, "dns_outdated");
  const fieldData& bin = GetFieldData("bin");
  // The two units are separate columns of the table: bin has no catalogue unit and yet has a
  // metric unit modifier.
  EXPECT_EQ(bin.Unit, "");
  ASSERT_NE(bin.MetricUnit, nullptr);
  ASSERT_NE(bin.MetricType, nullptr);
  EXPECT_EQ(GetFieldData("ctime").Unit, "ms");
  EXPECT_EQ(GetFieldData("pxname").MetricType, nullptr);
  EXPECT_EQ(GetFieldData("status").MetricUnit, nullptr);
  const fieldData& unknown = GetFieldData("no_such_column");
  EXPECT_EQ(unknown.Key, "");
  EXPECT_EQ(unknown.MetricType, nullptr);
}

// The sample layouts read into their proxies and servers, every cell under its column's name.
TEST(ToDataTest, SampleLayouts) {
  auto sink = CaptureLog();
  // proxies counts the outer map, rows the servers summed over the proxies.
  struct Case {
    std::string key;
    size_t proxies, rows;
  };
  for (const Case& c :
       {Case{"mock://v1.5.19", 24, 54}, Case{"mock://v1.7", 13, 100}, Case{"mock://v2.3", 7, 19}}) {
    // One sink serves the three layouts, so it is emptied to keep the counts below per layout.
    sink->Clear();
    auto data = Read(client::mock::Sample(c.key));
    ASSERT_TRUE(data) << c.key << ": " << data.error().Text();
    EXPECT_EQ(data->size(), c.proxies) << c.key;
    size_t rows = 0;
    for (const auto& [px, servers] : *data) rows += servers.size();
    EXPECT_EQ(rows, c.rows) << c.key;
    // The trailing empty column is the one unknown name of the older layouts.
    const auto unknown = sink->WithMessage("Unknown field");
    if (c.key == "mock://v2.3") {
      ASSERT_EQ(unknown.size(), 2u);
      EXPECT_EQ(FieldOf(unknown[0], "field"), "-");
      // Under their own names, not the positions of the table.
      const SvData& fe = data->at("fe_0").at("FRONTEND");
      EXPECT_TRUE(fe.contains("ssl_sess"));
      EXPECT_TRUE(fe.contains("h2_backend_total_streams"));
      EXPECT_FALSE(fe.contains("dns_id"));
    } else {
      ASSERT_EQ(unknown.size(), 1u) << c.key;
      EXPECT_EQ(FieldOf(unknown[0], "field"), "");
    }
  }
  auto v15 = Read(client::mock::Sample("mock://v1.5.19"));
  // The sink still holds the messages of the last layout, so back() picks the one just logged.
  // Index 62 counts from zero, which puts 62 names before the empty one.
  EXPECT_EQ(FieldOf(sink->WithMessage("Unknown field").back(), "index"), "62");
}

// A duplicate row, an unreadable row and an unknown column each leave one message, and the read as
// a whole still succeeds.
TEST(ToDataTest, MalformedSample) {
  auto sink = CaptureLog();
  auto data = Read(client::mock::Sample("???"));
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->size(), 1u);
  EXPECT_EQ(sink->WithMessage("Data already filled for px/sv, skipping").size(), 1u);
  EXPECT_EQ(sink->WithMessage("Can't read CSV").size(), 1u);
  const auto unknown = sink->WithMessage("Unknown field");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(FieldOf(unknown[0], "field"), "not_a_column");
}

TEST(ToDataTest, HeadersAndLines) {
  auto sink = CaptureLog();
  // A header of 140 names: the last 7 beyond the table are announced, and dropped.
  std::string header = "# ";
  for (size_t i = 0; i < 133; ++i) header += std::string(FieldTable()[i].key) + ",";
  for (int i = 0; i < 6; ++i) header += "future_" + std::to_string(i) + ",";
  // The last name ends without a comma, because a trailing one would add an empty column and make
  // 141.
  header += "future_6\n";
  std::string row = "p,s";
  // From the third on, a cell holds its own index as text, so dns_outdated at position 132 must
  // read "132".
  for (int i = 2; i < 140; ++i) row += "," + std::to_string(i);
  auto wide = Read(header + row + "\n");
  ASSERT_TRUE(wide) << wide.error().Text();
  const auto too_many = sink->WithMessage("Too many CSV fields (newer HAProxy version?)");
  ASSERT_EQ(too_many.size(), 1u);
  EXPECT_EQ(FieldOf(too_many[0], "line_length"), "140");
  // 133 known columns less pxname and svname, which become map keys, leave 131. The seven future_
  // columns add nothing.
  EXPECT_EQ(wide->at("p").at("s").size(), 131u);
  EXPECT_EQ(wide->at("p").at("s").at("dns_outdated"), "132");

  // Without a header, by position.
  auto bare = Read("px,sv,1,2\n");
  ASSERT_TRUE(bare);
  // qcur and qmax are the third and fourth rows of the table, so cells 2 and 3 land there.
  EXPECT_EQ(bare->at("px").at("sv").at("qcur"), "1");
  EXPECT_EQ(bare->at("px").at("sv").at("qmax"), "2");

  auto header_only = Read("# pxname,svname,qcur,\n");
  ASSERT_TRUE(header_only);
  // A header without records is a successful read of an empty table. The failure comes a step
  // later, from AsMetrics.
  EXPECT_TRUE(header_only->empty());
  auto none = AsMetrics(*header_only, "e");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no data");

  auto one_cell = Read("lonely\n");
  ASSERT_FALSE(one_cell);
  EXPECT_EQ(one_cell.error().Text(), "invalid line");
}

TEST(ToMetricTest, Conversions) {
  CaptureLog();
  struct Case {
    std::string field, value;
    std::optional<Value> want;  // nothing: no value
    std::string error;          // non-empty: the failure
  };
  // Covers the word search inside longer text, L7OKC against L7OK, a number in a mapped field, and
  // textual fields whose value would parse as a number.
  const std::vector<Case> cases = {
      {"status", "UP 1/3", int64_t{5}, ""},
      {"status", "DOWN 1/2", int64_t{1}, ""},
      {"status", "MAINT (via b/s)", int64_t{3}, ""},
      {"status", "OPEN", int64_t{4}, ""},
      {"status", "no check", std::nullopt, "unknown value no check"},
      {"status", "DRAIN", std::nullopt, "unknown value DRAIN"},
      {"status", "1", std::nullopt, "unknown value 1"},
      {"check_status", "* L4OK", int64_t{3}, ""},
      {"check_status", "L7OKC", int64_t{10}, ""},
      {"check_status", "L7OK", int64_t{9}, ""},
      {"check_status", "L4CON", int64_t{5}, ""},
      {"agent_status", "L7STS", int64_t{7}, ""},
      {"mode", "tcp", int64_t{3}, ""},
      {"mode", "cli", std::nullopt, "unknown value cli"},
      {"tracked", "b/s", std::nullopt, "unhandled non-numeric field"},
      {"tracked", "", std::nullopt, ""},
      {"hanafail", "3", std::nullopt, ""},
      {"addr", "10.0.0.1:80", std::nullopt, ""},
      {"bin", "1024", 1024.0, ""},
      {"qtime", "0.5", 0.5, ""},
  };
  for (const Case& c : cases) {
    auto v = ToMetric(c.value, "px", "sv", c.field);
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.field << "=" << c.value;
      EXPECT_EQ(v.error().Text(), c.error);
      // A failed result holds no value, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(v) << c.field << "=" << c.value << ": " << v.error().Text();
    // The variant's alternative counts too: int64_t 5 and double 5.0 are not equal, so this also
    // pins the type of the value.
    EXPECT_EQ(*v, c.want) << c.field << "=" << c.value;
  }
}

TEST(AsMetricsTest, NamespacesAndSkippedValues) {
  auto sink = CaptureLog();
  Data data;
  // Four fields for four outcomes: status becomes a mapped integer, bin a number, tracked fails to
  // convert, and addr is textual and skipped.
  data["web"]["s1"] = {{"status", "UP"}, {"bin", "10"}, {"tracked", "b/s"}, {"addr", "x"}};
  auto values = AsMetrics(data, "http_127.0.0.1_8404_stats_csv");
  ASSERT_TRUE(values) << values.error().Text();
  // Looked up through a map because the order of the values is not promised.
  const std::map<std::string, Value> by_ns(values->begin(), values->end());
  EXPECT_EQ(values->size(), 2u);
  EXPECT_EQ(by_ns.at("|haproxy|http_127.0.0.1_8404_stats_csv|web|s1|status"), Value(int64_t{5}));
  EXPECT_EQ(by_ns.at("|haproxy|http_127.0.0.1_8404_stats_csv|web|s1|bin"), Value(10.0));
  // Just tracked counts as a failure, as addr is left out without this message.
  EXPECT_EQ(sink->WithMessage("Failed to convert HAProxy data into metric").size(), 1u);
}

}  // namespace
}  // namespace zelk::plugins::haproxy::parser
