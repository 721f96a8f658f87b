// Typed configuration values: the five kinds a plugin's configuration item can have, with their
// type words and their JSON forms (the plain value: an integer 5 is written 5).
//
//   ConfigValue v = ConfigValueInt{5};
//   v.Type();           // "integer"
//   v.Get<ConfigValueInt>()->Value;  // 5
//   v.MarshalJSON();    // "5"
//
// Values are small and cheap to copy; an interface value shares the JSON tree it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json
namespace zelk::pkg::ctree {
class BinaryWriter;
class BinaryReader;
}  // namespace zelk::pkg::ctree

namespace zelk::core::ctypes {

inline constexpr std::string_view kTypeInteger = "integer";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeFloat = "float";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeInterface = "interface{}";

struct ConfigValueInt {
  int64_t Value = 0;
  std::string_view Type() const { return kTypeInteger; }
};

struct ConfigValueStr {
  std::string Value;
  std::string_view Type() const { return kTypeString; }
};

struct ConfigValueFloat {
  double Value = 0;
  std::string_view Type() const { return kTypeFloat; }
};

struct ConfigValueBool {
  bool Value = false;
  std::string_view Type() const { return kTypeBool; }
};

// Any other value: a JSON value tree (null, a list or an object), shared between copies and
// never changed once held. Numbers read from JSON text stay raw numbers in it (see pkg/json), so
// writing the tree again gives the digits it was read with. An empty pointer holds nothing and
// writes null.
struct ConfigValueInterface {
  std::shared_ptr<const nlohmann::json> Value;
  std::string_view Type() const { return kTypeInterface; }
};

class ConfigValue {
 public:
  using Variant = std::variant<ConfigValueInt, ConfigValueStr, ConfigValueFloat, ConfigValueBool,
                               ConfigValueInterface>;

  ConfigValue(ConfigValueInt v) : v_(v) {}                   // NOLINT: each kind is a value
  ConfigValue(ConfigValueStr v) : v_(std::move(v)) {}        // NOLINT
  ConfigValue(ConfigValueFloat v) : v_(v) {}                 // NOLINT
  ConfigValue(ConfigValueBool v) : v_(v) {}                  // NOLINT
  ConfigValue(ConfigValueInterface v) : v_(std::move(v)) {}  // NOLINT

  // An interface value holding a copy of `v`.
  static ConfigValue Interface(const nlohmann::json& v);
  static ConfigValue Interface(nlohmann::json&& v);

  // The type word: "integer", "string", "float", "bool" or "interface{}".
  std::string_view Type() const;

  template <typename K>
  bool Is() const {
    return std::holds_alternative<K>(v_);
  }
  // The kind's record, or null when the value is of another kind.
  template <typename K>
  const K* Get() const {
    return std::get_if<K>(&v_);
  }
  const Variant& variant() const { return v_; }

  // Writes the plain JSON form; a NaN or infinite float leaves the writer's error.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;

  void EncodeBinary(pkg::ctree::BinaryWriter& w) const;
  static Result<ConfigValue> DecodeBinary(pkg::ctree::BinaryReader& r);

  // Same kind and same value (interface values by their JSON trees, raw numbers by digits).
  friend bool operator==(const ConfigValue& a, const ConfigValue& b);

 private:
  Variant v_;
};

// A configuration table: key to value, iterated in ascending byte order of the keys.
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

// {"key":value,...} with the keys in ascending order.
void WriteTable(pkg::json::Writer& w, const ConfigTable& table);

}  // namespace zelk::core::ctypes
