// Configuration policy rules: for one configuration key, the kind of value a plugin accepts,
// whether the key is required, an optional default and, for numbers, optional bounds.
//
//   auto port = IntRule::New("port", true);
//   (*port)->SetMinimum(1);
//   (*port)->SetMaximum(65535);
//   (*port)->Validate(ctypes::ConfigValueInt{0});
//   // error "value is under minimum (port value 0 < 1)"
//
// A rule is built (bounds included) before it is shared; from then on it is immutable and read by
// any thread without a lock. Rules are shared by reference (RulePtr) between policy nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ctypes/ctypes.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json
namespace zelk::pkg::ctree {
class BinaryWriter;
class BinaryReader;
}  // namespace zelk::pkg::ctree

namespace zelk::core::cpolicy {

class Rule {
 public:
  virtual ~Rule() = default;

  // The default as a value of the rule's kind, or nothing.
  virtual std::optional<ctypes::ConfigValue> Default() const = 0;
  const std::string& Key() const { return key_; }
  // The bounds as values of the rule's kind (number rules only), or nothing.
  virtual std::optional<ctypes::ConfigValue> Maximum() const { return std::nullopt; }
  virtual std::optional<ctypes::ConfigValue> Minimum() const { return std::nullopt; }
  bool Required() const { return required_; }
  // "string", "integer", "float" or "bool".
  virtual std::string_view Type() const = 0;
  // Checks a present value; only the first failing check is reported.
  virtual Result<void> Validate(const ctypes::ConfigValue& value) const = 0;

  // Free text that no check reads.
  const std::string& Description() const { return description_; }
  void SetDescription(std::string d) { description_ = std::move(d); }

  // {"key":...,"required":...,"default":...,"minimum":...,"maximum":...,"type":...}; default,
  // minimum and maximum only when set.
  void WriteJson(pkg::json::Writer& w) const;
  Result<std::string> MarshalJSON() const;

  // The binary object form: the key, the required flag, then a presence flag and the value for
  // the default and (number rules) the minimum and the maximum.
  void EncodeBinary(pkg::ctree::BinaryWriter& w) const;
  std::string EncodeBinary() const;

 protected:
  Rule(std::string key, bool required) : key_(std::move(key)), required_(required) {}
  // Fails with "key cannot be empty".
  static Result<void> CheckKey(std::string_view key);
  // The type-mismatch error of this rule for `value`.
  Error Mismatch(const ctypes::ConfigValue& value) const;

 private:
  std::string key_;
  bool required_;
  std::string description_;
};

using RulePtr = std::shared_ptr<const Rule>;

class StringRule final : public Rule {
 public:
  static Result<std::shared_ptr<StringRule>> New(std::string key, bool required,
                                                 std::optional<std::string> def = std::nullopt);
  std::optional<ctypes::ConfigValue> Default() const override;
  std::string_view Type() const override { return ctypes::kTypeString; }
  Result<void> Validate(const ctypes::ConfigValue& value) const override;
  static Result<std::shared_ptr<StringRule>> DecodeBinary(pkg::ctree::BinaryReader& r);

 private:
  StringRule(std::string key, bool required, std::optional<std::string> def)
      : Rule(std::move(key), required), default_(std::move(def)) {}
  std::optional<std::string> default_;
};

class BoolRule final : public Rule {
 public:
  static Result<std::shared_ptr<BoolRule>> New(std::string key, bool required,
                                               std::optional<bool> def = std::nullopt);
  std::optional<ctypes::ConfigValue> Default() const override;
  std::string_view Type() const override { return ctypes::kTypeBool; }
  Result<void> Validate(const ctypes::ConfigValue& value) const override;
  static Result<std::shared_ptr<BoolRule>> DecodeBinary(pkg::ctree::BinaryReader& r);

 private:
  BoolRule(std::string key, bool required, std::optional<bool> def)
      : Rule(std::move(key), required), default_(def) {}
  std::optional<bool> default_;
};

class IntRule final : public Rule {
 public:
  static Result<std::shared_ptr<IntRule>> New(std::string key, bool required,
                                              std::optional<int64_t> def = std::nullopt);
  void SetMinimum(int64_t v) { minimum_ = v; }
  void SetMaximum(int64_t v) { maximum_ = v; }
  std::optional<ctypes::ConfigValue> Default() const override;
  std::optional<ctypes::ConfigValue> Minimum() const override;
  std::optional<ctypes::ConfigValue> Maximum() const override;
  std::string_view Type() const override { return ctypes::kTypeInteger; }
  // Integers and floats pass the type check. An integer is compared with the bounds
  // ("value is under minimum (port value 0 < 1)", "value is over maximum (...)"); so is a float,
  // exactly, its value printed in its shortest form ("value is under minimum (port value 0.5 <
  // 1)"). A float passes unchanged when the rule has no bounds.
  Result<void> Validate(const ctypes::ConfigValue& value) const override;
  static Result<std::shared_ptr<IntRule>> DecodeBinary(pkg::ctree::BinaryReader& r);

 private:
  IntRule(std::string key, bool required, std::optional<int64_t> def)
      : Rule(std::move(key), required), default_(def) {}
  std::optional<int64_t> default_;
  std::optional<int64_t> minimum_;
  std::optional<int64_t> maximum_;
};

class FloatRule final : public Rule {
 public:
  static Result<std::shared_ptr<FloatRule>> New(std::string key, bool required,
                                                std::optional<double> def = std::nullopt);
  void SetMinimum(double v) { minimum_ = v; }
  void SetMaximum(double v) { maximum_ = v; }
  std::optional<ctypes::ConfigValue> Default() const override;
  std::optional<ctypes::ConfigValue> Minimum() const override;
  std::optional<ctypes::ConfigValue> Maximum() const override;
  std::string_view Type() const override { return ctypes::kTypeFloat; }
  // Only floats pass; bounds messages print six decimals ("ratio value 1.500000 > 1.000000").
  Result<void> Validate(const ctypes::ConfigValue& value) const override;
  static Result<std::shared_ptr<FloatRule>> DecodeBinary(pkg::ctree::BinaryReader& r);

 private:
  FloatRule(std::string key, bool required, std::optional<double> def)
      : Rule(std::move(key), required), default_(def) {}
  std::optional<double> default_;
  std::optional<double> minimum_;
  std::optional<double> maximum_;
};

// Reads a rule written as its type word followed by Rule::EncodeBinary.
Result<RulePtr> DecodeRuleBinary(pkg::ctree::BinaryReader& r);
// Writes the type word, then the rule.
void EncodeRuleBinary(const Rule& rule, pkg::ctree::BinaryWriter& w);

}  // namespace zelk::core::cpolicy
