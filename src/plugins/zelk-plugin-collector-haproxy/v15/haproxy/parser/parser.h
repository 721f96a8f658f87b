// HAProxy's statistics CSV turned into values: `ToData` reads a stream into a table of proxy,
// server and field, `AsMetrics` turns the table into values keyed by namespace text
// ("|haproxy|<endpoint>|<proxy>|<server>|<field>"), and the field table says what each of the 133
// columns HAProxy writes is (description, units, metric type).
//
//   auto data = parser::ToData(std::move(stream));             // closes the stream
//   auto values = parser::AsMetrics(*data, ep.SafeEndpointForNamespace());
//   for (const auto& [ns, v] : *values) { auto row = parser::GetFieldData(LastElement(ns)); ... }
//
// A header line maps each column to the field of its name, so values land under their own names
// whatever HAProxy version wrote them; a column of a name the table does not know is warned once
// per header and dropped. Without a header, columns are taken in the table's order. Everything
// here may be used from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::haproxy::parser {

using FData = std::string;
using SvData = std::map<std::string, FData, std::less<>>;
using PxData = std::map<std::string, SvData, std::less<>>;
using Data = std::map<std::string, PxData, std::less<>>;

inline constexpr size_t kFieldCount = 133;

// One column of the field table as constant data.
struct FieldSpec {
  enum class Type { kNone, kGauge, kSum };
  std::string_view key;
  std::string_view description;
  std::string_view unit;         // in the metric catalogue
  std::string_view metric_unit;  // given to emitted metrics
  Type type;
};
const std::array<FieldSpec, kFieldCount>& FieldTable();

// A field-table row with its modifiers; an unknown name gives an empty row.
struct fieldData {
  std::string Key;
  std::string Description;
  std::string Unit;
  plugin_lib::v2::plugin::Modifier MetricUnit;  // or null
  plugin_lib::v2::plugin::Modifier MetricType;  // or null
};
const fieldData& GetFieldData(std::string_view name);

// A numeric field's value, or the integer of a mapped status field.
using Value = std::variant<double, int64_t>;

// Reads the CSV to its end. Errors: "invalid line" (a record of fewer than 2 cells), a failure of
// the stream. Records of the wrong form are logged ("Can't read CSV") and skipped.
Result<Data> ToData(std::unique_ptr<client::Stream> stream);

// Values by namespace text, each namespace once, in no fixed order.
using Metrics = std::vector<std::pair<std::string, Value>>;

// Errors: "no data" for an empty table. Values that do not convert are logged and left out.
Result<Metrics> AsMetrics(const Data& data, std::string_view endpoint);

// One cell's value: nothing for the textual fields and empty cells. Errors: "unknown value <text>"
// (mode, status, agent_status, check_status), "unhandled non-numeric field".
Result<std::optional<Value>> ToMetric(std::string_view value, std::string_view px,
                                      std::string_view sv, std::string_view field);

}  // namespace zelk::plugins::haproxy::parser
