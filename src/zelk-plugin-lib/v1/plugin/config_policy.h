// The configuration policy a v1 plugin declares: rules of four kinds (bool, float, integer,
// string), each for one configuration key under one namespace path, required or not, with an
// optional default. The daemon checks a task's configuration against it.
//
//   ConfigPolicy policy;
//   if (auto r = policy.AddNewIntRule({"collector", "demo"}, "period", false, SetDefaultInt(60));
//       !r) return Unexpected(r.error());
//   policy.AddNewStringRule({"collector", "demo"}, "token", true);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config.h"

namespace zelk::plugin_lib::v1::plugin {

// The rules, field for field the rule messages of the protocol (`default` is spelled
// default_value here).
struct BoolRule {
  bool required = false;
  bool default_value = false;
  bool has_default = false;
};
struct FloatRule {
  bool required = false;
  double minimum = 0;
  double maximum = 0;
  double default_value = 0;
  bool has_default = false;
  bool has_min = false;
  bool has_max = false;
};
struct IntegerRule {
  bool required = false;
  int64_t minimum = 0;
  int64_t maximum = 0;
  int64_t default_value = 0;
  bool has_default = false;
  bool has_min = false;
  bool has_max = false;
};
struct StringRule {
  bool required = false;
  std::string default_value;
  bool has_default = false;
};

// The rules of one kind under one namespace path: configuration key to rule, and the path as the
// first rule added under it gave it.
template <typename Rule>
struct PolicyNode {
  std::map<std::string, Rule> rules;
  std::vector<std::string> key;
};
using BoolPolicy = PolicyNode<BoolRule>;
using FloatPolicy = PolicyNode<FloatRule>;
using IntegerPolicy = PolicyNode<IntegerRule>;
using StringPolicy = PolicyNode<StringRule>;

// Options applied to a new rule, in the order given.
using BoolRuleOpt = std::function<void(BoolRule&)>;
using FloatRuleOpt = std::function<void(FloatRule&)>;
using IntegerRuleOpt = std::function<void(IntegerRule&)>;
using StringRuleOpt = std::function<void(StringRule&)>;

BoolRuleOpt SetDefaultBool(bool v);
FloatRuleOpt SetDefaultFloat(double v);
IntegerRuleOpt SetDefaultInt(int64_t v);
StringRuleOpt SetDefaultString(std::string v);

// "Key cannot be Empty": one value, comparable by identity.
const Error& ErrEmptyKey();

class ConfigPolicy {
 public:
  // Each builder stores a rule of its kind for `key` under the path `ns` (its texts joined with
  // "."), replacing an earlier rule of the same kind, path and key. An empty key changes nothing
  // and fails with ErrEmptyKey().
  template <typename... Opts>
  Result<void> AddNewBoolRule(const std::vector<std::string>& ns, std::string_view key,
                              bool required, Opts&&... opts) {
    return AddBool(ns, key, required, {BoolRuleOpt(std::forward<Opts>(opts))...});
  }
  template <typename... Opts>
  Result<void> AddNewFloatRule(const std::vector<std::string>& ns, std::string_view key,
                               bool required, Opts&&... opts) {
    return AddFloat(ns, key, required, {FloatRuleOpt(std::forward<Opts>(opts))...});
  }
  template <typename... Opts>
  Result<void> AddNewIntRule(const std::vector<std::string>& ns, std::string_view key,
                             bool required, Opts&&... opts) {
    return AddInt(ns, key, required, {IntegerRuleOpt(std::forward<Opts>(opts))...});
  }
  template <typename... Opts>
  Result<void> AddNewStringRule(const std::vector<std::string>& ns, std::string_view key,
                                bool required, Opts&&... opts) {
    return AddString(ns, key, required, {StringRuleOpt(std::forward<Opts>(opts))...});
  }

  Result<void> AddBool(const std::vector<std::string>& ns, std::string_view key, bool required,
                       const std::vector<BoolRuleOpt>& opts);
  Result<void> AddFloat(const std::vector<std::string>& ns, std::string_view key, bool required,
                        const std::vector<FloatRuleOpt>& opts);
  Result<void> AddInt(const std::vector<std::string>& ns, std::string_view key, bool required,
                      const std::vector<IntegerRuleOpt>& opts);
  Result<void> AddString(const std::vector<std::string>& ns, std::string_view key, bool required,
                         const std::vector<StringRuleOpt>& opts);

  // Path key ("a.b") to the rules of each kind.
  const std::map<std::string, BoolPolicy>& bool_rules() const { return bool_rules_; }
  const std::map<std::string, FloatPolicy>& float_rules() const { return float_rules_; }
  const std::map<std::string, IntegerPolicy>& integer_rules() const { return integer_rules_; }
  const std::map<std::string, StringPolicy>& string_rules() const { return string_rules_; }

  // Every default, flat by configuration key: string defaults first, then bool, float and
  // integer ones, so a key with defaults of several kinds ends with the integer one, then float,
  // then bool. Within one kind, paths are taken in ascending order.
  Config GetDefaults() const;

 private:
  std::map<std::string, BoolPolicy> bool_rules_;
  std::map<std::string, FloatPolicy> float_rules_;
  std::map<std::string, IntegerPolicy> integer_rules_;
  std::map<std::string, StringPolicy> string_rules_;
};

// A policy with no rules.
inline ConfigPolicy NewConfigPolicy() { return ConfigPolicy(); }

// Stores every default of `policy` whose key `cfg` does not hold yet.
void ApplyDefaults(Config& cfg, const ConfigPolicy& policy);

}  // namespace zelk::plugin_lib::v1::plugin
