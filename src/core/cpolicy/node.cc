/*
 * Keeps the rules of a policy node in a map by key and applies them to config tables. Rules come
 * in through Add, JSON or the binary form, and go out as table rows, JSON, binary, copies or a
 * merged node. Process checks a table against the rules and fills its gaps, while AddDefaults only
 * collects defaults; both report through a ProcessingErrors. Methods that touch the rules of a
 * node already in use hold its mutex_, and methods built on those, such as MarshalJSON and
 * AddRulesFromJson, leave the locking to them.
 */
#include "core/cpolicy/node.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/ctree/binary.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::cpolicy {

namespace json = pkg::json;
using ctypes::ConfigTable;
using ctypes::ConfigValue;

// Processing errors.

ProcessingErrors::ProcessingErrors(const ProcessingErrors& other) {
  // The other object's lock must cover the copy, so errors_ is assigned here and not in an
  // initialiser list. The new object needs no lock, as no other thread can see it yet.
  std::lock_guard lock(other.mutex_);
  errors_ = other.errors_;
}

ProcessingErrors& ProcessingErrors::operator=(const ProcessingErrors& other) {
  if (this == &other) return *this;
  // Errors() releases the other object's lock before this one's is taken. With one lock held at a
  // time, a = b and b = a on two threads cannot deadlock.
  std::vector<Error> copy = other.Errors();
  std::lock_guard lock(mutex_);
  errors_ = std::move(copy);
  return *this;
}

void ProcessingErrors::AddError(Error e) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(e));
}

std::vector<Error> ProcessingErrors::Errors() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which the caller can walk without the lock while other threads add errors.
  return errors_;
}

bool ProcessingErrors::HasErrors() const {
  std::lock_guard lock(mutex_);
  return !errors_.empty();
}

// Rule rows.

void RuleTable::WriteJson(json::Writer& w) const {
  w.BeginObject().Field("name", Name).Field("type", Type);
  // Default, minimum and maximum are left out when unset, which keeps "no default" distinct from a
  // default of 0 or false.
  if (Default) {
    w.Key("default");
    Default->WriteJson(w);
  }
  w.Field("required", Required);
  if (Minimum) {
    w.Key("minimum");
    Minimum->WriteJson(w);
  }
  if (Maximum) {
    w.Key("maximum");
    Maximum->WriteJson(w);
  }
  w.EndObject();
}

Result<std::string> RuleTable::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

Result<std::string> MarshalJSON(const RuleTableSlice& rows) {
  json::Writer w;
  w.BeginArray();
  for (const auto& r : rows) r.WriteJson(w);
  w.EndArray();
  return std::move(w).Finish();
}

// Policy nodes.

void ConfigPolicyNode::Add(std::initializer_list<RulePtr> rules) {
  std::lock_guard lock(mutex_);
  for (const auto& r : rules) {
    // Null rules are skipped. A rule whose key is already present replaces the earlier one.
    if (r) rules_.insert_or_assign(r->Key(), r);
  }
}

void ConfigPolicyNode::Add(const std::vector<RulePtr>& rules) {
  std::lock_guard lock(mutex_);
  for (const auto& r : rules) {
    if (r) rules_.insert_or_assign(r->Key(), r);
  }
}

bool ConfigPolicyNode::HasRules() const {
  std::lock_guard lock(mutex_);
  return !rules_.empty();
}

ConfigTable ConfigPolicyNode::Defaults() const {
  std::lock_guard lock(mutex_);
  ConfigTable out;
  for (const auto& [k, r] : rules_) {
    // Takes the default of a required rule too, which AddDefaults does not.
    if (auto d = r->Default()) out.insert_or_assign(k, std::move(*d));
  }
  return out;
}

// Works on the caller's table in place and gathers all errors instead of stopping at the first. A
// present value is validated, a missing required key is an error, and another missing key gets its
// default if there is one. With a required "user" and an optional "port" defaulting to 80, an
// empty table yields one error for "user", yet "port" is still set to 80. The result then carries
// a null table pointer, so callers must test it before use.
ConfigPolicyNode::Processed ConfigPolicyNode::Process(ConfigTable& table) const {
  std::lock_guard lock(mutex_);
  auto errors = std::make_shared<ProcessingErrors>();
  for (const auto& [k, r] : rules_) {
    auto it = table.find(k);
    if (it != table.end()) {
      if (auto v = r->Validate(it->second); !v) errors->AddError(v.error());
    } else if (r->Required()) {
      errors->AddError(Errorf("required key missing ({})", k));
    } else if (auto d = r->Default()) {
      table.insert_or_assign(k, std::move(*d));
    }
  }
  // Braced initialisers are evaluated left to right, so HasErrors() is read before errors is moved
  // away. The returned pointer refers to the caller's table, not to a copy.
  return Processed{errors->HasErrors() ? nullptr : &table, std::move(errors)};
}

