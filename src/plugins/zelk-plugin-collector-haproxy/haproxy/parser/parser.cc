#include "plugins/zelk-plugin-collector-haproxy/haproxy/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "pkg/csv/csv.h"
#include "pkg/log/log.h"
#include "zelk-nvutils/metrics/metrics.h"

namespace zelk::plugins::haproxy::haproxy::parser {
namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "haproxy"); }

// ToData

Result<Data> ReadTable(client::Stream& stream) {
  const pkg::log::Entry lg = Log().With("function", "CollectMetrics");
  pkg::csv::Reader reader([&stream](char* buf, size_t n) { return stream.Read(buf, n); });
  const auto& columns = statColumns();
  Data data;
  for (;;) {
    auto record = reader.Read();
    if (!record) {
      if (pkg::csv::IsParseError(record.error())) {
        lg.WithError(record.error()).Error("Can't read CSV");
        continue;
      }
      lg.WithError(record.error()).Error("Unexpected error while reading CSV");
      return std::unexpected(record.error());
    }
    if (!*record) return data;
    std::vector<std::string>& fields = **record;
    if (fields.empty()) return Fail("empty line");
    const size_t n = std::min(kStatColumnCount, fields.size());
    if (n < 2) return Fail("invalid line");

    if (fields[0].starts_with('#')) {
      // "# pxname": the marker and the blank after it go; a lone "#" names nothing.
      fields[0].erase(0, 2);
      if (fields.size() > kStatColumnCount) {
        pkg::value::List delta(fields.begin() + kStatColumnCount, fields.end());
        lg.With("fields_count", int64_t{kStatColumnCount})
            .With("line_length", static_cast<int64_t>(fields.size()))
            .With("fields_delta", std::move(delta))
            .Warn("Too many CSV fields (newer HAProxy version?)");
      }
      for (size_t i = 0; i < n; ++i) {
        if (fields[i] == columns[i]) continue;
        lg.With("field", fields[i])
            .With("index", static_cast<int64_t>(i))
            .With("fields-count", static_cast<int64_t>(n))
            .Warn("Unknown field");
      }
      continue;
    }

    PxData& px = data[fields[0]];
    if (px.contains(fields[1])) {
      // The first row stands; a page that repeats one keeps every other row.
      lg.With("px", fields[0])
          .With("sv", fields[1])
          .Warn("Data already filled for px/sv, skipping");
      continue;
    }
    SvData row;
    for (size_t i = 2; i < n; ++i) row.emplace(columns[i], std::move(fields[i]));
    px.emplace(std::move(fields[1]), std::move(row));
  }
}

// ForMetric

struct mapped {
  std::string_view text;
  int64_t value;
};

// The table of a mapped column, tried in order (L7OKC ahead of L7OK), or null.
const std::vector<mapped>* ValueTable(std::string_view column) {
  static const std::vector<mapped> kMode = {{"unknown", 0}, {"health", 1}, {"http", 2}, {"tcp", 3}};
  static const std::vector<mapped> kStatus = {
      {"UP", 5}, {"OPEN", 4}, {"MAINT", 3}, {"NOLB", 2}, {"DOWN", 1}};
  static const std::vector<mapped> kAgentStatus = {{"UNK", 0},  {"INI", 1},    {"SOCKERR", 2},
                                                   {"L4OK", 3}, {"L4TOUT", 4}, {"L4CON", 5},
                                                   {"L7OK", 6}, {"L7STS", 7}};
  static const std::vector<mapped> kCheckStatus = {
      {"UNK", 0},   {"INI", 1},     {"SOCKERR", 2}, {"L4OK", 3},  {"L4TOUT", 4},
      {"L4CON", 5}, {"L6OK", 6},    {"L6TOUT", 7},  {"L6RSP", 8}, {"L7OKC", 10},
      {"L7OK", 9},  {"L7TOUT", 11}, {"L7RSP", 12},  {"L7STS", 13}};
  if (column == "mode") return &kMode;
  if (column == "status") return &kStatus;
  if (column == "agent_status") return &kAgentStatus;
  if (column == "check_status") return &kCheckStatus;
  return nullptr;
}

// A decimal floating-point text, as a whole ("12", "-1", "0.5", "1e3", "+2", "inf").
std::optional<double> ReadNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Runs `one` (name, entry or null) for every entry of `level` when `name` is "*", else for the
// entry of that name, null when there is none; and gathers what it makes. An error of one entry
// is logged and costs only that entry.
// `lg` makes the log entry, only when there is something to log.
template <typename Level, typename Lg, typename One>
std::vector<plugin::Metric> EachOrNamed(const Lg& lg, const Level& level, const std::string& name,
                                        One one) {
  std::vector<plugin::Metric> out;
  const auto gather = [&](const std::string& key, const typename Level::mapped_type* entry) {
    auto got = one(key, entry);
    if (!got) return lg().WithError(got.error()).Info("");
    std::move(got->begin(), got->end(), std::back_inserter(out));
  };
  if (name == "*") {
    for (const auto& [key, entry] : level) gather(key, &entry);
  } else {
    const auto it = level.find(name);
    gather(name, it == level.end() ? nullptr : &it->second);
  }
  return out;
}

