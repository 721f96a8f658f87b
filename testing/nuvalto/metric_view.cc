/*
 * Builds metrics from plain parts for the conversion code to read through its interface. The text
 * constructor splits a namespace with ElementsOf and delegates to the other one, which stores the
 * elements and then a list of pointers to them.
 */
#include "testing/nuvalto/metric_view.h"

namespace zelk::testing::nuvalto {

namespace {

std::vector<FakeElement> ElementsOf(std::string_view ns) {
  std::vector<FakeElement> out;
  // Starts at 1 to skip the leading "/". An empty text gives no elements, and "/" gives a single
  // empty one.
  size_t start = 1;
  while (start <= ns.size()) {
    size_t end = ns.find('/', start);
    if (end == std::string_view::npos) end = ns.size();
    const std::string_view p = ns.substr(start, end - start);
    if (p.size() > 2 && p.front() == '[' && p.back() == ']') {
      const size_t eq = p.find('=');
      // For "[core=0]" the "=" is at 5: the name is 4 characters from 1, "core", and the value is
      // 8 - 5 - 2 = 1 character from 6, "0".
      out.emplace_back(std::string(p.substr(1, eq - 1)),
                       std::string(p.substr(eq + 1, p.size() - eq - 2)), true);
    } else {
      out.emplace_back("", std::string(p), false);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

FakeMetric::FakeMetric(std::vector<FakeElement> elements, convert::Datum data,
                       pkg::timefmt::TimePoint ts, std::optional<convert::TagMap> tags,
                       std::string unit)
    : elements_(std::move(elements)),
      data_(std::move(data)),
      tags_(std::move(tags)),
      ts_(ts),
      unit_(std::move(unit)) {
  view_.reserve(elements_.size());
  // The pointers stay valid because elements_ is not changed after this.
  for (const auto& e : elements_) view_.push_back(&e);
}

FakeMetric::FakeMetric(std::string_view ns, convert::Datum data, pkg::timefmt::TimePoint ts,
                       std::optional<convert::TagMap> tags, std::string unit)
    : FakeMetric(ElementsOf(ns), std::move(data), ts, std::move(tags), std::move(unit)) {}

}  // namespace zelk::testing::nuvalto
