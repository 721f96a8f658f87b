// Metrics into measurement batches: bucketed by time, named from the static namespace
// elements, tagged from the dynamic ones and the metric's tags, each value turned into one the
// metrics service takes (or skipped). Reads metrics through the small view below, so any metric
// model feeds it through an adapter.
//
//   std::vector<const Metric*> view = ...;            // adapters over the publish call's metrics
//   client::TimeBatches batches = ToTimeBatches(view, "host.", 60, 60);
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"

namespace zelk::plugins::nuvalto::client {
// As client.h declares it; the conversion needs the body's types only, not the client.
using TimeBatches = std::map<int64_t, MeasurementsBatch>;
}  // namespace zelk::plugins::nuvalto::client

namespace zelk::plugins::nuvalto::convert {

using Bytes = std::vector<uint8_t>;

// A value of a kind the conversion does not take (a record, a list ...), with its printed form
// for the log.
struct OtherValue {
  std::string text;
};

// A metric's value: none, the twelve numeric kinds (long and unsigned long are the machine-word
// integers), a text, a time, bytes (a JSON document), a bool, or another kind.
using Datum = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                           uint32_t, uint64_t, float, double, std::string, pkg::timefmt::TimePoint,
                           Bytes, bool, OtherValue>;

// The views hand out texts and tables that live as long as the metric they belong to.
class NamespaceElement {
 public:
  virtual ~NamespaceElement() = default;
  virtual std::string_view Description() const = 0;
  virtual bool IsDynamic() const = 0;
  virtual std::string_view Name() const = 0;
  virtual std::string_view Value() const = 0;
};

using TagMap = std::map<std::string, std::string, std::less<>>;

class Metric {
 public:
  virtual ~Metric() = default;
  virtual Datum Data() const = 0;
  virtual std::string_view Description() const = 0;
  // In namespace order.
  virtual std::span<const NamespaceElement* const> NamespaceElements() const = 0;
  // nullptr when the metric has no tags.
  virtual const TagMap* Tags() const = 0;
  virtual pkg::timefmt::TimePoint Timestamp() const = 0;
  virtual std::string_view Unit() const = 0;
};

client::TimeBatches ToTimeBatches(std::span<const Metric* const> metrics, std::string_view prefix,
                                  int64_t floorSeconds, int64_t period);

// The views of adapters kept in a vector, in order, for ToTimeBatches; they live as long as the
// adapters stay where they are.
template <std::derived_from<Metric> Adapter>
std::vector<const Metric*> Views(const std::vector<Adapter>& adapters) {
  std::vector<const Metric*> out;
  out.reserve(adapters.size());
  for (const Adapter& a : adapters) out.push_back(&a);
  return out;
}

// The cleaned measurement name (static elements joined with ".") and the tags of the dynamic
// elements.
struct NameAndTags {
  std::string name;
  client::TagList tags;
};
NameAndTags convertNamespace(std::span<const NamespaceElement* const> elements);

// A JSON document's measurements: the extras ("<prefix><name>.<key>"), then the base one.
Result<std::vector<client::Measurement>> parseJSONData(std::string_view data,
                                                       std::string_view prefix,
                                                       std::string_view name,
                                                       const client::TagList& tags,
                                                       const client::TagList& attributes);

// The numeric kinds as a float64; any other: "could not convert non-numeric type to float64".
Result<double> getFloat64(const Datum& value);

// A value's plain text form read as a float64 (ParseFloat of rules.h).
Result<double> getFloat(std::string_view text);

}  // namespace zelk::plugins::nuvalto::convert
