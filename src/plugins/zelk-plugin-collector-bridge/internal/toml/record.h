// How a settings record makes its fields known to the TOML decoder and encoder: a run-time
// description of C++ types (`Type`), built once per type from a field table, and places (`Place`)
// that point at a value of a described type.
//
// A record lists its fields in declared order, each with its declared name, the `toml` tag (key
// name and options, as `max_conn,omitempty`) and the `doc` tag (a comment the encoder writes).
// Every other type is described by itself: integers of each width, float, double, bool,
// std::string, TimePoint, Any (a dynamically typed value), std::vector<T> (a list),
// std::array<T, N> (a fixed array), std::map<std::string, T> (a text-keyed map), and
// std::optional<T>, std::unique_ptr<T> and std::shared_ptr<T> (references, absent or holding a
// target). A type that has `Result<void> UnmarshalTOML(std::string_view)` decodes itself from the
// source text of its value; one that has `Result<std::string> MarshalTOML() const` writes its own
// value text.
//
//   struct Service { std::string address; };
//   struct Settings {
//     Service service;                       // embedded: its fields are found as the record's own
//     int max_connections = 0;
//     std::vector<std::string> databases;
//     std::map<std::string, std::string> tags;
//   };
//   // Found by argument-dependent lookup: declare it in the record's namespace.
//   const toml::Type& TomlType(toml::Tag<Service>) {
//     static const toml::Type& t =
//         toml::Record<Service>("inputs.Service").Field("Address", &Service::address).Done();
//     return t;
//   }
//   const toml::Type& TomlType(toml::Tag<Settings>) {
//     static const toml::Type& t = toml::Record<Settings>("inputs.Settings")
//         .Embed(&Settings::service)
//         .Field("MaxConnections", &Settings::max_connections, {.doc = "how many at once"})
//         .Field("Databases", &Settings::databases, {.toml = "databases,omitempty"})
//         .Field("Tags", &Settings::tags)
//         .Done();
//     return t;
//   }
//   toml::Place p = toml::PlaceOf(settings);   // what FindField and UnmarshalTable work on
//
// Descriptions are made once and never freed; they may refer to each other in any order (a record
// may hold a list of itself), because element and field types are looked up when first used.
// Reading descriptions from several threads is safe; a value is the caller's to guard.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::plugins::bridge::toml {

using TimePoint = pkg::timefmt::TimePoint;
// What an interface place holds: nothing, or a value of a dynamic type. The decoder stores 64-bit
// integers, 64-bit floats, texts, booleans, times (a stringer of type "time.Time") and lists of
// these.
using Any = pkg::value::Value;

enum class Kind : uint8_t {
  kBool,
  kInt,  // C++ int, named "int"
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kTime,
  kList,
  kArray,
  kMap,
  kRecord,
  kReference,
  kInterface,
};

// The kind's name in messages: "bool", "int", "int8", ..., "uint64", "float32", "float64",
// "string", "struct" (records and times), "slice", "array", "map", "ptr", "interface".
std::string_view KindName(Kind kind);

bool IsSignedKind(Kind kind);
bool IsUnsignedKind(Kind kind);

class Type;
struct FieldInfo {
  std::string name;      // declared name; fields whose name does not begin upper case are ignored
  std::string toml_tag;  // empty: no tag
  std::string doc;       // empty: no comment
  bool embedded = false;
  const Type& (*type)() = nullptr;
  // The member inside a record of the field's record type.
  std::function<void*(void*)> member;

  // Made from the above by Record: whether the name begins upper case, the tag's name and options,
  // and the key the field is found by in the first pass (the tag's name, or without a tag the
  // declared name lower-cased).
  bool exported = false;
  std::string tag_name;
  std::string tag_options;
  std::string key;
};

// Fills the parts of `f` that are made from its name and tag.
void CompleteField(FieldInfo& f);

// Describes one C++ type. Only the members that belong to the kind are set.
class Type {
 public:
  Kind kind = Kind::kRecord;
  // The type's name in messages: "int8", "[]string", "[3]int", "map[string]interface {}",
  // "*inputs.Settings", "time.Time", "interface {}", or the name a record was given.
  std::string name;
  // Element of a list, fixed array or map; target of a reference.
  const Type& (*elem)() = nullptr;
  size_t length = 0;  // of a fixed array
  std::vector<FieldInfo> fields;

