/*
 * Turns scanned database rows into named metric values and holds the fixed tables that say which
 * query feeds which metrics. The small factories at the top return closures that read columns by
 * index; `M` and `Q` pack them into records, and the Build functions list those records. A caller
 * takes a list, gets a fresh row from `Args`, fills it and hands it to `Calculate`, which collects
 * the modifiers and then either runs the closure or reads one column. Column numbers in the tables
 * must therefore agree with the column order of the SQL text and with the row shape given beside
 * them.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/queries.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "zelk-nvutils/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::oracledb::v5::queries {

namespace {

using version::NewOracleDbMust;

// Reads a column as a number without ever throwing: an index past the end of the row, or a slot
// holding something other than a double, counts as 0. The calculators below rely on this and do no
// checks of their own, so a wrong column index shows up as a zero value and not as an error.
double F(const Row& row, size_t i) {
  if (i >= row.size()) return 0;
  const auto* d = std::get_if<double>(&row[i]);
  return d == nullptr ? 0 : *d;
}

// Cuts at each separator and keeps empty pieces: "net|sql|sent" gives three elements, "a||b" gives
// "a", "" and "b", and an empty path gives one empty element, so the result is never empty.
std::vector<std::string> Split(std::string_view path, char sep) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    const size_t at = path.find(sep, from);
    // Without a further separator the length passed is npos, which makes substr take the rest of
    // the path.
    out.emplace_back(path.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// The value computed from the row; the name and modifiers stay.
CalcFn Value(std::function<double(const Row&)> fn) {
  // The closure owns `fn`, so one calculator can be called for any number of rows. The name is
  // copied into the result, which leaves the shared metric record untouched.
  return [fn = std::move(fn)](const std::vector<std::string>& name, const Row& row,
                              plugin::Modifiers mods) {
    return Calculated{name, std::move(mods), fn(row)};
  };
}

CalcFn Sum(size_t a, size_t b) {
  return Value([a, b](const Row& r) { return F(r, a) + F(r, b); });
}

// Time columns (hundredths of a second) over a count of waits, in milliseconds; 0 without waits.
CalcFn PerWait(std::initializer_list<size_t> times, size_t waits) {
  // The indices are copied into a vector because the array behind an initializer_list dies with
  // the calling expression, while the closure lives as long as the metric.
  std::vector<size_t> t(times);
  return Value([t, waits](const Row& r) {
    const double w = F(r, waits);
    // Guards the division. It has to be 0.0 and not 0, since a lambda with several return
    // statements needs the same type in all of them.
    if (w == 0) return 0.0;
    double sum = 0;
    for (size_t i : t) sum += F(r, i);
    // One hundredth of a second is 10 ms, hence the factor: 50 hundredths over 20 waits give 50 *
    // 10 / 20 = 25 ms.
    return sum * 10 / w;
  });
}

// As PerWait, but the time itself when there were no waits.
CalcFn PerWaitOrTime(size_t time, size_t waits) {
  // With no waits the time column is returned as it stands, without the factor 10, so that branch
  // yields hundredths of a second: 7 stays 7, whereas 7 over 2 waits gives 35 ms.
  return Value([time, waits](const Row& r) {
    const double w = F(r, waits);
    return w == 0 ? F(r, time) : F(r, time) * 10 / w;
  });
}

// a × 100 / b, 0 when b is 0.
CalcFn Percent(size_t a, size_t b) {
  // The test and the division read the same column through `F`, so a missing or non-numeric `b`
  // also ends in 0 and not in a division by zero.
  return Value([a, b](const Row& r) { return F(r, b) == 0 ? 0 : F(r, a) * 100 / F(r, b); });
}

// a / b × 100, 0 when b is 0.
CalcFn PercentAfter(size_t a, size_t b) {
  // Differs from `Percent` only in dividing before multiplying, which can change the last digits
  // of the floating-point result.
  return Value([a, b](const Row& r) { return F(r, b) == 0 ? 0 : F(r, a) / F(r, b) * 100; });
}

// a / b, 0 when b is 0.
CalcFn Ratio(size_t a, size_t b) {
  return Value([a, b](const Row& r) { return F(r, b) == 0 ? 0 : F(r, a) / F(r, b); });
}

// 100 − numerator × 100 / denominator, 0 when the denominator is 0. The numerator is the first
// column less the others of `minus`.
CalcFn HitRatio(size_t first, std::initializer_list<size_t> minus,
                std::initializer_list<size_t> denominator) {
  // As in `PerWait`, both lists are copied so that the closure doesn't refer to arrays that are
  // gone by the time it runs.
  std::vector<size_t> m(minus);
  std::vector<size_t> d(denominator);
  return Value([first, m, d](const Row& r) {
    double num = F(r, first);
    // With 30 in `first`, 5 and 5 in `minus`, and 100 and 100 in `denominator`, the numerator is
    // 20 and the result is 100 - 20 * 100 / 200 = 90. An empty `minus` leaves the first column
    // unchanged.
    for (size_t i : m) num -= F(r, i);
    double den = 0;
    for (size_t i : d) den += F(r, i);
    return den == 0 ? 0 : 100 - num * 100 / den;
  });
}

// The instance's share of the CPU time: the session CPU column against hundredths of a second
// times CPUs.
CalcFn CpuShare() {
  return Value([](const Row& r) {
    const double s = F(r, 0);
    const double t = F(r, 1);
    if (t == 0) return 0.0;
    if (s < 10 * t) return 100 * s / t;
    return s / 100 / t;
  });
}

// The bracketed element of the name becomes the sanitised text of column 0; the value is the
// float at `column`.
CalcFn Dynamic(size_t column) {
  // Doesn't go through `Value` because it has to change the name as well as compute the number.
  // Column 0 is indexed directly, so the row must have at least one column; the rows made by
  // `TextThenFloats` do.
  return [column](const std::vector<std::string>& name, const Row& row, plugin::Modifiers mods) {
    std::vector<std::string> out = name;
    const auto* text = std::get_if<std::string>(&row[0]);
    // The metrics of one row share its name: it is sanitised once for all of them.
    thread_local std::string last_text;
    // Starts as the sanitised form of the empty text, matching the initial `last_text`, so a first
    // row with an empty name finds a correct pair without a refresh. The pair is shared by all
    // `Dynamic` calculators on a thread, which works because the element depends on the text alone
    // and not on the column.
    thread_local std::string last_element = nvutils::metrics::Sanitize("", "_");
    const std::string_view t = text == nullptr ? std::string_view() : std::string_view(*text);
    // Text and element must change together, or a later row with the same text would get another
    // row's name.
    if (t != last_text) {
      last_text = std::string(t);
      last_element = nvutils::metrics::Sanitize(t, "_");
    }
    for (auto& e : out) {
      // The size test leaves a bare "[]" alone. Whatever stands between the brackets is ignored:
      // "[tablespace]" and "[user]" are replaced in the same way.
      if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = last_element;
    }
    return Calculated{std::move(out), std::move(mods), F(row, column)};
  };
}

// Busy time × 100 / (busy + idle time), 0 without either.
CalcFn BusyShare() {
  // Column 0 is the busy time and column 1 the idle time: 30 busy and 90 idle give 30 * 100 / 120
  // = 25.
  return Value([](const Row& r) {
    const double total = F(r, 0) + F(r, 1);
    return total == 0 ? 0 : F(r, 0) * 100 / total;
  });
}

// Ignores the row, so the mere fact that a row was read decides the outcome.
CalcFn Always(double v) {
  return Value([v](const Row&) { return v; });
}

std::function<Row()> Floats(size_t n) {
  // Returns a maker and not a row, so that values of one row can't linger in the next. The slots
  // start as doubles, the type `F` looks for, and an unfilled one reads as 0.
  return [n] { return Row(n, dbaccess::Dest{0.0}); };
}

// A text column first (a name), then `n` floats.
std::function<Row()> TextThenFloats(size_t n) {
  // The text takes index 0, so the floats run from 1 to `n` and the row has n + 1 slots. Metrics
  // on such rows therefore count their columns from 1.
  return [n] {
    Row r(n + 1, dbaccess::Dest{0.0});
    r[0] = std::string();
    return r;
  };
}

enum Kind { kGauge, kSum };

// One metric of a query: the name elements joined by "|", how it is valued (a column or a
// calculation), its type, unit, default flag and description.
Metric M(std::string_view name, std::variant<int, CalcFn> value, Kind kind, std::string unit,
         bool is_default, std::string description) {
  Metric m;
  m.Name = Split(name, '|');
  // An int selects a plain column and leaves `calcFn` empty, which is how `Calculate` later tells
  // the two cases apart.
  if (auto* col = std::get_if<int>(&value)) {
    m.argNum = *col;
  } else {
    m.calcFn = std::get<CalcFn>(std::move(value));
  }
  m.MetricType = kind == kGauge ? plugin::MetricTypeGauge() : plugin::MetricTypeSum();
  // Must come before the next line, which moves `unit` away. An empty unit leaves the modifier
  // unset, and `Calculate` then adds none.
  if (!unit.empty()) m.UnitModifier = plugin::MetricUnit(unit);
  m.Unit = std::move(unit);
  m.IsDefault = is_default;
  m.Description = std::move(description);
  return m;
}

// Limits on where a query applies, filled by position at the call sites: {"9.0.0"} sets only the
// minimum, and {"11.1", nullptr, "IS_EXADATA_SQL"} a minimum and a required property. A null field
// means no such limit.
struct Bounds {
  const char* min = nullptr;
  const char* max = nullptr;
  const char* property = nullptr;
};

// Only records the limits; comparing them with the server's version and properties is left to
// whoever runs the query.
MetricQuery Q(int number, std::function<Row()> args, Bounds bounds, std::vector<Metric> mcs) {
  MetricQuery q;
  // Query numbers start at 1 while the catalogue is indexed from 0, so query 1 takes element 0.
  // The number must belong to an existing entry; the index isn't checked here.
  q.Query = sql::Catalogue()[number - 1];
  q.Args = std::move(args);
  q.Mcs = std::move(mcs);
  if (bounds.min != nullptr) q.VersionMin = NewOracleDbMust(bounds.min);
  if (bounds.max != nullptr) q.VersionMax = NewOracleDbMust(bounds.max);
  // The text has to equal the name given to `Property` for the same flag, because the two are tied
  // together by nothing but this string.
  if (bounds.property != nullptr) q.RequiredProperties.push_back({bounds.property, true});
  return q;
}

// Without `fn`, `calcFn` stays empty and the value is column 0. No type or unit is set, so
// `Calculate` returns an empty modifier list for these records.
Metric Property(std::string key, CalcFn fn = nullptr) {
  Metric m;
  m.Name = {std::move(key)};
  m.calcFn = std::move(fn);
  return m;
}

std::vector<MetricQuery> BuildProperties() {
  std::vector<MetricQuery> out(3);
  out[0].Query = sql::IsRac();
  out[0].Args = Floats(1);
  out[0].Mcs = {Property("IS_RAC_SQL")};
  out[1].Query = sql::IsExadata();
  out[1].Args = Floats(1);
  out[1].Mcs = {Property("IS_EXADATA_SQL")};
  out[1].VersionMin = NewOracleDbMust("11.1");
  // The first disk's row: the database sits on ASM disks when there is one that reads.
  out[2].Query = sql::OnAsm();
  out[2].Args = TextThenFloats(6);
  // The row's first column is a text, which `F` would read as 0; the constant 1 makes the property
  // hold as soon as a row scans.
  out[2].Mcs = {Property("ON_ASM_SQL", Always(1))};
  out[2].VersionMin = NewOracleDbMust("10.0");
  return out;
}

// Appends the queries in the order of their numbers. A later `q.back()` refers to the query pushed
// just before it, so an entry must not be inserted between the two.
std::vector<MetricQuery> BuildQueries() {
  const auto g = kGauge;
  const auto s = kSum;
  std::vector<MetricQuery> q;
  q.push_back(
      Q(1, Floats(2), {"9.0.0"},
        {M("net|sql|sent", 0, s, "B", true, "Bytes sent to clients over SQL*Net"),
         M("net|sql|received", 1, s, "B", true, "Bytes received from clients over SQL*Net")}));
  // One row can feed several metrics: 120 commits and 30 rollbacks also give 150 transactions,
  // with no second query.
  q.push_back(Q(2, Floats(2), {},
                {M("user|commits", 0, s, "", true, "User commits"),
                 M("user|rollbacks", 1, s, "", true, "User rollbacks"),
                 M("user|transactions", Sum(0, 1), s, "", false,
                   "User transactions: commits and rollbacks")}));
  // Queries 3 and 4 report the same metric name, and so do 13 and 14, and 17 and 18. Their version
  // limits split servers before 10 from those at 10.0.0 and later; if the ranges overlapped, one
  // server would report the metric twice.
  q.push_back(Q(3, Floats(1), {"8.1.0", "9.9.9999.9999"},
                {M("sessions|active", 0, g, "", true,
                   "Sessions of users that are active and not waiting on an idle event")}));
  q.push_back(Q(4, Floats(1), {"10.0.0"},
                {M("sessions|active", 0, g, "", true,
                   "Sessions of users that are active and not in an idle wait")}));
  q.push_back(
      Q(5, Floats(1), {"8.1.0"}, {M("sessions|total", 0, g, "", true, "Sessions of users")}));
  q.push_back(Q(6, Floats(1), {"10.0.0"},
                {M("sessions|blocked", 0, g, "", true,
                   "Sessions of this instance waiting on a lock another session holds")}));
  q.push_back(
      Q(7, Floats(3), {},
        {M("disk|read|total", 0, s, "B", true, "Bytes read from disk"),
         M("disk|write|total", 1, s, "B", true, "Bytes written to disk"),
         M("disk|io|total", Sum(0, 1), s, "B", false, "Bytes read from and written to disk"),
         M("logical|io|total", 2, s, "", true, "Logical reads of sessions")}));
  q.push_back(Q(8, Floats(2), {"8.1.0"},
                {M("cpu|utilization_by_oracle", CpuShare(), g, "%", true,
                   "Share of the host's CPU time used by the instance")}));
  q.push_back(Q(9, Floats(2), {"10.2.0"},
                {M("cpu|utilization", BusyShare(), g, "%", true,
                   "Share of the host's CPU time that was busy")}));
  // Queries 10 to 12 return the number of waits in column 0 and the time in column 1, so the time
  // index comes first in the call and the count second.
  q.push_back(Q(10, Floats(2), {"8.1.0"},
                {M("disk|read|time|single_block", PerWait({1}, 0), g, "ms", true,
                   "Average time of a single block read")}));
  q.push_back(Q(11, Floats(2), {"8.1.0"},
                {M("disk|read|time|multi_block", PerWait({1}, 0), g, "ms", true,
                   "Average time of a multi block read")}));
  q.push_back(Q(12, Floats(2), {"8.1.0"},
                {M("disk|read|time|commits", PerWait({1}, 0), g, "", true,
                   "Average time a commit waits for the redo log to be written")}));
  // The reads that missed the cache are column 0 less columns 1 and 2, set against the sum of
  // columns 3 and 4. Query 14 has its miss count ready in column 0 and subtracts nothing.
  q.push_back(Q(13, Floats(5), {"8.1.0", "9.9.9999.9999"},
                {M("buffer|cache|hit_ratio", HitRatio(0, {1, 2}, {3, 4}), g, "", true,
                   "Share of block reads the buffer cache served")}));
  q.push_back(Q(14, Floats(3), {"10.0.0"},
                {M("buffer|cache|hit_ratio", HitRatio(0, {}, {1, 2}), g, "", true,
                   "Share of block reads the buffer cache served")}));
  q.push_back(Q(15, Floats(1), {"8.1.0"},
                {M("distinct|machines", 0, g, "", true, "Machines users are connected from")}));
  q.push_back(
      Q(16, Floats(1), {"8.1.0"}, {M("distinct|users", 0, g, "", true, "Users with a session")}));
  // The null minimum is needed because the fields of `Bounds` are positional; without it the
  // version would become the lower limit.
  q.push_back(Q(17, Floats(1), {nullptr, "9.9999.9999"},
                {M("cpu|count", 0, g, "", false, "CPUs the instance may use")}));
  q.push_back(
      Q(18, Floats(1), {"10.0.0"}, {M("cpu|count", 0, g, "", false, "CPUs the instance may use")}));
  q.push_back(Q(19, Floats(1), {"9.2.0"},
                {M("shared_pool|used", 0, g, "B", false, "Size of the shared pool")}));
  q.push_back(Q(20, Floats(1), {"9.2.0"},
                {M("buffer|cache|used", 0, g, "B", true, "Size of the buffer caches")}));
  q.push_back(Q(21, Floats(1), {"9.0.0"},
                {M("pga|cache|used", 0, g, "B", true, "Program global area memory in use")}));
  q.push_back(Q(22, Floats(1), {"8.0.0"},
                {M("library|cache|hit_ratio", 0, g, "", true,
                   "Share of library cache pins that needed no reload")}));
  // One row per disk, compound_index first: the summary is the sum over the disks.
  q.push_back(
      Q(23, TextThenFloats(6), {"10.0.0", nullptr, "ON_ASM_SQL"},
        {M("asm|summary|reads", 1, s, "", false, "Reads of the ASM disks"),
         M("asm|summary|writes", 2, s, "", false, "Writes of the ASM disks"),
         M("asm|summary|read|time", Ratio(3, 1), s, "ms", false,
           "Average time of a read of the ASM disks"),
         M("asm|summary|write|time", Ratio(4, 2), s, "ms", false,
           "Average time of a write of the ASM disks"),
         M("asm|summary|read|bytes", 5, s, "B", false, "Kilobytes read from the ASM disks"),
         M("asm|summary|write|bytes", 6, s, "B", false, "Kilobytes written to the ASM disks")}));
  // Makes the two time metrics averages weighted by disk. With 100 reads taking 200 on one disk
  // and 300 reads taking 1000 on another, `Ratio` sees 1200 / 400 = 3, not the mean of the two
  // disks' own averages. The text in column 0 takes no part in the sums.
  q.back().SumRows = true;
  q.push_back(Q(24, Floats(2), {"11.1", nullptr, "IS_EXADATA_SQL"},
                {M("io_saved_by_cell_offload", Percent(0, 1), g, "B", false,
                   "Share of the bytes eligible for offload that the storage cells kept from the "
                   "interconnect")}));
  q.push_back(Q(25, Floats(2), {"11.1", nullptr, "IS_EXADATA_SQL"},
                {M("flash_cache|hit_ratio", Percent(0, 1), g, "", false,
                   "Share of read requests the storage cells' flash cache served")}));
  q.push_back(Q(26, Floats(2), {"11.1", nullptr, "IS_EXADATA_SQL"},
                {M("smart_scan_efficiency", Percent(0, 1), g, "%", false,
                   "Bytes processed by smart scans against the bytes they returned")}));
  // The columns come in pairs of count and time: 0 and 1, 2 and 3, 4 and 5.
  q.push_back(Q(27, Floats(6), {"11.1", nullptr, "IS_EXADATA_SQL"},
                {M("cell|single_block_physical_read_latency", PerWait({1}, 0), g, "ms", false,
                   "Average time of a single block read from a storage cell"),
                 M("cell|multiblock_physical_read_latency", PerWait({3}, 2), g, "ms", false,
                   "Average time of a multi block read from a storage cell"),
                 M("cell|smart_table_scan_latency", PerWait({5}, 4), g, "ms", false,
                   "Average time of a smart table scan wait")}));
  // Columns 0 to 2 are times that share the count in 3, and 6 to 8 are times that share the count
  // in 9; 4 and 10 are counts for the times in 5 and 11. A service time is thus the sum of its
  // three parts: times of 2, 1 and 3 over 12 blocks give 60 / 12 = 5 ms, while build, flush and
  // send alone give about 1.67, 0.83 and 2.5.
  q.push_back(Q(28, Floats(12), {"10.0.0.0", nullptr, "IS_RAC_SQL"},
                {M("gc|cr|avg_block_receive_time", PerWaitOrTime(5, 4), g, "ms", false,
                   "Average time to receive a consistent read block from another instance"),
                 M("gc|current|avg_block_receive_time", PerWait({11}, 10), g, "ms", false,
                   "Average time to receive a current block from another instance"),
                 M("lms|service_time", PerWait({0, 1, 2}, 3), g, "ms", false,
                   "Average time to serve a consistent read block to another instance"),
                 M("gc|cr|avg_block_build_time", PerWait({0}, 3), g, "ms", false,
                   "Average time to build a consistent read block for another instance"),
                 M("gc|cr|avg_block_send_time", PerWait({2}, 3), g, "ms", false,
                   "Average time to send a consistent read block to another instance"),
                 M("gc|cr|avg_block_flush_time", PerWait({1}, 3), g, "ms", false,
                   "Average time to flush the redo of a consistent read block served"),
                 M("gc|current|block_service_time", PerWait({6, 7, 8}, 9), g, "ms", false,
                   "Average time to serve a current block to another instance"),
                 M("gc|current|avg_block_pin_time", PerWait({6}, 9), g, "ms", false,
                   "Average time to pin a current block served"),
                 M("gc|current|avg_block_send_time", PerWait({8}, 9), g, "ms", false,
                   "Average time to send a current block to another instance"),
                 M("gc|current|avg_block_flush_time", PerWait({7}, 9), g, "ms", false,
                   "Average time to flush the redo of a current block served")}));
  q.push_back(Q(29, Floats(2), {},
                {M("shared_pool|free", 0, g, "B", true, "Free memory of the shared pool"),
                 M("shared_pool|total", 1, g, "B", true, "Memory of the shared pool"),
                 M("shared_pool|free_percent", PercentAfter(0, 1), g, "%", false,
                   "Share of the shared pool that is free")}));
  q.push_back(Q(30, Floats(1), {},
                {M("enqueue|timeouts_per_sec", 0, g, "", false, "Enqueue time-outs per second")}));
  q.push_back(
      Q(31, Floats(3), {},
        {M("gc|cr|block_received", 0, s, "", false,
           "Consistent read blocks received from other instances"),
         M("gc|blocks_corrupted", 1, s, "", false,
           "Blocks found corrupt when received from other instances"),
         M("gc|blocks_lost", 2, s, "", false, "Blocks lost on their way between instances")}));
  // The type is set per metric, not per query: the running total is a sum, the current number a
  // gauge.
  q.push_back(Q(32, Floats(2), {},
                {M("logons|total", 0, s, "", false, "Logons since the instance started"),
                 M("logons|current", 1, g, "", false, "Current logons")}));
  q.push_back(
      Q(33, Floats(6), {},
        {M("sorts|per_user_call", 0, g, "", false, "Sorts per user call"),
         M("sorts|rows_per_sort", 1, g, "", false, "Rows per sort"),
         M("sorts|memory_ratio", 2, g, "", false, "Share of sorts done in memory"),
         M("wait_time_ratio", 3, g, "", false, "Share of database time spent waiting"),
         M("sessions|limit_percent", 4, g, "%", false, "Sessions in use against the session limit"),
         M("cursor|cache|hit_ratio", 5, g, "", false,
           "Share of cursor requests the session cursor cache served")}));
  q.push_back(Q(34, Floats(1), {}, {M("sorts|disk", 0, s, "", false, "Sorts that used the disk")}));
  // Each row yields its own set of metrics, named after its text column. The bracketed element
  // needs `Dynamic`; with a plain column index the placeholder would stay in the name.
  q.push_back(Q(35, TextThenFloats(3), {},
                {M("pga|process|[process]|memory_allocated", Dynamic(1), g, "B", false,
                   "Program global area memory allocated to the category"),
                 M("pga|process|[process]|memory_used", Dynamic(2), g, "B", false,
                   "Program global area memory used by the category"),
                 M("pga|process|[process]|memory_total", Dynamic(3), g, "B", false,
                   "Largest program global area memory the category had allocated")}));
  q.push_back(Q(36, TextThenFloats(1), {},
                {M("tablespace|[tablespace]|temp_space_used", Dynamic(1), g, "B", false,
                   "Temporary space used in the tablespace")}));
  q.push_back(
      Q(37, TextThenFloats(3), {},
        {M("tablespace|[tablespace]|used_space", Dynamic(1), g, "B", false,
           "Space used in the tablespace"),
         M("tablespace|[tablespace]|size", Dynamic(2), g, "B", false, "Size of the tablespace"),
         M("tablespace|[tablespace]|used_percent", Dynamic(3), g, "%", false,
           "Share of the tablespace that is used")}));
  q.push_back(Q(38, Floats(1), {}, {M("disk|used", 0, g, "B", false, "Size of the data files")}));
  // Applies to query 38 only, the entry just pushed.
  q.back().SingleRow = true;
  q.push_back(Q(39, TextThenFloats(1), {},
                {M("disk|user|[user]|used", Dynamic(1), g, "B", false,
                   "Space the segments of the user take")}));
  return q;
}

// These records have no query attached. All three read column 0, so giving them one shared row
// would produce the same value three times; each needs a row of its own.
std::vector<Metric> BuildInstanceMetrics() {
  return {
      M("instance_status", 0, kGauge, "", false,
        "The status of database instance (1 - started, 2 - mounted, 3 - open, 4 - open "
        "migrate)"),
      M("database_status", 0, kGauge, "", false,
        "The status of database (1 - active, 2 - suspended, 3 - instance recovery)"),
      M("net|response_time", 0, kGauge, "ms", true,
        "The round-trip time when running select 1 from dual  (includes network time but not "
        "connect time) on this database"),
  };
}

}  // namespace

// Works on its arguments and local copies alone, apart from what `calcFn` does itself. At most two
// modifiers are added, which is why two places are reserved.
Calculated Metric::Calculate(const Row& row) const {
  plugin::Modifiers mods;
  mods.reserve(2);
  if (MetricType) mods.push_back(MetricType);
  if (UnitModifier) {
    // Reached by records that were given a `Unit` but no ready-made modifier; those built by `M`
    // have both or neither.
    mods.push_back(UnitModifier);
  } else if (!Unit.empty()) {
    mods.push_back(plugin::MetricUnit(Unit));
  }
  // A calculation takes precedence, and `argNum` is then ignored. Moving `mods` here is fine
  // because this path returns at once.
  if (calcFn) return calcFn(Name, row, std::move(mods));
  // A negative `argNum` turns into a very large index, which `F` answers with 0.
  return Calculated{Name, std::move(mods), F(row, static_cast<size_t>(argNum))};
}

// Names are matched to columns by position alone, so `metrics` must follow the order of the
// columns in `sql`. The names aren't checked for duplicates: two equal names give two metrics with
// the same name and different columns.
MetricQuery ConvertCustomQuery(std::string sql, const std::vector<std::string>& metrics) {
  MetricQuery q;
  for (size_t i = 0; i < metrics.size(); ++i) {
    Metric m;
    m.Name = {"custom"};
    // "orders.open" in second place becomes "custom", "orders", "open" and reads column 1. An
    // empty name still adds one empty element after "custom".
    for (auto& part : Split(metrics[i], '.')) m.Name.push_back(std::move(part));
    m.MetricType = plugin::MetricTypeGauge();
    m.argNum = static_cast<int>(i);
    q.Mcs.push_back(std::move(m));
  }
  // One float slot per name, so the row is exactly as wide as the highest `argNum` needs. With no
  // names, both the row and the metric list are empty.
  q.Args = Floats(metrics.size());
  q.SingleRow = true;
  q.Query = std::move(sql);
  return q;
}

// The vector is never deleted, so references to it remain valid even while other static objects
// are being destroyed at exit. The same holds for the two lists below.
const std::vector<MetricQuery>& PropertyQueries() {
  static const auto* v = new std::vector<MetricQuery>(BuildProperties());
  return *v;
}

const std::vector<Metric>& InstanceMetrics() {
  static const auto* v = new std::vector<Metric>(BuildInstanceMetrics());
  return *v;
}

// The first call builds the whole table, including the parsing of the version limits; later calls
// only return the reference. Query number n sits at index n - 1.
const std::vector<MetricQuery>& Queries() {
  static const auto* v = new std::vector<MetricQuery>(BuildQueries());
  return *v;
}

}  // namespace zelk::plugins::oracledb::v5::queries