// The entries below are made only when they are written: a table of a few hundred rows gives tens
// of thousands of cells a collection.
pkg::log::Entry Entry(std::string_view function, std::string_view px, std::string_view sv,
                      std::string_view field) {
  return Log().With("function", function).With("px", px).With("sv", sv).With("field", field);
}

bool Debugging() { return pkg::log::Default()->Enabled(pkg::log::Level::kDebug); }

Result<std::optional<plugin::Metric>> forMetricAtF(const FData& cell, const std::string& px,
                                                   const std::string& sv, const std::string& field,
                                                   const plugin::Metric& requested) {
  const auto lg = [&] { return Entry("forMetricAtF", px, sv, field).With("value", cell); };
  plugin::Namespace ns = requested.Namespace;
  ns[2].Value = px;
  ns[3].Value = sv;
  ns[4].Value = field;
  if (cell.empty()) {
    if (Debugging()) lg().Debug("Empty value");
    return std::optional<plugin::Metric>();
  }
  std::optional<std::string> tag;
  const std::optional<double> number = ReadNumber(cell);
  if (!number) {
    if (Debugging()) lg().Debug("Auto-tagging non-numeric field");
    tag = nvutils::metrics::Sanitize(cell, "_");
  }
  plugin::Data value;
  if (const auto* table = ValueTable(field)) {
    const auto hit = std::find_if(table->begin(), table->end(), [&](const mapped& m) {
      return cell.find(m.text) != std::string::npos;
    });
    if (hit == table->end()) return Fail(fmt::format("unknown value {}", cell));
    value = hit->value;
  } else if (number) {
    value = *number;
  } else {
    return Fail("unhandled non-numeric field");
  }
  plugin::Metric m;
  m.Namespace = std::move(ns);
  m.Version = requested.Version;
  m.Config = requested.Config;
  m.Data = std::move(value);
  m.Tags = requested.Tags;
  if (tag) m.Tags.insert_or_assign(field, std::move(*tag));
  m.Timestamp = std::chrono::system_clock::now();
  m.Unit = requested.Unit;
  m.Description = requested.Description;
  return std::optional<plugin::Metric>(std::move(m));
}

Result<std::vector<plugin::Metric>> forMetricsAtSv(const SvData* row, const std::string& px,
                                                   const std::string& sv, const std::string& field,
                                                   const plugin::Metric& requested) {
  const auto lg = [&] { return Entry("forMetricsAtSv", px, sv, field); };
  if (row == nullptr) return Fail("no data");
  if (field.empty()) return Fail("empty field");
  return EachOrNamed(lg, *row, field, [&](const std::string& column, const FData* cell) {
    auto m = forMetricAtF(cell ? *cell : FData(), px, sv, column, requested);
    if (!m) return Result<std::vector<plugin::Metric>>(std::unexpected(m.error()));
    std::vector<plugin::Metric> one;
    if (*m) one.push_back(std::move(**m));
    return Result<std::vector<plugin::Metric>>(std::move(one));
  });
}

Result<std::vector<plugin::Metric>> forMetricsAtPx(const PxData* services, const std::string& px,
                                                   const std::string& sv, const std::string& field,
                                                   const plugin::Metric& requested) {
  const auto lg = [&] { return Entry("forMetricsAtPx", px, sv, field); };
  if (services == nullptr) return Fail("no data");
  if (sv.empty()) return Fail("empty sv");
  return EachOrNamed(lg, *services, sv, [&](const std::string& name, const SvData* row) {
    return forMetricsAtSv(row, px, name, field, requested);
  });
}

}  // namespace

Result<Data> ToData(std::unique_ptr<client::Stream> stream) {
  auto table = ReadTable(*stream);
  stream->Close();
  return table;
}

Result<std::vector<plugin::Metric>> ForMetric(const Data& data, const plugin::Metric& requested) {
  if (data.empty()) return Fail("no data");
  const plugin::Namespace& ns = requested.Namespace;
  if (ns.size() != 5) return Fail(fmt::format("invalid metric: {}", ns.String()));
  const std::string& px = ns[2].Value;
  const std::string& sv = ns[3].Value;
  const std::string& field = ns[4].Value;
  const auto lg = [&] { return Entry("ForMetric", px, sv, field); };
  if (textualColumns().contains(field)) {
    if (Debugging()) lg().Debug("Skipping textual metric");
    return std::vector<plugin::Metric>{};
  }
  if (px.empty()) return Fail("empty px");
  return EachOrNamed(lg, data, px, [&](const std::string& name, const PxData* services) {
    return forMetricsAtPx(services, name, sv, field, requested);
  });
}

}  // namespace zelk::plugins::haproxy::haproxy::parser
