/*
 * Wraps Duration::UnmarshalJSON as a codec for record readers, converting numbers with
 * ToNativeNumbers first and handing on the error of either step.
 */
#include "zelk-nvutils/time/duration_json.h"

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::nvutils::time {

pkg::json::Codec<Duration> DurationCodec() {
  return pkg::json::Custom<Duration>("Duration", [](const nlohmann::json& v, Duration& out) {
    auto native = pkg::json::ToNativeNumbers(v);
    if (!native) return Result<void>(Unexpected(native.error()));
    return out.UnmarshalJSON(*native);
  });
}

}  // namespace zelk::nvutils::time
