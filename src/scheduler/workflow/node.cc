/*
 * Gives workflow nodes their plugin key and their indented text. Node::String writes the lines
 * both node kinds share and then calls the virtual WriteChildren, which adds nothing in the base
 * class and which a process node overrides to call String on its children, so a branch is written
 * depth first. The constructor keeps the configuration pointer non-null, and String relies on
 * that.
 */
#include "scheduler/workflow/node.h"

#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/plugin/key.h"
#include "pkg/json/to_value.h"
#include "pkg/value/value.h"

namespace zelk::scheduler::workflow {
namespace {

// A typed configuration value as its record prints with field names: {Value:5}.
std::string ConfigValueText(const core::ctypes::ConfigValue& v) {
  namespace ctypes = core::ctypes;
  pkg::value::Value inner = std::visit(
      [](const auto& k) -> pkg::value::Value {
        using K = std::decay_t<decltype(k)>;
        // This kind keeps its JSON behind a pointer, so a null pointer gives an empty value
        // instead of being dereferenced.
        if constexpr (std::is_same_v<K, ctypes::ConfigValueInterface>) {
          return k.Value ? pkg::json::ToValue(*k.Value) : pkg::value::Value();
        } else {
          return k.Value;
        }
      },
      v.variant());
  return pkg::value::SprintPlus(
      pkg::value::Record{.type_name = "ctypes.ConfigValue", .fields = {{"Value", inner}}});
}

}  // namespace

Node::Node(std::string name, std::string binary_name, core::plugin::RuntimeKind runtime_kind,
           pkg::semverutil::Version version, std::shared_ptr<core::cdata::ConfigDataNode> config,
           std::string target)
    : name_(std::move(name)),
      binary_name_(std::move(binary_name)),
      runtime_kind_(runtime_kind),
      version_(std::move(version)),
      config_(config ? std::move(config) : core::cdata::ConfigDataNode::New()),
      target_(std::move(target)) {}

std::string Node::Key() const { return core::plugin::NewKeyV1(TypeName(), name_, version_); }

std::string Node::String(std::initializer_list<std::string_view> texts) const {
  std::string_view prefix = texts.size() > 0 ? *texts.begin() : std::string_view();
  std::string out = fmt::format("{}Name: {}\n{}   Version: {}\n{}   Config:\n", prefix, name_,
                                prefix, version_.String(), prefix);
  // Iterates over a copy, as the values in a shared configuration node can change after reading.
  for (const auto& [key, value] : config_->TableCopy()) {
    out += fmt::format("{}      {}={}\n", prefix, key, ConfigValueText(value));
  }
  WriteChildren(out, prefix);
  return out;
}

void Node::WriteChildren(std::string&, std::string_view) const {}

void ProcessNode::WriteChildren(std::string& out, std::string_view prefix) const {
  // Six blanks per level: with a prefix of 6, a child's Name starts after 12. The string is named
  // because String takes only a view of it, which must stay valid through both loops.
  const std::string child_prefix = std::string(prefix) + "      ";
  out += fmt::format("{}   (Processors): \n", prefix);
  for (const auto& n : ProcessNodes) out += n->String({child_prefix});
  out += fmt::format("{}   (Publishers): \n", prefix);
  for (const auto& n : PublishNodes) out += n->String({child_prefix});
}

}  // namespace zelk::scheduler::workflow
