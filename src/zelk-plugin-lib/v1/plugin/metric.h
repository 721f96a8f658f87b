// The metric model a v1 plugin works with: a metric's name (`Namespace` of `NamespaceElement`),
// its value (`Data`) and the metric record itself (`Metric`).
//
//   Namespace ns = NewNamespace({"zelk", "mock"}).AddDynamicElement("host", "the host name");
//   Metric m;
//   m.Namespace = ns;
//   m.Data = int64_t{42};
//   m.Tags["unit_test"] = "yes";
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v1/plugin/config.h"

namespace zelk::plugin_lib::v1::plugin {

using TimePoint = pkg::timefmt::TimePoint;
// The unset time: a metric whose timestamp holds it is stamped with the current time when it is
// sent.
inline constexpr TimePoint kZeroTime = pkg::timefmt::kZeroTime;

// One element of a namespace. It is dynamic when it has a name; its value is then "*" in a
// catalogue and the actual value (a host name, say) in a collected metric.
struct NamespaceElement {
  std::string Value{};
  std::string Description{};
  std::string Name{};

  bool IsDynamic() const { return !Name.empty(); }

  friend bool operator==(const NamespaceElement&, const NamespaceElement&) = default;
};

// A metric's name: an ordered list of elements. The Add... operations return a longer namespace
// and leave the one they are called on as it was.
class Namespace {
 public:
  Namespace() = default;
  Namespace(std::vector<NamespaceElement> elements)  // NOLINT: a namespace is its elements
      : elements_(std::move(elements)) {}
  Namespace(std::initializer_list<NamespaceElement> elements) : elements_(elements) {}

  // Appends {Value "*", Description, Name}.
  Namespace AddDynamicElement(std::string name, std::string description) const;
  Namespace AddStaticElement(std::string value) const;
  Namespace AddStaticElements(const std::vector<std::string>& values) const;
  // The element at `index`; one of three empty texts when the index is outside the namespace.
  NamespaceElement Element(int64_t index) const;
  // Whether any element is dynamic, and the positions (from 0, ascending) of those that are.
  std::pair<bool, std::vector<int>> IsDynamic() const;
  // The separator followed by the values joined with it: "/cpu/total", "|a/b"; "/" when empty.
  std::string String() const;
  // The element values, in order.
  std::vector<std::string> Strings() const;
  // The separator String uses: the first of "/", "|", "%", ":", "-", ";", "_", "^", ">", "<",
  // "+", "=", "&", "㊽", "Ä", "大", "小", "ᵹ", "☍", "ヒ" that no element value contains, else "🐢".
  std::string_view Separator() const;

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const NamespaceElement& operator[](size_t i) const { return elements_[i]; }
  NamespaceElement& operator[](size_t i) { return elements_[i]; }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }
  auto begin() { return elements_.begin(); }
  auto end() { return elements_.end(); }
  void push_back(NamespaceElement e) { elements_.push_back(std::move(e)); }
  void reserve(size_t n) { elements_.reserve(n); }
  const std::vector<NamespaceElement>& elements() const { return elements_; }

  friend bool operator==(const Namespace&, const Namespace&) = default;

 private:
  std::vector<NamespaceElement> elements_;
};

// A namespace of one static element per text, in order.
Namespace NewNamespace(const std::vector<std::string>& values);

using Bytes = std::vector<uint8_t>;

// The value of a metric. The kinds below kOther cross the protocol; kOther holds any other value
// (8- and 16-bit integers, native-width unsigned integers, times, lists, maps, ...), which a
// metric can carry inside the plugin but which fails the metric's conversion when it is sent.
class Data {
 public:
  enum class Kind {
    kNone,
    kString,
    kFloat32,
    kFloat64,
    kInt32,
    kInt64,
    kInt,  // the native-width signed integer (64 bits here)
    kBytes,
    kBool,
    kUint32,
    kUint64,
    kOther,
  };