// Here a key already in the table is an error, whether or not its rule is required, and its value
// is left alone. Calling this twice on one table with a rule "port" defaulting to 80 adds the key
// first and reports it the second time. Required rules add nothing, and no value is validated.
ConfigPolicyNode::Processed ConfigPolicyNode::AddDefaults(ConfigTable& table) const {
  std::lock_guard lock(mutex_);
  auto errors = std::make_shared<ProcessingErrors>();
  for (const auto& [k, r] : rules_) {
    if (table.contains(k)) {
      errors->AddError(Errorf("The key \"{}\" already has a default policy for this plugin", k));
    } else if (!r->Required()) {
      if (auto d = r->Default()) table.insert_or_assign(k, std::move(*d));
    }
  }
  return Processed{errors->HasErrors() ? nullptr : &table, std::move(errors)};
}

namespace {

// Builds a new rule object through the New of the rule's concrete type, found by trying each cast
// in turn. A new kind of rule needs its own branch here, or copying a node that holds one fails.
Result<RulePtr> CopyRule(const Rule& r) {
  auto again = [&r](auto made) -> Result<RulePtr> {
    if (!made) return Failf("could not create rule {} type {} ", r.Key(), r.Type());
    return RulePtr(std::move(*made));
  };
  auto d = r.Default();
  if (dynamic_cast<const StringRule*>(&r) != nullptr) {
    std::optional<std::string> def;
    if (d) def = d->Get<ctypes::ConfigValueStr>()->Value;
    return again(StringRule::New(r.Key(), r.Required(), std::move(def)));
  }
  if (dynamic_cast<const BoolRule*>(&r) != nullptr) {
    std::optional<bool> def;
    if (d) def = d->Get<ctypes::ConfigValueBool>()->Value;
    return again(BoolRule::New(r.Key(), r.Required(), def));
  }
  if (dynamic_cast<const IntRule*>(&r) != nullptr) {
    std::optional<int64_t> def;
    if (d) def = d->Get<ctypes::ConfigValueInt>()->Value;
    return again(IntRule::New(r.Key(), r.Required(), def));
  }
  if (dynamic_cast<const FloatRule*>(&r) != nullptr) {
    std::optional<double> def;
    if (d) def = d->Get<ctypes::ConfigValueFloat>()->Value;
    return again(FloatRule::New(r.Key(), r.Required(), def));
  }
  return Fail("unknown rule type");
}

}  // namespace

