/*
 * Converts a JSON tree into printable values by recursion, and writes a single such value through
 * a Writer. Raw numbers are recognised before the type switch, since nlohmann sees them as binary
 * values and the switch would turn them into nil. The two directions are not inverses: a list or
 * map is written back as one string of its printed text.
 */
#include "pkg/json/to_value.h"

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::pkg::json {

value::Value ToValue(const nlohmann::json& v) {
  if (IsRawNumber(v)) {
    const NumberLiteral n = ClassifyNumber(RawNumberText(v));
    switch (n.kind) {
      case NumberLiteral::Kind::kInt:
        return n.i;
      case NumberLiteral::Kind::kFloat:
        return n.f;
      case NumberLiteral::Kind::kNone:
        // The literal is copied into a string because RawNumberText returns only a view.
        return value::Value::Stringer(std::string(RawNumberText(v)), "json.Number");
    }
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      value::List list;
      list.reserve(v.size());
      for (const auto& e : v) list.push_back(ToValue(e));
      return list;
    }
    case nlohmann::json::value_t::object: {
      value::Map map;
      map.reserve(v.size());
      // nlohmann objects hold each key once and iterate in key order, so the entries arrive sorted
      // and without duplicates.
      for (const auto& [key, e] : v.items()) map.emplace_back(key, ToValue(e));
      return map;
    }
    // Reached by binary values that are not raw numbers and by discarded values.
    default:
      return {};
  }
}

void WriteValue(Writer& w, const value::Value& v) {
  switch (v.kind()) {
    case value::Value::Kind::kBool:
      w.Bool(v.AsBool());
      break;
    case value::Value::Kind::kInt:
      w.Int(v.AsInt());
      break;
    case value::Value::Kind::kUint:
      w.Uint(v.AsUint());
      break;
    case value::Value::Kind::kFloat:
      w.Double(v.AsFloat());
      break;
    case value::Value::Kind::kString:
      w.String(v.AsString());
      break;
    case value::Value::Kind::kNil:
      w.Null();
      break;
    default:
      w.String(value::Sprint(v));
  }
}

}  // namespace zelk::pkg::json
