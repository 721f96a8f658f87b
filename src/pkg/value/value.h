// A dynamically typed value for fields of errors and log entries, and the printer of the
// system's text forms of values: %v (Sprint), %+v (SprintPlus), %#v (SprintSharp), %T (TypeName),
// %q (Quote) and %x (Hex).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::value {

class Value;
using List = std::vector<Value>;
// Map entries; printed sorted by key (numbers by value, texts by bytes) like the original.
using Map = std::vector<std::pair<Value, Value>>;

struct Field;
// A record (struct): printed "{v1 v2}" by %v and "{Name:v1 Age:v2}" by %+v.
struct Record {
  std::string type_name;
  std::vector<Field> fields;
  bool pointer = false;  // printed with a leading "&"
};

class Value {
 public:
  enum class Kind {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kStringer,
    kError,
    kList,
    kMap,
    kRecord
  };

  Value() = default;
  Value(std::nullptr_t) {}                                             // NOLINT
  Value(bool b) : kind_(Kind::kBool), i_(b ? 1 : 0), type_("bool") {}  // NOLINT
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : kind_(Kind::kInt), i_(i), type_(SignedName(sizeof(I))) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Value(U u)
      : kind_(Kind::kUint), u_(u), type_(UnsignedName(sizeof(U))) {}                 // NOLINT
  Value(double d) : kind_(Kind::kFloat), d_(d), type_("float64") {}                  // NOLINT
  Value(float f) : kind_(Kind::kFloat), d_(f), type_("float32") {}                   // NOLINT
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)), type_("string") {}  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}                               // NOLINT
  Value(const char* s) : Value(std::string(s ? s : "")) {}                           // NOLINT
  Value(const Error& e);                                                             // NOLINT
  Value(List l);                                                                     // NOLINT
  Value(Map m);                                                                      // NOLINT
  Value(Record r);                                                                   // NOLINT
  // A duration prints in its duration text form ("1m30s").
  Value(std::chrono::nanoseconds d);  // NOLINT

  // A value that prints as `text` under %v (a type with a String method), with type `type_name`.
  static Value Stringer(std::string text, std::string type_name = "fmt.Stringer");
  // A text typed as `type_name` (a named string type).
  static Value Named(Value v, std::string type_name);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return d_; }
  // Text of a string, stringer or error.
  const std::string& AsString() const { return s_; }
  const Error* AsError() const { return err_.get(); }
  const List& AsList() const;
  const Map& AsMap() const;
  const Record& AsRecord() const;
  const std::string& type_name() const { return type_; }

 private:
  static const char* SignedName(size_t n) {
    return n == 8 ? "int64" : n == 4 ? "int32" : n == 2 ? "int16" : "int8";
  }
  static const char* UnsignedName(size_t n) {
    return n == 8 ? "uint64" : n == 4 ? "uint32" : n == 2 ? "uint16" : "uint8";
  }

  Kind kind_ = Kind::kNil;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  std::string s_;
  std::shared_ptr<const Error> err_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<const Record> record_;
  std::string type_ = "<nil>";
};

struct Field {
  std::string name;
  Value value;
};

// %v: plain text form. Maps "map[k:v]" sorted by key, lists "[a b]", nil "<nil>", floats in
// the shortest %g form ("1e+06"; a float32 as the shortest text of its 32 bits), errors and
// stringers by their text, records "{a b}".
std::string Sprint(const Value& v);
// %+v: like %v, records with field names "{Name:a Age:b}".
std::string SprintPlus(const Value& v);
// %#v: Go-syntax representation.
std::string SprintSharp(const Value& v);
// %T: the type name.
std::string TypeName(const Value& v);
// %q of a text: double-quoted with escapes for quotes, backslashes and non-printable runes.
std::string Quote(std::string_view s);
// %x of a text: lower-case hexadecimal of its bytes.
std::string Hex(std::string_view s);

// Go's print of several operands: a space between two neighbouring operands when neither is a
// text (Sprint), or between all operands (Sprintln, without the final newline).
std::string SprintOperands(const std::vector<Value>& operands);
std::string SprintlnOperands(const std::vector<Value>& operands);

// Formats a float like strconv.FormatFloat(f, fmt, prec, bit_size): fmt is 'e', 'E', 'f', 'g' or
// 'G', prec -1 means the shortest text that reads back to the same value. With `bit_size` 32, `f`
// is taken as the 32-bit float it holds, and the shortest text is the one that reads back as that
// 32-bit float (1.1f gives "1.1", where 64 bits give "1.100000023841858").
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

}  // namespace zelk::pkg::value