Result<std::vector<RulePtr>> ConfigPolicyNode::CopyRules() const {
  std::lock_guard lock(mutex_);
  std::vector<RulePtr> out;
  out.reserve(rules_.size());
  for (const auto& [k, r] : rules_) {
    auto c = CopyRule(*r);
    // One rule that cannot be copied fails the whole call; no partial list is returned.
    if (!c) return Unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

RuleTableSlice ConfigPolicyNode::RulesAsTable() const {
  std::lock_guard lock(mutex_);
  RuleTableSlice out;
  out.reserve(rules_.size());
  for (const auto& [k, r] : rules_) {
    out.push_back(RuleTable{.Name = r->Key(),
                            .Type = std::string(r->Type()),
                            .Default = r->Default(),
                            .Required = r->Required(),
                            .Minimum = r->Minimum(),
                            .Maximum = r->Maximum()});
  }
  return out;
}

// Rules of the other node win where both have the key: {a, b} merged with {b, c} gives a from this
// node, b and c from the other. Neither input changes. Each map is copied under its own lock, one
// after the other, so merging a node with itself or two nodes crosswise cannot deadlock.
std::shared_ptr<ConfigPolicyNode> ConfigPolicyNode::Merge(const ConfigPolicyNode& other) const {
  std::map<std::string, RulePtr> mine;
  {
    std::lock_guard lock(mutex_);
    mine = rules_;
  }
  std::map<std::string, RulePtr> theirs;
  {
    std::lock_guard lock(other.mutex_);
    theirs = other.rules_;
  }
  for (auto& [k, r] : theirs) mine.insert_or_assign(k, std::move(r));
  auto out = New();
  // No lock is needed, as the new node is not yet shared.
  out->rules_ = std::move(mine);
  return out;
}

std::shared_ptr<pkg::ctree::Node> ConfigPolicyNode::Merge(
    const std::shared_ptr<pkg::ctree::Node>& other) {
  // A null pointer also ends up null after the cast, so it throws just like a node of another
  // type.
  const auto* node = dynamic_cast<const ConfigPolicyNode*>(other.get());
  if (node == nullptr) {
    throw std::logic_error("a policy node can only merge another policy node");
  }
  return Merge(*node);
}

void ConfigPolicyNode::WriteJson(json::Writer& w) const {
  std::lock_guard lock(mutex_);
  w.BeginObject().Key("rules").BeginObject();
  for (const auto& [k, r] : rules_) {
    w.Key(k);
    r->WriteJson(w);
  }
  w.EndObject().EndObject();
}

Result<std::string> ConfigPolicyNode::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

namespace {

Error OutOfRange(const nlohmann::json& v) {
  return Errorf("json: cannot unmarshal number {} into Go value of type float64",
                json::RawNumberText(v));
}

// A rule's number member as a float; anything that is no number counts as 0.
Result<double> FloatMember(const nlohmann::json& v) {
  if (json::IsRawNumber(v)) {
    double f = 0;
    if (!json::ParseFloat64(json::RawNumberText(v), f)) return Unexpected(OutOfRange(v));
    return f;
  }
  if (v.is_number()) return v.get<double>();
  return 0.0;
}

// A rule's number member as an integer, its fraction dropped; anything that is no number counts
// as 0. Integer literals are taken exactly; floats beyond int64's range saturate.
Result<int64_t> IntMember(const nlohmann::json& v) {
  if (json::IsRawNumber(v)) {
    int64_t i = 0;
    // Tried before the float path to keep large values exact: 9007199254740993 would turn into
    // 9007199254740992 as a double.
    if (json::ParseInt64(json::RawNumberText(v), i)) return i;
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    return v.get<int64_t>();
  }
  auto f = FloatMember(v);
  if (!f) return Unexpected(f.error());
  double t = std::trunc(*f);
  // The bound is 2^63, one above int64's maximum, which a double cannot hold exactly. Casting a
  // double outside the range is undefined behaviour, so both ends are caught before the cast.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// The type member picks the rule class, and a missing or unknown type is an error. An ill-typed
// "required" counts as false. A default of null depends on the type: 0 for numbers, false for a
// bool, none for a string.
Result<RulePtr> ReadRule(const std::string& key, const nlohmann::json& obj) {
  bool required = false;
  if (auto it = obj.find("required"); it != obj.end() && it->is_boolean()) {
    required = it->get<bool>();
  }
  std::string type;
  if (auto it = obj.find("type"); it != obj.end() && it->is_string()) type = it->get<std::string>();
  auto member = [&obj](const char* name) -> const nlohmann::json* {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  const nlohmann::json* def = member("default");
  if (type == ctypes::kTypeInteger) {
    std::optional<int64_t> d;
    if (def) {
      auto v = IntMember(*def);
      if (!v) return Unexpected(v.error());
      d = *v;
    }
    auto rule = IntRule::New(key, required, d);
    if (!rule) return Unexpected(rule.error());
    if (const auto* m = member("minimum")) {
      auto v = IntMember(*m);
      if (!v) return Unexpected(v.error());
      (*rule)->SetMinimum(*v);
    }
    if (const auto* m = member("maximum")) {
      auto v = IntMember(*m);
      if (!v) return Unexpected(v.error());
      (*rule)->SetMaximum(*v);
    }
    return RulePtr(std::move(*rule));
  }
  if (type == ctypes::kTypeFloat) {
    std::optional<double> d;
    if (def) {
      auto v = FloatMember(*def);
      if (!v) return Unexpected(v.error());
      d = *v;
    }
    auto rule = FloatRule::New(key, required, d);
    if (!rule) return Unexpected(rule.error());
    if (const auto* m = member("minimum")) {
      auto v = FloatMember(*m);
      if (!v) return Unexpected(v.error());
      (*rule)->SetMinimum(*v);
    }
    if (const auto* m = member("maximum")) {
      auto v = FloatMember(*m);
      if (!v) return Unexpected(v.error());
      (*rule)->SetMaximum(*v);
    }
    return RulePtr(std::move(*rule));
  }
  if (type == ctypes::kTypeString) {
    std::optional<std::string> d;
    // An empty string counts as no default, just like a value that is not a string.
    if (def && def->is_string() && !def->get_ref<const std::string&>().empty()) {
      d = def->get<std::string>();
    }
    auto rule = StringRule::New(key, required, std::move(d));
    if (!rule) return Unexpected(rule.error());
    return RulePtr(std::move(*rule));
  }
  if (type == ctypes::kTypeBool) {
    std::optional<bool> d;
    if (def) d = def->is_boolean() && def->get<bool>();
    auto rule = BoolRule::New(key, required, d);
    if (!rule) return Unexpected(rule.error());
    return RulePtr(std::move(*rule));
  }
  return Fail("unknown type");
}

}  // namespace

// Anything but an object adds nothing and still succeeds, and entries with an empty key or a
// non-object value are passed over. Rules are added one by one, so those ahead of a failing entry
// stay in the node.
Result<void> ConfigPolicyNode::AddRulesFromJson(const nlohmann::json& rules) {
  if (!rules.is_object()) return {};
  for (const auto& item : rules.items()) {
    if (item.key().empty() || !item.value().is_object()) continue;
    auto rule = ReadRule(item.key(), item.value());
    if (!rule) return Unexpected(rule.error());
    Add({*rule});
  }
  return {};
}

Result<void> ConfigPolicyNode::UnmarshalJSON(std::string_view text) {
  // Raw numbers keep their text, so ReadRule can parse them as integer or float once it knows the
  // rule's type. The rules read are added to those already present, whereas DecodeBinary replaces
  // them.
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (!doc) return Unexpected(doc.error());
  auto it = doc->find("rules");
  if (it == doc->end()) return {};
  return AddRulesFromJson(*it);
}

void ConfigPolicyNode::EncodeBinary(pkg::ctree::BinaryWriter& w) const {
  std::lock_guard lock(mutex_);
  // The count goes first, then key and rule in turn; ReadRules depends on exactly this order.
  w.Map(rules_.size());
  for (const auto& [k, r] : rules_) {
    w.String(k);
    EncodeRuleBinary(*r, w);
  }
}

std::string ConfigPolicyNode::EncodeBinary() const {
  pkg::ctree::BinaryWriter w;
  EncodeBinary(w);
  return std::move(w).Take();
}

namespace {

Result<std::map<std::string, RulePtr>> ReadRules(pkg::ctree::BinaryReader& r) {
  auto n = r.Map();
  if (!n) return Unexpected(n.error());
  std::map<std::string, RulePtr> rules;
  for (size_t i = 0; i < *n; i++) {
    auto k = r.String();
    if (!k) return Unexpected(k.error());
    auto rule = DecodeRuleBinary(r);
    if (!rule) return Unexpected(rule.error());
    rules.insert_or_assign(std::move(*k), std::move(*rule));
  }
  return rules;
}

}  // namespace

Result<void> ConfigPolicyNode::DecodeBinary(std::string_view data) {
  pkg::ctree::BinaryReader r(data);
  auto rules = ReadRules(r);
  if (!rules) return Unexpected(rules.error());
  // The rules are replaced only after the read and Finish have both succeeded, so a failure leaves
  // the node as it was.
  if (auto f = r.Finish(); !f) return f;
  std::lock_guard lock(mutex_);
  rules_ = std::move(*rules);
  return {};
}

// Does not call Finish, so the caller can go on reading from the same reader after this node.
Result<std::shared_ptr<ConfigPolicyNode>> ConfigPolicyNode::Decode(pkg::ctree::BinaryReader& r) {
  auto rules = ReadRules(r);
  if (!rules) return Unexpected(rules.error());
  auto node = New();
  node->rules_ = std::move(*rules);
  return node;
}

}  // namespace zelk::core::cpolicy
