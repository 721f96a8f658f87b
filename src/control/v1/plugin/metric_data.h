// Metric data kinds that a plain value cannot tell apart by itself: opaque bytes and the signed
// integer of the platform's width. Both travel as ordinary values with a type name of their own,
// so conversions and JSON writers can recognise them.
//
//   Value v = BytesData("\x01\x02");   // IsBytesData(v) is true; AsString() holds the bytes
//   Value n = PlatformIntData(7);      // TypeName(n) is "int"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/value/value.h"

namespace zelk::control::v1::plugin {

// The type names of the two kinds.
inline constexpr std::string_view kBytesTypeName = "[]uint8";
inline constexpr std::string_view kPlatformIntTypeName = "int";

inline pkg::value::Value BytesData(std::string bytes) {
  return pkg::value::Value::Named(pkg::value::Value(std::move(bytes)), std::string(kBytesTypeName));
}
inline bool IsBytesData(const pkg::value::Value& v) {
  return v.kind() == pkg::value::Value::Kind::kString && v.type_name() == kBytesTypeName;
}

inline pkg::value::Value PlatformIntData(int64_t n) {
  return pkg::value::Value::Named(pkg::value::Value(n), std::string(kPlatformIntTypeName));
}

}  // namespace zelk::control::v1::plugin
