/*
 * Turns JSON values from workflow manifests into versions, typed configuration values and text.
 * Numbers may arrive as raw text or as parsed JSON numbers, and the readers take both forms.
 * Failures come back as errors worded like those of a JSON decoder, and the helpers keep no state
 * between calls.
 */
#include "scheduler/wfconfig/common.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/json/to_value.h"
#include "pkg/redact/redact.h"
#include "pkg/value/value.h"

namespace zelk::scheduler::wfconfig {
namespace {

namespace ctypes = core::ctypes;
namespace json = pkg::json;

// Gives 3.0 as the integer 3 and 1.5 as a float. The range test comes before the cast because
// casting a double outside the int64 range is undefined; infinity equals its own trunc but fails
// that test.
ctypes::ConfigValue FromDouble(double f) {
  // [-2^63, 2^63) holds exactly the whole floats that fit 64 bits.
  if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    return ctypes::ConfigValueInt{static_cast<int64_t>(f)};
  }
  return ctypes::ConfigValueFloat{f};
}

}  // namespace

// Both outputs are written only after the version has parsed, so a failure leaves them as they
// were.
Result<void> ReadPluginVersion(const nlohmann::json& value, std::string& text,
                               pkg::semverutil::Version& version) {
  if (value.is_null()) return {};
  std::string number;
  if (json::IsNumber(value)) {
    number = json::NumberText(value);
  } else if (value.is_string()) {
    number = value.get<std::string>();
    if (!json::IsNumberLiteral(number)) {
      std::string quoted;
      // The first pass makes the text a JSON string, the second quotes that string again for the
      // message, so its inner quotes appear escaped.
      json::Writer::AppendString(quoted, number, false);
      std::string twice;
      json::Writer::AppendString(twice, quoted, false);
      return Fail("json: invalid number literal, trying to unmarshal " + twice + " into Number");
    }
  } else {
    return Failf("json: cannot unmarshal {} into Go value of type json.Number",
                 json::KindName(value));
  }
  Result<pkg::semverutil::Version> parsed = pkg::semverutil::FromString(number);
  if (!parsed) return Fail(parsed.error());
  text = std::move(number);
  version = std::move(*parsed);
  return {};
}

Result<ctypes::ConfigValue> ConfigNumber(const nlohmann::json& value) {
  // A raw number is classified from its own text, so a large integer does not pass through a
  // double and lose digits.
  if (json::IsRawNumber(value)) {
    const json::NumberLiteral n = json::ClassifyNumber(json::RawNumberText(value));
    switch (n.kind) {
      case json::NumberLiteral::Kind::kInt:
        return ctypes::ConfigValueInt{n.i};
      case json::NumberLiteral::Kind::kFloat:
        return FromDouble(n.f);
      case json::NumberLiteral::Kind::kNone:
        break;
    }
    // Reached only for kNone, the kind that carries neither an integer nor a float.
    return Failf("json: cannot unmarshal number {} into Go value of type float64",
                 json::RawNumberText(value));
  }
  if (value.is_number_integer()) return ctypes::ConfigValueInt{value.get<int64_t>()};
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX))
      return ctypes::ConfigValueInt{static_cast<int64_t>(u)};
    return ctypes::ConfigValueFloat{static_cast<double>(u)};
  }
  if (value.is_number_float()) return FromDouble(value.get<double>());
  return Failf("json: cannot unmarshal {} into Go value of type float64", json::KindName(value));
}

std::string ValueText(const nlohmann::json& value) {
  return pkg::value::SprintPlus(json::ToValue(value));
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass through unchanged.
std::string ToLower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Builds a masked copy under the same keys and leaves the given table untouched.
std::map<std::string, nlohmann::json> MaskConfig(
    const std::map<std::string, nlohmann::json>& table) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [key, value] : table) out.emplace(key, pkg::redact::MaskMember(key, value));
  return out;
}

}  // namespace zelk::scheduler::wfconfig
