/*
 * Turns HAProxy's statistics CSV into named values in two steps, with a nested map passed between
 * them. ToData pulls records from the stream through a CSV reader, lets a header line decide which
 * field a column feeds, and files the cells under proxy and server. AsMetrics walks that map and
 * hands the cells to ToMetric, which yields a number, a mapped integer, nothing or an error. The
 * lookup tables are function-local statics, built on first use and unchanged afterwards.
 */
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/parser/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/csv/csv.h"
#include "pkg/log/log.h"
#include "zelk-nvutils/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::haproxy::parser {
namespace {

namespace plugin = plugin_lib::v2::plugin;

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "haproxy"); }

// Fields that carry text and give no metric. ToMetric asks this first, so even a cell such as "3"
// in hanafail yields nothing.
bool IsTextual(std::string_view field) {
  for (std::string_view t : {"pxname", "svname", "hanafail", "last_chk", "last_agt", "check_desc",
                             "agent_desc", "addr", "cookie", "algo"}) {
    if (field == t) return true;
  }
  return false;
}

// The text is searched for anywhere in a cell, and the value is the integer reported when it is
// found.
struct Word {
  std::string_view text;
  int64_t value;
};

// The words of a mapped field in the order they are tried, or nullptr.
const std::vector<Word>* WordsOf(std::string_view field) {
  static const std::vector<Word> mode = {{"unknown", 0}, {"health", 1}, {"http", 2}, {"tcp", 3}};
  static const std::vector<Word> status = {
      {"UP", 5}, {"OPEN", 4}, {"MAINT", 3}, {"NOLB", 2}, {"DOWN", 1}};
  static const std::vector<Word> agent = {{"UNK", 0},  {"INI", 1},    {"SOCKERR", 2},
                                          {"L4OK", 3}, {"L4TOUT", 4}, {"L4CON", 5},
                                          {"L7OK", 6}, {"L7STS", 7}};
  // L7OKC before L7OK, so that each keeps its own value.
  static const std::vector<Word> check = {
      {"UNK", 0},   {"INI", 1},     {"SOCKERR", 2}, {"L4OK", 3},  {"L4TOUT", 4},
      {"L4CON", 5}, {"L6OK", 6},    {"L6TOUT", 7},  {"L6RSP", 8}, {"L7OKC", 10},
      {"L7OK", 9},  {"L7TOUT", 11}, {"L7RSP", 12},  {"L7STS", 13}};
  // A null result sends ToMetric down the plain number path, so a field gets its words only by
  // being named here.
  if (field == "mode") return &mode;
  if (field == "status") return &status;
  if (field == "agent_status") return &agent;
  if (field == "check_status") return &check;
  return nullptr;
}

// Takes the whole text or nothing: "0.5" gives 0.5, while "1/3" stops at the slash and gives no
// value. from_chars does not accept a leading plus, so one is removed first.
std::optional<double> ParseFloat(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// Position of each known column name in the field table.
const std::unordered_map<std::string_view, size_t>& KeyIndex() {
  // Allocated once and not freed, so the reference stays valid during program exit. The keys are
  // views into the field table's own text.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < kFieldCount; ++i) m->emplace(FieldTable()[i].key, i);
    return m;
  }();
  return *index;
}

plugin::Modifier TypeModifier(FieldSpec::Type t) {
  switch (t) {
    case FieldSpec::Type::kGauge:
      return plugin::MetricTypeGauge();
    case FieldSpec::Type::kSum:
      return plugin::MetricTypeSum();
    case FieldSpec::Type::kNone:
      break;
  }
  return nullptr;
}

// Which field-table row each column of a record goes to; -1 drops the column.
using Columns = std::vector<int>;

Columns ByPosition() {
  Columns c(kFieldCount);
  for (size_t i = 0; i < kFieldCount; ++i) c[i] = static_cast<int>(i);
  return c;
}

// Strips the "#" and the blanks after it from the first name in place, so "# pxname" is looked up
// as "pxname". The caller must pass a first name that starts with "#", because the cut begins at
// index 1. The result has one entry per header name, -1 where the name is unknown.
Columns FromHeader(std::vector<std::string>& names, size_t count, const pkg::log::Entry& lg) {
  std::string& first = names[0];
  size_t cut = 1;
  while (cut < first.size() && (first[cut] == ' ' || first[cut] == '\t')) ++cut;
  first.erase(0, cut);
  // The surplus names are reported together in one warning, which is why the loop below warns
  // singly just for positions under count.
  if (names.size() > kFieldCount) {
    std::string delta;
    for (size_t i = kFieldCount; i < names.size(); ++i) {
      delta += (i == kFieldCount ? "" : " ") + names[i];
    }
    lg.With("fields_count", static_cast<int64_t>(kFieldCount))
        .With("line_length", static_cast<int64_t>(names.size()))
        .With("fields_delta", "[" + delta + "]")
        .Warn("Too many CSV fields (newer HAProxy version?)");
  }
  Columns columns(names.size(), -1);
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = KeyIndex().find(names[i]);
    if (it != KeyIndex().end()) {
      columns[i] = static_cast<int>(it->second);
    } else if (i < count) {
      lg.With("field", names[i])
          .With("index", static_cast<int64_t>(i))
          .With("fields-count", static_cast<int64_t>(count))
          .Warn("Unknown field");
    }
  }
  return columns;
}

}  // namespace

