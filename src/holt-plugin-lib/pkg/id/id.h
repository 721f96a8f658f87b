// The identifiers by which the holt service addresses a component (ComponentID) and one running
// instance of it (InstanceID), with their validation and their text, JSON and YAML forms.
//
//   auto component = id::NewComponentID("kct.metrics");   // "invalid ID" for "1a" or "a."
//   if (!component) return Unexpected(component.error());
//   std::string text = component->String();
//
// A value made by the constructors or the readers always matches its pattern; only the default
// value (empty) may not. The two patterns are compiled once and then shared by every thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::holt_plugin_lib::pkg::id {

// The error of a text that does not match its identifier's pattern: "invalid ID".
const Error& ErrInvalidID();

// Patterns, matched in full:
//   ComponentID  ^[A-Za-z]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?$
//   InstanceID   ^([A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?)?$
class ComponentID {
 public:
  ComponentID() = default;

  const std::string& String() const { return id_; }

  // The text as a JSON string.
  nlohmann::json MarshalJSON() const;
  // The text, written as a plain YAML string scalar.
  std::string MarshalYAML() const;
  // A JSON string (the decoder's error unchanged for any other value), validated: "invalid
  // component id <text>: invalid ID". A failed read leaves the identifier as it was.
  Result<> UnmarshalJSON(std::string_view text);
  // A YAML string scalar (the decoder's error unchanged otherwise), validated: "invalid id
  // <text>: invalid ID". A failed read leaves the identifier as it was.
  Result<> UnmarshalYAML(std::string_view text);

  friend bool operator==(const ComponentID&, const ComponentID&) = default;

 private:
  friend Result<ComponentID> NewComponentID(std::string_view text);
  std::string id_;
};

class InstanceID {
 public:
  InstanceID() = default;

  const std::string& String() const { return id_; }

  nlohmann::json MarshalJSON() const;
  std::string MarshalYAML() const;
  // As ComponentID's, with "invalid instance id <text>: invalid ID" for JSON.
  Result<> UnmarshalJSON(std::string_view text);
  Result<> UnmarshalYAML(std::string_view text);

  friend bool operator==(const InstanceID&, const InstanceID&) = default;

 private:
  friend Result<InstanceID> NewInstanceID(std::string_view text);
  std::string id_;
};

Result<ComponentID> NewComponentID(std::string_view text);
Result<InstanceID> NewInstanceID(std::string_view text);

}  // namespace zelk::holt_plugin_lib::pkg::id
