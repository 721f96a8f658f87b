// Metrics for the metrics-service conversion's tests, benchmark and fuzz target, made from
// their parts through the conversion's metric view.
//
//   FakeMetric m("/cpu/[core=0]/usage", 12.5, at, TagMap{{"core", "1"}}, "%");
//   FakeMetric n({FakeElement("", "disk", false), FakeElement("mount", "/var/lib", true)}, 1.0,
//   at); client::TimeBatches b = convert::ToTimeBatches(std::vector<const Metric*>{&m, &n}, "", 60,
//   60);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"

namespace zelk::testing::nuvalto {

namespace convert = plugins::nuvalto::convert;

class FakeElement final : public convert::NamespaceElement {
 public:
  FakeElement(std::string name, std::string value, bool dynamic)
      : name_(std::move(name)), value_(std::move(value)), dynamic_(dynamic) {}
  std::string_view Description() const override { return "d"; }
  bool IsDynamic() const override { return dynamic_; }
  std::string_view Name() const override { return name_; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_;
  bool dynamic_;
};

class FakeMetric final : public convert::Metric {
 public:
  FakeMetric(std::vector<FakeElement> elements, convert::Datum data, pkg::timefmt::TimePoint ts,
             std::optional<convert::TagMap> tags = std::nullopt, std::string unit = "");
  // From a namespace text: elements between "/", "[name=value]" a dynamic one.
  FakeMetric(std::string_view ns, convert::Datum data, pkg::timefmt::TimePoint ts,
             std::optional<convert::TagMap> tags = std::nullopt, std::string unit = "");
  FakeMetric(const FakeMetric&) = delete;
  FakeMetric& operator=(const FakeMetric&) = delete;

  convert::Datum Data() const override { return data_; }
  std::string_view Description() const override { return "desc"; }
  std::span<const convert::NamespaceElement* const> NamespaceElements() const override {
    return view_;
  }
  const convert::TagMap* Tags() const override { return tags_ ? &*tags_ : nullptr; }
  pkg::timefmt::TimePoint Timestamp() const override { return ts_; }
  std::string_view Unit() const override { return unit_; }

 private:
  std::vector<FakeElement> elements_;
  std::vector<const convert::NamespaceElement*> view_;
  convert::Datum data_;
  std::optional<convert::TagMap> tags_;
  pkg::timefmt::TimePoint ts_;
  std::string unit_;
};

}  // namespace zelk::testing::nuvalto
