/*
 * Collects rules for configuration keys and derives default values from them. The four Add methods
 * share one template, which files each rule in the map of its type under a namespace path. The
 * SetDefault functions return options that the template runs on a new rule. GetDefaults later
 * flattens the four maps into one Config, and ApplyDefaults uses it to fill gaps in a given
 * configuration.
 */
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

// Joins the parts with dots: {"a", "b"} gives "a.b", and an empty list gives an empty path.
std::string PathKey(const std::vector<std::string>& ns) {
  std::string out;
  for (size_t i = 0; i < ns.size(); ++i) {
    if (i > 0) out += '.';
    out += ns[i];
  }
  return out;
}

template <typename Rule, typename Opt>
Result<void> Add(std::map<std::string, PolicyNode<Rule>>& rules, const std::vector<std::string>& ns,
                 std::string_view key, bool required, const std::vector<Opt>& opts) {
  // Checked before the map is touched, so a refused rule leaves no empty node behind.
  if (key.empty()) return Unexpected(ErrEmptyKey());
  Rule rule;
  rule.required = required;
  for (const auto& opt : opts) {
    // An empty option is skipped, as calling an empty std::function throws. Options run in order,
    // so the last default given wins.
    if (opt) opt(rule);
  }
  auto [it, inserted] = rules.try_emplace(PathKey(ns));
  // Only a new node takes the namespace; later rules for the same path join the existing node.
  if (inserted) it->second.key = ns;
  // Adding a key again under the same path and type replaces the earlier rule, its options
  // included.
  it->second.rules.insert_or_assign(std::string(key), std::move(rule));
  return {};
}

}  // namespace

BoolRuleOpt SetDefaultBool(bool v) {
  return [v](BoolRule& r) {
    r.default_value = v;
    r.has_default = true;
  };
}

FloatRuleOpt SetDefaultFloat(double v) {
  return [v](FloatRule& r) {
    r.default_value = v;
    r.has_default = true;
  };
}

IntegerRuleOpt SetDefaultInt(int64_t v) {
  return [v](IntegerRule& r) {
    r.default_value = v;
    r.has_default = true;
  };
}

StringRuleOpt SetDefaultString(std::string v) {
  // The closure owns the text and copies it into each rule, so one option can serve several rules.
  return [v = std::move(v)](StringRule& r) {
    r.default_value = v;
    r.has_default = true;
  };
}

const Error& ErrEmptyKey() {
  static const Error* e = new Error("Key cannot be Empty");
  return *e;
}

Result<void> ConfigPolicy::AddBool(const std::vector<std::string>& ns, std::string_view key,
                                   bool required, const std::vector<BoolRuleOpt>& opts) {
  return Add(bool_rules_, ns, key, required, opts);
}

Result<void> ConfigPolicy::AddFloat(const std::vector<std::string>& ns, std::string_view key,
                                    bool required, const std::vector<FloatRuleOpt>& opts) {
  return Add(float_rules_, ns, key, required, opts);
}

Result<void> ConfigPolicy::AddInt(const std::vector<std::string>& ns, std::string_view key,
                                  bool required, const std::vector<IntegerRuleOpt>& opts) {
  return Add(integer_rules_, ns, key, required, opts);
}

Result<void> ConfigPolicy::AddString(const std::vector<std::string>& ns, std::string_view key,
                                     bool required, const std::vector<StringRuleOpt>& opts) {
  return Add(string_rules_, ns, key, required, opts);
}

// The namespace path is dropped here, so equal keys meet in one entry and the last one written
// stays. The types are visited as string, bool, float, integer: a key with both a string and an
// integer default ends up with the integer. Rules without a default add nothing, even when
// required.
Config ConfigPolicy::GetDefaults() const {
  Config out;
  for (const auto& [path, node] : string_rules_) {
    for (const auto& [key, rule] : node.rules) {
      if (rule.has_default) out.insert_or_assign(key, pkg::value::Value(rule.default_value));
    }
  }
  for (const auto& [path, node] : bool_rules_) {
    for (const auto& [key, rule] : node.rules) {
      if (rule.has_default) out.insert_or_assign(key, pkg::value::Value(rule.default_value));
    }
  }
  for (const auto& [path, node] : float_rules_) {
    for (const auto& [key, rule] : node.rules) {
      if (rule.has_default) out.insert_or_assign(key, pkg::value::Value(rule.default_value));
    }
  }
  for (const auto& [path, node] : integer_rules_) {
    for (const auto& [key, rule] : node.rules) {
      if (rule.has_default) out.insert_or_assign(key, pkg::value::Value(rule.default_value));
    }
  }
  return out;
}

void ApplyDefaults(Config& cfg, const ConfigPolicy& policy) {
  // try_emplace leaves a key that is already in cfg alone, whatever the type of its value, so
  // configured settings win over defaults.
  for (auto& [key, value] : policy.GetDefaults()) cfg.try_emplace(key, value);
}

}  // namespace zelk::plugin_lib::v1::plugin
