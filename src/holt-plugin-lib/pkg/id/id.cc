#include "holt-plugin-lib/pkg/id/id.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"

namespace zelk::holt_plugin_lib::pkg::id {
namespace {

namespace json = ::zelk::pkg::json;

struct Patterns {
  RE2 component{"^[A-Za-z]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?$"};
  RE2 instance{"^([A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?)?$"};
};

// Built on the first validation of either kind; read-only afterwards.
const Patterns& CompiledPatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

bool ValidComponent(std::string_view text) {
  return RE2::FullMatch(text, CompiledPatterns().component);
}

bool ValidInstance(std::string_view text) {
  return RE2::FullMatch(text, CompiledPatterns().instance);
}

// The YAML form of an identifier: bare, except the words YAML reads as null, which are quoted so
// that they read back as themselves.
std::string YAMLText(const std::string& id) {
  if (id == "null" || id == "Null" || id == "NULL") return "\"" + id + "\"";
  return id;
}

Result<std::string> JSONString(std::string_view text) {
  std::string s;
  if (auto r = json::Decode(text, s); !r) return Unexpected(r.error());
  return s;
}

// The text of a YAML string scalar; a null reads as the empty text, a list or map fails.
Result<std::string> YAMLString(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return std::string();
      case YAML::NodeType::Scalar:
        return node.Scalar();
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into string",
                     node.Mark().line + 1, node.IsMap() ? "map" : "seq");
    }
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return std::string();
}

}  // namespace

const Error& ErrInvalidID() {
  static const Error* err = new Error("invalid ID");
  return *err;
}

Result<ComponentID> NewComponentID(std::string_view text) {
  if (!ValidComponent(text)) return Fail(ErrInvalidID());
  ComponentID id;
  id.id_ = std::string(text);
  return id;
}

Result<InstanceID> NewInstanceID(std::string_view text) {
  if (!ValidInstance(text)) return Fail(ErrInvalidID());
  InstanceID id;
  id.id_ = std::string(text);
  return id;
}

nlohmann::json ComponentID::MarshalJSON() const { return id_; }
std::string ComponentID::MarshalYAML() const { return YAMLText(id_); }

Result<> ComponentID::UnmarshalJSON(std::string_view text) {
  auto s = JSONString(text);
  if (!s) return Unexpected(s.error());
  auto id = NewComponentID(*s);
  if (!id) return Fail(Wrapf(id.error(), "invalid component id {}: {}", *s));
  *this = std::move(*id);
  return {};
}

Result<> ComponentID::UnmarshalYAML(std::string_view text) {
  auto s = YAMLString(text);
  if (!s) return Unexpected(s.error());
  auto id = NewComponentID(*s);
  if (!id) return Fail(Wrapf(id.error(), "invalid id {}: {}", *s));
  *this = std::move(*id);
  return {};
}

nlohmann::json InstanceID::MarshalJSON() const { return id_; }
std::string InstanceID::MarshalYAML() const { return YAMLText(id_); }

Result<> InstanceID::UnmarshalJSON(std::string_view text) {
  auto s = JSONString(text);
  if (!s) return Unexpected(s.error());
  auto id = NewInstanceID(*s);
  if (!id) return Fail(Wrapf(id.error(), "invalid instance id {}: {}", *s));
  *this = std::move(*id);
  return {};
}

Result<> InstanceID::UnmarshalYAML(std::string_view text) {
  auto s = YAMLString(text);
  if (!s) return Unexpected(s.error());
  auto id = NewInstanceID(*s);
  if (!id) return Fail(Wrapf(id.error(), "invalid id {}: {}", *s));
  *this = std::move(*id);
  return {};
}

}  // namespace zelk::holt_plugin_lib::pkg::id