  // Hooks (absent: nullptr).
  Result<void> (*unmarshal_toml)(void* v, std::string_view text) = nullptr;
  Result<std::string> (*marshal_toml)(const void* v) = nullptr;

  // Every type.
  std::shared_ptr<void> (*make)() = nullptr;  // a new default value (T{})
  void (*move_assign)(void* to, void* from) = nullptr;

  // Numbers: read and written widened (a signed place takes int64_t, an unsigned one uint64_t).
  int64_t (*get_int)(const void* v) = nullptr;
  void (*set_int)(void* v, int64_t x) = nullptr;
  uint64_t (*get_uint)(const void* v) = nullptr;
  void (*set_uint)(void* v, uint64_t x) = nullptr;
  double (*get_float)(const void* v) = nullptr;
  void (*set_float)(void* v, double x) = nullptr;
  int64_t min_int = 0;
  int64_t max_int = 0;
  uint64_t max_uint = 0;

  // Lists and fixed arrays.
  size_t (*size)(const void* v) = nullptr;  // maps too
  void* (*at)(void* v, size_t i) = nullptr;
  void* (*append)(void* v) = nullptr;  // a new default element at the end (lists)
  void (*reserve)(void* v, size_t n) = nullptr;

  // Maps: entries in ascending byte order of their keys; `store` moves `value` in under `key`.
  void (*for_each)(const void* v,
                   const std::function<void(const std::string&, const void*)>& f) = nullptr;
  void (*store)(void* v, const std::string& key, void* value) = nullptr;

  // References: the target or nullptr; `make_target` replaces it with a new default one.
  void* (*target)(void* v) = nullptr;
  void* (*make_target)(void* v) = nullptr;

  const Type& Elem() const { return elem(); }
};

// A value of a described type.
struct Place {
  const Type* type = nullptr;
  void* ptr = nullptr;

  explicit operator bool() const { return ptr != nullptr; }
};

// The field `f` of the record at `record`.
inline Place FieldPlace(Place record, const FieldInfo& f) {
  return Place{&f.type(), f.member(record.ptr)};
}

// The fields from a record to one of its fields: the embedded records on the way, then the field.
using FieldPath = std::vector<const FieldInfo*>;
// The field of `record` (a record type) named exactly `name`, as FieldByName finds it.
bool FieldPathByName(const Type& record, std::string_view name, FieldPath& path);
// The place `path` leads to from `record`.
Place Walk(Place record, const FieldPath& path);

// The place of a record's field named exactly `name`, also through embedded records held by value
// (the shallowest; two at the same depth hide each other). Fields whose name does not begin upper
// case are not looked at.
// With `info` set it also gives the field's description.
Place FieldByName(Place record, std::string_view name, const FieldInfo** info = nullptr);

// A new default value of `type`, owned by `owner`.
struct Holder {
  std::shared_ptr<void> owner;
  Place place;
};
Holder MakeValue(const Type& type);

// Whether the value is its type's zero: false, 0, an empty text, the zero time, nothing held, no
// target, no elements (lists and maps), or all elements or described fields zero (fixed arrays,
// records).
bool IsZero(Place v);

// The texts of the kinds whose C++ type is fixed by the kind.
inline const std::string& StringOf(Place v) { return *static_cast<const std::string*>(v.ptr); }
inline bool BoolOf(Place v) { return *static_cast<const bool*>(v.ptr); }
inline const TimePoint& TimeOf(Place v) { return *static_cast<const TimePoint*>(v.ptr); }
inline const Any& AnyOf(Place v) { return *static_cast<const Any*>(v.ptr); }

template <typename T>
struct Tag {};

template <typename T>
concept DecodesItself = requires(T& t, std::string_view text) {
  { t.UnmarshalTOML(text) } -> std::same_as<Result<void>>;
};
template <typename T>
concept EncodesItself = requires(const T& t) {
  { t.MarshalTOML() } -> std::same_as<Result<std::string>>;
};
// A record type is one for which `TomlType(Tag<T>)` is found by argument-dependent lookup.
template <typename T>
concept DescribedRecord = requires {
  { TomlType(Tag<T>{}) } -> std::same_as<const Type&>;
};

