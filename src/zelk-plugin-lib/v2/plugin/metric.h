// The metric model that plugin code of API v2 works with: the kinds and values of a metric, the
// read-only view a publisher gets of each metric of a batch (`Metric` with its `Namespace` and
// `NamespaceElement`), and the setter side through which modifiers change a metric a collector
// adds (`MetricSetter`, `MetricModifier`).
//
//   ctx.AddMetric("/plugin/[interface=eth0]/bytes", int64_t{10},
//                 {plugin::MetricUnit("B"), plugin::MetricTag("origin", "kernel")});
//
//   for (const auto& m : metrics) {   // a publisher
//     auto ns = m->Namespace();       // later changes to the metric leave it as it is
//     if (ns->HasElementOn("cpu", 1)) ...
//   }
//
// The records behind these contracts belong to the library (zelk-plugin-lib/v2/internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/timefmt/timefmt.h"

namespace zelk::plugin_lib::v2::plugin {

using TimePoint = pkg::timefmt::TimePoint;

// The kind of a metric, with the numbers of the protocol's enumeration. Every metric a collector
// adds is unknown until a modifier sets another kind; any other number may be set and travels
// unchanged.
enum class MetricType : int32_t {
  kUnknown = 0,
  kGauge = 1,
  kSum = 2,
  kSummary = 3,
  kHistogram = 4,
};

struct Summary {
  int64_t Count = 0;
  double Sum = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Histogram {
  // Upper bound of each bucket to its value.
  std::map<double, double> DataPoints;
  int64_t Count = 0;
  double Sum = 0;
  friend bool operator==(const Histogram&, const Histogram&) = default;
};

using Bytes = std::vector<uint8_t>;

// A metric's value. std::monostate is a metric without a value; 8-bit integers have no place here
// because the protocol has none.
using MetricValue = std::variant<std::monostate, float, double, int16_t, int32_t, int64_t, uint16_t,
                                 uint32_t, uint64_t, bool, Bytes, std::string, Summary, Histogram>;

// The plain text form of a value: numbers as written by the system's printer (floats in the
// shortest form, "1e+06"), bytes as "[1 2 3]", a summary as "{Count Sum}", a histogram as
// "{map[bound:value ...] Count Sum}", no value as "<nil>".
std::string ValueText(const MetricValue& value);

using TagMap = std::map<std::string, std::string, std::less<>>;

// One element of a metric's name. A dynamic element (one with a group name) stands for a member
// of a group told apart by its value, such as one process among many; a static one is its value.
class NamespaceElement {
 public:
  virtual ~NamespaceElement() = default;
  virtual const std::string& Description() const = 0;
  virtual bool IsDynamic() const = 0;
  virtual const std::string& Name() const = 0;
  virtual const std::string& Value() const = 0;
};

class Namespace {
 public:
  virtual ~Namespace() = default;
  // The element at `index`, a view into this namespace. Callers keep `index` below Len().
  virtual const NamespaceElement& At(size_t index) const = 0;
  // Whether the text form of some element is exactly `text`: a static element's value, or
  // "[name=value]" for a dynamic one.
  virtual bool HasElement(std::string_view text) const = 0;
  // The same test for the element at `index` only; false for an index outside the namespace.
  virtual bool HasElementOn(std::string_view text, int64_t index) const = 0;
  virtual size_t Len() const = 0;
  // "/" followed by the elements' text forms joined with "/" ("/host/cpu/[core=0]"); "/" when
  // empty. The separator is always "/".
  virtual std::string String() const = 0;
};

// A metric as a publisher sees it. It tells nothing of its MetricType.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual const std::string& Description() const = 0;
  // A new namespace holding the metric's elements as they are now: later changes to the metric
  // leave it as it is, and it may outlive the metric.
  virtual std::unique_ptr<plugin::Namespace> Namespace() const = 0;
  // The metric's table of tags, or nullptr while it has none. Metrics with the same tags may
  // share one table for reading; the non-const form first gives the metric a table of its own
  // (copied once, then always the same one), so a change through it reaches this metric alone. A
  // publisher that only reads tags reads them through a const Metric and copies nothing.
  virtual const TagMap* Tags() const = 0;
  virtual TagMap* Tags() = 0;
  virtual TimePoint Timestamp() const = 0;
  virtual const std::string& Unit() const = 0;
  virtual const MetricValue& Value() const = 0;
};

// What a modifier may change on a metric being added.
class MetricSetter {
 public:
  virtual ~MetricSetter() = default;
  // Creates the metric's table of tags when it has none (also for an empty `tags`), then writes
  // every pair into it; a key already present takes the new value.
  virtual void AddTags(const TagMap& tags) = 0;
  // Removes each key; missing keys and a metric without tags are no error.
  virtual void RemoveTags(const std::vector<std::string>& keys) = 0;
  virtual void SetDescription(std::string description) = 0;
  virtual void SetTimestamp(TimePoint timestamp) = 0;
  virtual void SetType(MetricType type) = 0;
  virtual void SetUnit(std::string unit) = 0;
};

// Changes a metric through its setter. The library applies a metric's modifiers in the order they
// were given, so the last one to set an attribute wins and tags accumulate key by key.
class MetricModifier {
 public:
  virtual ~MetricModifier() = default;
  virtual void UpdateMetric(MetricSetter& metric) const = 0;
};

using Modifier = std::shared_ptr<const MetricModifier>;
using Modifiers = std::vector<Modifier>;

}  // namespace zelk::plugin_lib::v2::plugin
