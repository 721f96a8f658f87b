/*
 * Writes one MetricValue to a JSON writer, choosing the form at compile time from the alternative
 * the variant holds.
 */
#include "zelk-plugin-lib/v2/plugin/value_json.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/base64/base64.h"

namespace zelk::plugin_lib::v2::plugin {

Result<void> PutValueJSON(pkg::json::Writer& w, const MetricValue& value) {
  return std::visit(
      [&w](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // The encoder takes text, so the bytes are viewed as characters without a copy.
          w.String(pkg::base64::EncodeStd(
              std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
        } else if constexpr (std::is_same_v<T, Summary>) {
          w.BeginObject().Field("Count", v.Count).Field("Sum", v.Sum).EndObject();
        } else if constexpr (std::is_same_v<T, Histogram>) {
          // Fails before touching the writer, so nothing of the histogram is written.
          return Fail("json: unsupported type: map[float64]float64");
        } else {
          w.Put(v);
        }
        // Success here means only that the kind is supported; errors the writer recorded must be
        // asked of the writer.
        return {};
      },
      value);
}

}  // namespace zelk::plugin_lib::v2::plugin
