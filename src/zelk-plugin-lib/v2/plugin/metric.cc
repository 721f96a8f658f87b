/*
 * Turns a MetricValue into text in two steps: a visitor rebuilds the variant as the generic
 * pkg::value form, and Sprint prints that form. Kinds with a shape of their own get a compile-time
 * branch; plain numbers, booleans and strings fall through to the last one unchanged.
 */
#include "zelk-plugin-lib/v2/plugin/metric.h"

#include <type_traits>

#include "pkg/value/value.h"

namespace zelk::plugin_lib::v2::plugin {
namespace {

namespace value = pkg::value;

value::Value ToValue(const MetricValue& v) {
  return std::visit(
      [](const auto& x) -> value::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return value::Value();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          value::List bytes;
          bytes.reserve(x.size());
          for (uint8_t b : x) bytes.emplace_back(b);
          return value::Value(std::move(bytes));
        } else if constexpr (std::is_same_v<T, Summary>) {
          // Fields print in the order listed here and without their names: Count 3 and Sum 2.5
          // give "{3 2.5}".
          return value::Value(value::Record{.type_name = "plugin.Summary",
                                            .fields = {{"Count", x.Count}, {"Sum", x.Sum}}});
        } else if constexpr (std::is_same_v<T, Histogram>) {
          value::Map points;
          // The source map iterates by ascending bound, so the points keep that order however the
          // buckets were added.
          for (const auto& [bound, count] : x.DataPoints) points.emplace_back(bound, count);
          return value::Value(value::Record{
              .type_name = "plugin.Histogram",
              .fields = {
                  {"DataPoints", value::Value(points)}, {"Count", x.Count}, {"Sum", x.Sum}}});
        } else {
          return value::Value(x);
        }
      },
      v);
}

}  // namespace

std::string ValueText(const MetricValue& value) { return value::Sprint(ToValue(value)); }

}  // namespace zelk::plugin_lib::v2::plugin