template <typename T>
const Type& TypeOf();

namespace record_detail {

using pkg::json::bind_detail::IsStringMap;
using pkg::json::bind_detail::IsVector;
template <typename T>
struct IsArray : std::false_type {};
template <typename T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsReference : std::false_type {};
template <typename T>
struct IsReference<std::optional<T>> : std::true_type {};
template <typename T, typename D>
struct IsReference<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsReference<std::shared_ptr<T>> : std::true_type {};

template <typename T>
constexpr Kind IntKind() {
  if constexpr (std::is_same_v<T, int>) {
    return Kind::kInt;
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1   ? Kind::kInt8
           : sizeof(T) == 2 ? Kind::kInt16
           : sizeof(T) == 4 ? Kind::kInt32
                            : Kind::kInt64;
  } else {
    return sizeof(T) == 1   ? Kind::kUint8
           : sizeof(T) == 2 ? Kind::kUint16
           : sizeof(T) == 4 ? Kind::kUint32
                            : Kind::kUint64;
  }
}

template <typename T>
T* As(void* v) {
  return static_cast<T*>(v);
}
template <typename T>
const T* As(const void* v) {
  return static_cast<const T*>(v);
}

template <typename T>
const Type& ElemOf() {
  return TypeOf<T>();
}

// The operations every type has, and the hooks.
template <typename T>
void Common(Type& t) {
  t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
  t.move_assign = [](void* to, void* from) { *As<T>(to) = std::move(*As<T>(from)); };
  if constexpr (DecodesItself<T>) {
    t.unmarshal_toml = [](void* v, std::string_view text) { return As<T>(v)->UnmarshalTOML(text); };
  }
  if constexpr (EncodesItself<T>) {
    t.marshal_toml = [](const void* v) { return As<T>(v)->MarshalTOML(); };
  }
}

template <typename T>
Type* Describe() {
  auto* t = new Type();
  if constexpr (std::is_same_v<T, bool>) {
    t->kind = Kind::kBool;
    t->name = "bool";
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                      !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                      !std::is_same_v<T, char32_t>,
                  "characters are not TOML values: use an integer type");
    t->kind = IntKind<T>();
    t->name = std::string(KindName(t->kind));
    if constexpr (std::is_signed_v<T>) {
      t->get_int = [](const void* v) { return static_cast<int64_t>(*As<T>(v)); };
      t->set_int = [](void* v, int64_t x) { *As<T>(v) = static_cast<T>(x); };
      t->min_int = std::numeric_limits<T>::min();
      t->max_int = std::numeric_limits<T>::max();
    } else {
      t->get_uint = [](const void* v) { return static_cast<uint64_t>(*As<T>(v)); };
      t->set_uint = [](void* v, uint64_t x) { *As<T>(v) = static_cast<T>(x); };
      t->max_uint = std::numeric_limits<T>::max();
    }
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    t->kind = std::is_same_v<T, float> ? Kind::kFloat32 : Kind::kFloat64;
    t->name = std::string(KindName(t->kind));
    t->get_float = [](const void* v) { return static_cast<double>(*As<T>(v)); };
    t->set_float = [](void* v, double x) { *As<T>(v) = static_cast<T>(x); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t->kind = Kind::kString;
    t->name = "string";
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    t->kind = Kind::kTime;
    t->name = "time.Time";
  } else if constexpr (std::is_same_v<T, Any>) {
    t->kind = Kind::kInterface;
    t->name = "interface {}";
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    t->kind = Kind::kList;
    t->name = "[]" + TypeOf<E>().name;
    t->elem = &ElemOf<E>;
    t->size = [](const void* v) { return As<T>(v)->size(); };
    t->at = [](void* v, size_t i) -> void* { return &(*As<T>(v))[i]; };
    t->append = [](void* v) -> void* { return &As<T>(v)->emplace_back(); };
    t->reserve = [](void* v, size_t n) { As<T>(v)->reserve(n); };
  } else if constexpr (IsArray<T>::value) {
    using E = typename T::value_type;
    t->kind = Kind::kArray;
    t->length = std::tuple_size_v<T>;
    t->name = "[" + std::to_string(t->length) + "]" + TypeOf<E>().name;
    t->elem = &ElemOf<E>;
    t->size = [](const void*) { return std::tuple_size_v<T>; };
    t->at = [](void* v, size_t i) -> void* { return &(*As<T>(v))[i]; };
  } else if constexpr (IsStringMap<T>::value) {
    using E = typename T::mapped_type;
    t->kind = Kind::kMap;
    t->name = "map[string]" + TypeOf<E>().name;
    t->elem = &ElemOf<E>;
    t->size = [](const void* v) { return As<T>(v)->size(); };
    t->for_each = [](const void* v, const std::function<void(const std::string&, const void*)>& f) {
      for (const auto& [k, e] : *As<T>(v)) f(k, &e);
    };
    t->store = [](void* v, const std::string& key, void* value) {
      As<T>(v)->insert_or_assign(key, std::move(*As<E>(value)));
    };
  } else if constexpr (IsReference<T>::value) {
    using E = std::remove_cvref_t<decltype(*std::declval<T&>())>;
    t->kind = Kind::kReference;
    t->name = "*" + TypeOf<E>().name;
    t->elem = &ElemOf<E>;
    t->target = [](void* v) -> void* {
      T& r = *As<T>(v);
      return r ? static_cast<void*>(&*r) : nullptr;
    };
    t->make_target = [](void* v) -> void* {
      T& r = *As<T>(v);
      if constexpr (std::is_same_v<T, std::optional<E>>) {
        r.emplace();
      } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        r = std::make_shared<E>();
      } else {
        r = std::make_unique<E>();
      }
      return &*r;
    };
  } else {
    static_assert(DescribedRecord<T>,
                  "no TOML description of this type: declare TomlType(toml::Tag<T>) beside it");
  }
  Common<T>(*t);
  return t;
}

}  // namespace record_detail