const fieldData& GetFieldData(std::string_view name) {
  static const auto* rows = [] {
    auto* m = new std::unordered_map<std::string_view, fieldData>();
    for (const FieldSpec& f : FieldTable()) {
      // The null modifiers stand for a row without a metric unit or type, so callers must test
      // them before use.
      m->emplace(f.key,
                 fieldData{std::string(f.key), std::string(f.description), std::string(f.unit),
                           f.metric_unit.empty() ? nullptr
                                                 : plugin::MetricUnit(std::string(f.metric_unit)),
                           TypeModifier(f.type)});
    }
    return m;
  }();
  static const fieldData empty{};
  const auto it = rows->find(name);
  return it == rows->end() ? empty : it->second;
}

Result<Data> ToData(std::unique_ptr<client::Stream> stream) {
  struct Closer {
    client::Stream* s;
    ~Closer() { s->Close(); }
  } closer{stream.get()};
  // The closer above runs on each return path, errors included. The stream parameter outlives it
  // and the reader, which both hold a raw pointer.
  const pkg::log::Entry lg = Log().With("function", "CollectMetrics");
  pkg::csv::Reader reader(
      [s = stream.get()](char* buf, size_t n) -> Result<size_t> { return s->Read(buf, n); });
  Data data;
  Columns columns = ByPosition();
  for (;;) {
    auto rec = reader.Read();
    if (!rec) {
      // A malformed record costs just itself and the loop goes on, while another kind of error
      // ends the read and drops the data gathered so far.
      if (pkg::csv::IsParseError(rec.error())) {
        lg.WithError(rec.error()).Error("Can't read CSV");
        continue;
      }
      lg.WithError(rec.error()).Error("Unexpected error while reading CSV");
      return std::unexpected(rec.error());
    }
    if (!*rec) return data;
    std::vector<std::string>& cells = **rec;
    const size_t count = std::min(kFieldCount, cells.size());
    if (count < 2) return Fail("invalid line");
    // A header replaces the column map for the records after it, so one stream may hold several
    // headers with different layouts.
    if (cells[0].starts_with("#")) {
      columns = FromHeader(cells, count, lg);
      continue;
    }
    PxData& px = data[cells[0]];
    // Tested before px[...] is used, since operator[] would create the entry. The first record of
    // a proxy and server pair wins.
    if (px.contains(cells[1])) {
      lg.With("px", cells[0]).With("sv", cells[1]).Warn("Data already filled for px/sv, skipping");
      continue;
    }
    SvData& sv = px[cells[1]];
    // Bounded by both sizes: a short record leaves its missing fields out, and cells beyond the
    // known columns are ignored. Cells 0 and 1 name the proxy and server whatever the header calls
    // them.
    for (size_t i = 2; i < cells.size() && i < columns.size(); ++i) {
      if (columns[i] < 2) continue;  // dropped, or pxname and svname again
      sv.insert_or_assign(std::string(FieldTable()[static_cast<size_t>(columns[i])].key),
                          std::move(cells[i]));
    }
  }
}

Result<std::optional<Value>> ToMetric(std::string_view value, std::string_view px,
                                      std::string_view sv, std::string_view field) {
  // Built on demand, so the fields are not put together for cells when debug logging is off.
  const auto entry = [&] {
    return Log()
        .With("function", "toMetric")
        .With("px", px)
        .With("sv", sv)
        .With("field", field)
        .With("value", value);
  };
  if (IsTextual(field)) {
    if (Log().Enabled(pkg::log::Level::kDebug)) entry().Debug("Skipping textual metric");
    return std::optional<Value>();
  }
  // Comes before the word lookup, so an empty status is no value instead of an "unknown value"
  // error.
  if (value.empty()) {
    if (Log().Enabled(pkg::log::Level::kDebug)) entry().Debug("Empty value");
    return std::optional<Value>();
  }
  const std::optional<double> number = ParseFloat(value);
  if (!number && Log().Enabled(pkg::log::Level::kDebug)) {
    entry()
        .With("tag", nvutils::metrics::Sanitize(value, "_"))
        .Debug("Auto-tagging non-numeric field");
  }
  // Words take precedence over numbers: status "UP 1/3" gives 5, but status "1" is an error
  // although it parses as a number.
  if (const auto* words = WordsOf(field)) {
    for (const Word& w : *words) {
      if (value.find(w.text) != std::string_view::npos) return std::optional<Value>(w.value);
    }
    return Fail(fmt::format("unknown value {}", value));
  }
  if (!number) return Fail("unhandled non-numeric field");
  return std::optional<Value>(*number);
}

Result<Metrics> AsMetrics(const Data& data, std::string_view endpoint) {
  if (data.empty()) return Fail("no data");
  const bool trace = Log().Enabled(pkg::log::Level::kTrace);
  // The table holds each proxy, server and field once, so each namespace comes once.
  Metrics out;
  for (const auto& [px, servers] : data) {
    for (const auto& [sv, fields] : servers) {
      for (const auto& [field, value] : fields) {
        if (trace) {
          Log()
              .With("function", "AsMetrics")
              .With("px", px)
              .With("sv", sv)
              .With("field", field)
              .Trace("Processing metric");
        }
        auto v = ToMetric(value, px, sv, field);
        // A cell that fails is logged and left out, so a table with no convertible cell gives an
        // empty list, not an error.
        if (!v) {
          Log().WithError(v.error()).Info("Failed to convert HAProxy data into metric");
          continue;
        }
        if (!*v) continue;
        out.emplace_back(fmt::format("|haproxy|{}|{}|{}|{}", endpoint, px, sv, field), **v);
      }
    }
  }
  return out;
}

}  // namespace zelk::plugins::haproxy::parser
