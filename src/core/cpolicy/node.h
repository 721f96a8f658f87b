// The policy node: the rules that apply at one namespace. It checks a configuration table
// against them, fills in defaults, gathers every failure of one check, and renders its rules as
// the table the REST API shows.
//
//   auto node = ConfigPolicyNode::New();
//   node->Add({*IntRule::New("a", true), *StringRule::New("b", false, "x")});
//   ctypes::ConfigTable table;
//   auto [done, errs] = node->Process(table);
//   // done == nullptr, errs->Errors() == {"required key missing (a)"}, table holds b = "x"
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cpolicy/rule.h"
#include "core/ctypes/ctypes.h"
#include "pkg/ctree/tree.h"
#include "pkg/errors/errors.h"

namespace zelk::core::cpolicy {

// The failures gathered by one check, in the order they were added. It has its own lock, so
// several checks may add to one collection.
class ProcessingErrors {
 public:
  ProcessingErrors() = default;
  ProcessingErrors(const ProcessingErrors& other);
  ProcessingErrors& operator=(const ProcessingErrors& other);

  void AddError(Error e);
  std::vector<Error> Errors() const;
  bool HasErrors() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Error> errors_;
};

// One display row per rule.
struct RuleTable {
  std::string Name;
  std::string Type;
  std::optional<ctypes::ConfigValue> Default;
  bool Required = false;
  std::optional<ctypes::ConfigValue> Minimum;
  std::optional<ctypes::ConfigValue> Maximum;

  // {"name":...,"type":...,"default":...,"required":...,"minimum":...,"maximum":...}; default,
  // minimum and maximum left out when absent.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
};

using RuleTableSlice = std::vector<RuleTable>;

// A JSON array of rows.
Result<std::string> MarshalJSON(const RuleTableSlice& rows);

class ConfigPolicyNode : public pkg::ctree::Node,
                         public std::enable_shared_from_this<ConfigPolicyNode> {
 public:
  // The outcome of Process and AddDefaults: the given table (completed) when no error was
  // gathered, else null; and the errors.
  struct Processed {
    ctypes::ConfigTable* table = nullptr;
    std::shared_ptr<ProcessingErrors> errors;
  };

  ConfigPolicyNode() = default;
  ConfigPolicyNode(const ConfigPolicyNode&) = delete;
  ConfigPolicyNode& operator=(const ConfigPolicyNode&) = delete;

  static std::shared_ptr<ConfigPolicyNode> New() { return std::make_shared<ConfigPolicyNode>(); }

  // Stores each rule under its key; a later rule for a key replaces the earlier one.
  void Add(std::initializer_list<RulePtr> rules);
  void Add(const std::vector<RulePtr>& rules);

  bool HasRules() const;
  // Key to default, one item for every rule that has a default.
  ctypes::ConfigTable Defaults() const;

  // Checks `table` and completes it: for every rule (in key order), a present value is
  // validated, a missing required key gives "required key missing (<key>)", a missing optional
  // key with a default receives it. Keys without a rule stay, without error. Defaults are written
  // even when errors are gathered.
  Processed Process(ctypes::ConfigTable& table) const;
  // Adds the defaults of the optional rules; a key the table already holds gives
  // "The key \"<key>\" already has a default policy for this plugin".
  Processed AddDefaults(ctypes::ConfigTable& table) const;

  // New rules of the same kinds with the same keys, required flags and defaults, but no bounds.
  // Fails with "unknown rule type" for a rule of another kind, and with
  // "could not create rule <key> type <type> " for one that cannot be made again.
  Result<std::vector<RulePtr>> CopyRules() const;

  // One row per rule, in key order.
  RuleTableSlice RulesAsTable() const;

  // A new node holding this node's rules and then `other`'s (`other`'s rule wins for a shared
  // key); neither node changes.
  std::shared_ptr<ConfigPolicyNode> Merge(const ConfigPolicyNode& other) const;

  // {"rules":{"<key>":<rule>,...}}.
  Result<std::string> MarshalJSON() const;
  // Reads that form and adds its rules to the node. A rule object whose "type" is not one of
  // "integer", "string", "bool" and "float" stops the reading with "unknown type", keeping the
  // rules read before it (in key order).
  Result<void> UnmarshalJSON(std::string_view text);
  // The same, from the "rules" value of an already parsed document.
  Result<void> AddRulesFromJson(const nlohmann::json& rules);

  // The binary object form: the rule table as one map of key to (type word, rule).
  std::string EncodeBinary() const;
  Result<void> DecodeBinary(std::string_view data);
  static Result<std::shared_ptr<ConfigPolicyNode>> Decode(pkg::ctree::BinaryReader& r);

  // Tree value operations: `other` must be a ConfigPolicyNode (anything else is a programming
  // error and throws std::logic_error). Merge gives a new node.
  std::shared_ptr<pkg::ctree::Node> Merge(const std::shared_ptr<pkg::ctree::Node>& other) override;
  void WriteJson(pkg::json::Writer& w) const override;
  void EncodeBinary(pkg::ctree::BinaryWriter& w) const override;

 private:
  std::map<std::string, RulePtr> rules_;
  mutable std::mutex mutex_;
};

}  // namespace zelk::core::cpolicy