// The description of T (made on first use).
template <typename T>
const Type& TypeOf() {
  if constexpr (DescribedRecord<T>) {
    return TomlType(Tag<T>{});
  } else {
    static const Type* t = record_detail::Describe<T>();
    return *t;
  }
}

// The tags of one field.
struct Tags {
  std::string_view toml = {};  // "name", "name,omitempty", "-", or empty for no tag
  std::string_view doc = {};
};

// The field table of a record type T; `Done` makes its description.
template <typename T>
class Record {
 public:
  // `type_name` is the record's name in messages ("inputs.Settings").
  explicit Record(std::string type_name) : type_(new Type()) {
    type_->kind = Kind::kRecord;
    type_->name = std::move(type_name);
  }

  // The member `member`, declared as `name`.
  template <typename M>
  Record& Field(std::string name, M T::*member, Tags tags = {}) {
    return Add(std::move(name), member, tags, false);
  }
  // An embedded record (or a reference to one), named after its type as declared (the last part
  // of its record name, "Service" for "inputs.Service").
  template <typename M>
  Record& Embed(M T::*member, Tags tags = {}) {
    std::string name = TypeOf<M>().name;
    size_t star = name.find_first_not_of('*');
    name = name.substr(star == std::string::npos ? 0 : star);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    return Add(std::move(name), member, tags, true);
  }

  // The description; the Record is not to be used after.
  const Type& Done() {
    record_detail::Common<T>(*type_);
    return *type_;
  }

 private:
  template <typename M>
  Record& Add(std::string name, M T::*member, Tags tags, bool embedded) {
    FieldInfo f;
    f.name = std::move(name);
    f.toml_tag = std::string(tags.toml);
    f.doc = std::string(tags.doc);
    f.embedded = embedded;
    f.type = &record_detail::ElemOf<M>;
    f.member = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
    CompleteField(f);
    type_->fields.push_back(std::move(f));
    return *this;
  }

  Type* type_;
};

template <typename T>
Place PlaceOf(T& v) {
  return Place{&TypeOf<T>(), &v};
}

}  // namespace zelk::plugins::bridge::toml
