#include "zelk-plugin-lib/v2/plugin/value_json.h"

#include <openssl/evp.h>

#include <string>
#include <type_traits>
#include <variant>

namespace zelk::plugin_lib::v2::plugin {
namespace {

std::string Base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<void> PutValueJSON(pkg::json::Writer& w, const MetricValue& value) {
  return std::visit(
      [&w](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.String(Base64(v));
        } else if constexpr (std::is_same_v<T, Summary>) {
          w.BeginObject().Field("Count", v.Count).Field("Sum", v.Sum).EndObject();
        } else if constexpr (std::is_same_v<T, Histogram>) {
          return Fail("json: unsupported type: map[float64]float64");
        } else {
          w.Put(v);
        }
        return {};
      },
      value);
}

}  // namespace zelk::plugin_lib::v2::plugin