  Data() = default;
  Data(std::string v) : v_(std::move(v)) {}                     // NOLINT
  Data(std::string_view v) : v_(std::string(v)) {}              // NOLINT
  Data(const char* v) : v_(std::string(v ? v : "")) {}          // NOLINT
  Data(float v) : v_(v) {}                                      // NOLINT
  Data(double v) : v_(v) {}                                     // NOLINT
  Data(int32_t v) : v_(v) {}                                    // NOLINT
  Data(int64_t v) : v_(v) {}                                    // NOLINT
  Data(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Data(Bytes v) : v_(std::move(v)) {}                           // NOLINT
  Data(bool v) : v_(v) {}                                       // NOLINT
  Data(uint32_t v) : v_(v) {}                                   // NOLINT
  Data(uint64_t v) : v_(v) {}                                   // NOLINT
  Data(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  // Integers of the other widths (int8, int16, uint8, uint16, char) are not carried by the
  // protocol.
  template <std::integral I>
  Data(I v) : v_(Other{OtherValue(v)}) {}  // NOLINT

  // A native-width signed integer (travels as int64 and comes back as one).
  static Data Int(int64_t v);
  // A value of a kind the protocol does not carry.
  static Data Unsupported(pkg::value::Value v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return kind() == Kind::kNone; }

  // The stored value when it is of kind T (std::string, float, double, int32_t, int64_t, Bytes,
  // bool, uint32_t, uint64_t); nullptr otherwise. A native-width integer is read with AsInt.
  template <typename T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  // The native-width integer, or nullptr.
  const int64_t* AsInt() const;
  // The value of kind kOther, or nullptr.
  const pkg::value::Value* AsUnsupported() const;

  // The value's type name: "string", "float32", "float64", "int32", "int64", "int", "[]uint8",
  // "bool", "uint32", "uint64", "<nil>", or the unsupported value's own type name.
  std::string TypeName() const;
  // The value in its plain text form ("1.5", "[1 2 3]", "<nil>"); floats in the short form, whose
  // values without digits are "inf", "-inf" and "nan".
  std::string Text() const;

  friend bool operator==(const Data& a, const Data& b) { return a.v_ == b.v_; }

 private:
  struct NativeInt {
    int64_t v;
    friend bool operator==(const NativeInt&, const NativeInt&) = default;
  };
  struct Other {
    pkg::value::Value v;
    friend bool operator==(const Other& a, const Other& b) {
      return pkg::value::TypeName(a.v) == pkg::value::TypeName(b.v) &&
             pkg::value::Sprint(a.v) == pkg::value::Sprint(b.v);
    }
  };
  template <std::integral I>
  static pkg::value::Value OtherValue(I v) {
    if constexpr (std::is_same_v<I, char>) {
      return pkg::value::Value(static_cast<int8_t>(v));
    } else {
      return pkg::value::Value(v);
    }
  }

  std::variant<std::monostate, std::string, float, double, int32_t, int64_t, NativeInt, Bytes, bool,
               uint32_t, uint64_t, Other>
      v_;
};

namespace internal {
struct MetricAccess;
}  // namespace internal

// A metric as plugin code reads and builds it.
struct Metric {
  ::zelk::plugin_lib::v1::plugin::Namespace Namespace;
  int64_t Version = 0;
  // The configuration that came with the request (collectors), or that the plugin attaches.
  ::zelk::plugin_lib::v1::plugin::Config Config;
  ::zelk::plugin_lib::v1::plugin::Data Data;
  std::map<std::string, std::string> Tags;
  // When the value was taken; kZeroTime (unset) becomes the current time when the metric is sent.
  TimePoint Timestamp = kZeroTime;
  std::string Unit;
  std::string Description;

 private:
  friend struct internal::MetricAccess;
  // Filled from a request and carried back unchanged when the same record is returned.
  TimePoint last_advertised_time_ = kZeroTime;
};

namespace internal {
// The library's access to what plugin code does not see.
struct MetricAccess {
  static TimePoint& LastAdvertisedTime(Metric& m) { return m.last_advertised_time_; }
  static TimePoint LastAdvertisedTime(const Metric& m) { return m.last_advertised_time_; }
};
}  // namespace internal

// A float in the short form: the fewest digits that read back to the same value, with an
// exponent below 1e-4 and from 1e6 ("1e+06", "1.5e-05", "123456"), and "inf", "-inf", "nan".
std::string ShortFloat(double f);

}  // namespace zelk::plugin_lib::v1::plugin
