/*
 * Looks up typed values in a configuration map. Each getter tells a missing key from a value of
 * the wrong type by returning one of the shared error objects, which callers can tell apart by
 * identity as well as by text.
 */
#include "zelk-plugin-lib/v1/plugin/config.h"

namespace zelk::plugin_lib::v1::plugin {

using pkg::value::Value;

const Error& ErrConfigNotFound() {
  // Created on the first call and never deleted, so the reference stays valid until the program
  // ends and each call returns the same object.
  static const Error* e = new Error("config item not found");
  return *e;
}
const Error& ErrConfigNotString() {
  static const Error* e = new Error("config item is not a string");
  return *e;
}
const Error& ErrConfigNotBool() {
  static const Error* e = new Error("config item is not a boolean");
  return *e;
}
const Error& ErrConfigNotFloat() {
  static const Error* e = new Error("config item is not a float64");
  return *e;
}
const Error& ErrConfigNotInt() {
  static const Error* e = new Error("config item is not an int64");
  return *e;
}

Result<std::string> Config::GetString(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return Unexpected(ErrConfigNotFound());
  // Both checks are needed: a value of string kind whose type name is not "string" is refused too.
  if (it->second.kind() != Value::Kind::kString || it->second.type_name() != "string") {
    return Unexpected(ErrConfigNotString());
  }
  return it->second.AsString();
}

Result<bool> Config::GetBool(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return Unexpected(ErrConfigNotFound());
  if (it->second.kind() != Value::Kind::kBool) return Unexpected(ErrConfigNotBool());
  return it->second.AsBool();
}

Result<double> Config::GetFloat(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return Unexpected(ErrConfigNotFound());
  // The type name narrows the kind to 64-bit floats; an integer value fails here even if it is a
  // whole number.
  if (it->second.kind() != Value::Kind::kFloat || it->second.type_name() != "float64") {
    return Unexpected(ErrConfigNotFloat());
  }
  return it->second.AsFloat();
}

Result<int64_t> Config::GetInt(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return Unexpected(ErrConfigNotFound());
  // Other integer types share the kind but not the name, so they are refused instead of widened.
  if (it->second.kind() != Value::Kind::kInt || it->second.type_name() != "int64") {
    return Unexpected(ErrConfigNotInt());
  }
  return it->second.AsInt();
}

}  // namespace zelk::plugin_lib::v1::plugin
