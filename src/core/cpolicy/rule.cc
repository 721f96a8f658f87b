/*
 * Implements the string, bool, integer and float rules: each checks one configuration value and
 * can be written as JSON or binary. The base class writes both forms from what the kind returns
 * for Default(), Minimum() and Maximum(). In binary, EncodeRuleBinary puts a type word before the
 * rule's body, and DecodeRuleBinary uses it to choose the decoder. Fields carry no names there, so
 * encoder and decoders must keep the same order. The decoders build their rules through New, so
 * the check for an empty key covers them too.
 */
#include "core/cpolicy/rule.h"

#include <cmath>

#include <fmt/core.h>

#include "pkg/ctree/binary.h"
#include "pkg/json/writer.h"
#include "pkg/value/value.h"

// g++ 12 with sanitizers warns that the text of a ConfigValueStr may be read uninitialized
// when a value of another kind is moved into an optional; the variant only moves its active
// member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::core::cpolicy {

namespace json = pkg::json;
using ctypes::ConfigValue;

namespace {

// %f: six decimals.
std::string SixDecimals(double v) { return pkg::value::FormatFloat(v, 'f', 6); }

// Exact comparisons of a float with an integer bound (converting the bound to a double would
// round bounds beyond 2^53). NaN compares false, as it does with float bounds.
constexpr double kTwo63 = 9223372036854775808.0;

// The range tests must come before the cast, because converting a double outside int64's range is
// undefined behaviour. With a bound of 1, 0.5 has floor 0 and is below, while 1.5 has floor 1 and
// is not.
bool FloatBelow(double f, int64_t bound) {
  if (std::isnan(f)) return false;
  // The lower test is strict because -2^63 itself fits in int64; 2^63 does not, hence the >= in
  // the next test.
  if (f < -kTwo63) return true;
  if (f >= kTwo63) return false;
  // f is within int64's range: f < bound exactly when floor(f) < bound.
  return static_cast<int64_t>(std::floor(f)) < bound;
}

// Mirrors FloatBelow with ceil in place of floor. With a bound of 10, 10.2 rounds up to 11 and is
// above, while 10.0 stays 10 and is not.
bool FloatAbove(double f, int64_t bound) {
  if (std::isnan(f)) return false;
  if (f >= kTwo63) return true;
  if (f < -kTwo63) return false;
  // f > bound exactly when ceil(f) > bound; ceil(f) stays below 2^63 since doubles that close to
  // it are whole numbers.
  return static_cast<int64_t>(std::ceil(f)) > bound;
}

// Reads a presence flag and then, only if it is true, the value, as EncodeBinary's put writes
// them. An empty optional means the value was stored as absent; a failed read is an error instead.
// The reader method is a parameter, so one body serves all value types.
template <typename T>
Result<std::optional<T>> ReadOptional(pkg::ctree::BinaryReader& r,
                                      Result<T> (pkg::ctree::BinaryReader::*read)()) {
  auto present = r.Bool();
  if (!present) return Unexpected(present.error());
  if (!*present) return std::optional<T>();
  auto v = (r.*read)();
  if (!v) return Unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

struct Head {
  std::string key;
  bool required = false;
};

// Reads the two fields that open every rule's body, in the order EncodeBinary writes them: key,
// then required flag.
Result<Head> ReadHead(pkg::ctree::BinaryReader& r) {
  auto key = r.String();
  if (!key) return Unexpected(key.error());
  auto required = r.Bool();
  if (!required) return Unexpected(required.error());
  return Head{std::move(*key), *required};
}

}  // namespace

Result<void> Rule::CheckKey(std::string_view key) {
  if (key.empty()) return Fail("key cannot be empty");
  return {};
}

// Builds the error for a value of the wrong type; each kind's Validate returns it, and Type()
// supplies the wanted word.
Error Rule::Mismatch(const ConfigValue& value) const {
  return Errorf("type mismatch ({} wanted type '{}' but provided type '{}')", key_, Type(),
                value.Type());
}

// Absent default and bounds are left out rather than written as null. Node and policy JSON
// comparisons in the tests depend on this member order, with the type last.
void Rule::WriteJson(json::Writer& w) const {
  w.BeginObject().Field("key", key_).Field("required", required_);
  if (auto d = Default()) {
    w.Key("default");
    d->WriteJson(w);
  }
  if (auto m = Minimum()) {
    w.Key("minimum");
    m->WriteJson(w);
  }
  if (auto m = Maximum()) {
    w.Key("maximum");
    m->WriteJson(w);
  }
  w.Field("type", Type()).EndObject();
}

Result<std::string> Rule::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

void Rule::EncodeBinary(pkg::ctree::BinaryWriter& w) const {
  w.String(key_);
  w.Bool(required_);
  // The flag is written even when there is no value, since the decoder has no other way to tell
  // that one is absent.
  auto put = [&w](const std::optional<ConfigValue>& v) {
    w.Bool(v.has_value());
    if (v) v->EncodeBinary(w);
  };
  put(Default());
  // Only the number decoders read bounds. Writing the two flags for a string or bool rule would
  // leave bytes that the next read would take for something else.
  if (Type() == ctypes::kTypeInteger || Type() == ctypes::kTypeFloat) {
    put(Minimum());
    put(Maximum());
  }
}

std::string Rule::EncodeBinary() const {
  pkg::ctree::BinaryWriter w;
  EncodeBinary(w);
  return std::move(w).Take();
}

// String rules.

Result<std::shared_ptr<StringRule>> StringRule::New(std::string key, bool required,
                                                    std::optional<std::string> def) {
  // The check comes first because the key is moved into the rule on the next line.
  if (auto r = CheckKey(key); !r) return Unexpected(r.error());
  return std::shared_ptr<StringRule>(new StringRule(std::move(key), required, std::move(def)));
}

std::optional<ConfigValue> StringRule::Default() const {
  // Only presence counts, so an empty string passed to New is still reported as a default.
  if (!default_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueStr{*default_});
}

Result<void> StringRule::Validate(const ConfigValue& value) const {
  if (!value.Is<ctypes::ConfigValueStr>()) return Unexpected(Mismatch(value));
  return {};
}

Result<std::shared_ptr<StringRule>> StringRule::DecodeBinary(pkg::ctree::BinaryReader& r) {
  auto head = ReadHead(r);
  if (!head) return Unexpected(head.error());
  auto def = ReadOptional<std::string>(r, &pkg::ctree::BinaryReader::String);
  if (!def) return Unexpected(def.error());
  return New(std::move(head->key), head->required, std::move(*def));
}

// Bool rules.

Result<std::shared_ptr<BoolRule>> BoolRule::New(std::string key, bool required,
                                                std::optional<bool> def) {
  if (auto r = CheckKey(key); !r) return Unexpected(r.error());
  return std::shared_ptr<BoolRule>(new BoolRule(std::move(key), required, def));
}

std::optional<ConfigValue> BoolRule::Default() const {
  // Tests whether the optional is set, not the bool inside it: a default of false is a default.
  if (!default_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueBool{*default_});
}

Result<void> BoolRule::Validate(const ConfigValue& value) const {
  if (!value.Is<ctypes::ConfigValueBool>()) return Unexpected(Mismatch(value));
  return {};
}

Result<std::shared_ptr<BoolRule>> BoolRule::DecodeBinary(pkg::ctree::BinaryReader& r) {
  auto head = ReadHead(r);
  if (!head) return Unexpected(head.error());
  auto def = ReadOptional<bool>(r, &pkg::ctree::BinaryReader::Bool);
  if (!def) return Unexpected(def.error());
  return New(std::move(head->key), head->required, *def);
}

// Integer rules.

Result<std::shared_ptr<IntRule>> IntRule::New(std::string key, bool required,
                                              std::optional<int64_t> def) {
  if (auto r = CheckKey(key); !r) return Unexpected(r.error());
  return std::shared_ptr<IntRule>(new IntRule(std::move(key), required, def));
}

std::optional<ConfigValue> IntRule::Default() const {
  if (!default_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueInt{*default_});
}

std::optional<ConfigValue> IntRule::Minimum() const {
  if (!minimum_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueInt{*minimum_});
}

std::optional<ConfigValue> IntRule::Maximum() const {
  if (!maximum_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueInt{*maximum_});
}

// Accepts integers and floats; anything else is a mismatch. Both bounds are inclusive and the
// minimum is tested first. With bounds 1 and 65535, the values 1 and 65535 pass and 0 is refused.
Result<void> IntRule::Validate(const ConfigValue& value) const {
  if (const auto* i = value.Get<ctypes::ConfigValueInt>()) {
    if (minimum_ && i->Value < *minimum_) {
      return Failf("value is under minimum ({} value {} < {})", Key(), i->Value, *minimum_);
    }
    if (maximum_ && i->Value > *maximum_) {
      return Failf("value is over maximum ({} value {} > {})", Key(), i->Value, *maximum_);
    }
    return {};
  }
  if (const auto* f = value.Get<ctypes::ConfigValueFloat>()) {
    // A float is held to the integer bounds too, rather than let past them unchecked.
    if (minimum_ && FloatBelow(f->Value, *minimum_)) {
      return Failf("value is under minimum ({} value {} < {})", Key(), pkg::value::Sprint(f->Value),
                   *minimum_);
    }
    // With a maximum of 65535, the float 65535.5 is refused, because its ceil, 65536, is above the
    // bound; 65535.0 passes.
    if (maximum_ && FloatAbove(f->Value, *maximum_)) {
      return Failf("value is over maximum ({} value {} > {})", Key(), pkg::value::Sprint(f->Value),
                   *maximum_);
    }
    return {};
  }
  return Unexpected(Mismatch(value));
}

namespace {

// Shared by integer and float rules, which differ only in number type and reader method. The order
// default, minimum, maximum is that of EncodeBinary, and all three are read before the rule is
// made, so a short input gives an error and no half-filled rule.
template <typename R, typename T>
Result<std::shared_ptr<R>> DecodeNumberRule(pkg::ctree::BinaryReader& r,
                                            Result<T> (pkg::ctree::BinaryReader::*read)()) {
  auto head = ReadHead(r);
  if (!head) return Unexpected(head.error());
  auto def = ReadOptional<T>(r, read);
  if (!def) return Unexpected(def.error());
  auto min = ReadOptional<T>(r, read);
  if (!min) return Unexpected(min.error());
  auto max = ReadOptional<T>(r, read);
  if (!max) return Unexpected(max.error());
  auto rule = R::New(std::move(head->key), head->required, *def);
  if (!rule) return rule;
  // One star unwraps the Result and gives the optional, the second gives the number. An absent
  // bound stays unset, which Validate treats as no limit.
  if (*min) (*rule)->SetMinimum(**min);
  if (*max) (*rule)->SetMaximum(**max);
  return rule;
}

}  // namespace

Result<std::shared_ptr<IntRule>> IntRule::DecodeBinary(pkg::ctree::BinaryReader& r) {
  return DecodeNumberRule<IntRule, int64_t>(r, &pkg::ctree::BinaryReader::Int);
}

// Float rules.

Result<std::shared_ptr<FloatRule>> FloatRule::New(std::string key, bool required,
                                                  std::optional<double> def) {
  if (auto r = CheckKey(key); !r) return Unexpected(r.error());
  return std::shared_ptr<FloatRule>(new FloatRule(std::move(key), required, def));
}

std::optional<ConfigValue> FloatRule::Default() const {
  if (!default_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueFloat{*default_});
}

std::optional<ConfigValue> FloatRule::Minimum() const {
  if (!minimum_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueFloat{*minimum_});
}

std::optional<ConfigValue> FloatRule::Maximum() const {
  if (!maximum_) return std::nullopt;
  return ConfigValue(ctypes::ConfigValueFloat{*maximum_});
}

// Takes floats only: an integer value is a mismatch here, although an integer rule accepts floats.
// The comparison uses the full doubles and only the message is rounded, so 1.0000001 against a
// maximum of 1 is refused with both numbers shown as 1.000000.
Result<void> FloatRule::Validate(const ConfigValue& value) const {
  const auto* f = value.Get<ctypes::ConfigValueFloat>();
  if (f == nullptr) return Unexpected(Mismatch(value));
  if (minimum_ && f->Value < *minimum_) {
    return Failf("value is under minimum ({} value {} < {})", Key(), SixDecimals(f->Value),
                 SixDecimals(*minimum_));
  }
  if (maximum_ && f->Value > *maximum_) {
    return Failf("value is over maximum ({} value {} > {})", Key(), SixDecimals(f->Value),
                 SixDecimals(*maximum_));
  }
  return {};
}

Result<std::shared_ptr<FloatRule>> FloatRule::DecodeBinary(pkg::ctree::BinaryReader& r) {
  return DecodeNumberRule<FloatRule, double>(r, &pkg::ctree::BinaryReader::Float);
}

// The type word must come first, because the layout of the body depends on it.
void EncodeRuleBinary(const Rule& rule, pkg::ctree::BinaryWriter& w) {
  w.String(rule.Type());
  rule.EncodeBinary(w);
}

Result<RulePtr> DecodeRuleBinary(pkg::ctree::BinaryReader& r) {
  auto type = r.String();
  if (!type) return Unexpected(type.error());
  // Each decoder returns a pointer to its own kind; this turns any of them into the common RulePtr
  // and passes errors through.
  auto widen = [](auto rule) -> Result<RulePtr> {
    if (!rule) return Unexpected(rule.error());
    return RulePtr(std::move(*rule));
  };
  if (*type == ctypes::kTypeString) return widen(StringRule::DecodeBinary(r));
  if (*type == ctypes::kTypeBool) return widen(BoolRule::DecodeBinary(r));
  if (*type == ctypes::kTypeInteger) return widen(IntRule::DecodeBinary(r));
  if (*type == ctypes::kTypeFloat) return widen(FloatRule::DecodeBinary(r));
  // No length is stored with a rule, so the body of an unknown kind cannot be skipped and decoding
  // ends here.
  return Fail("unknown rule type");
}

}  // namespace zelk::core::cpolicy

#pragma GCC diagnostic pop
