// Readers that bind JSON into C++ records.
//
// A Record<T> is a table of fields, each a JSON key bound to a member of T, read with a Codec
// (how one C++ type is read from a JSON value). Codecs exist for integers of every width, float,
// double, bool, std::string, nlohmann::json (the value as read), std::vector<T>, std::map<
// std::string, T>, std::optional<T>, nested records and custom callbacks.
//
//   struct Arg { int log_level = 2; std::string listen_port; bool pprof = false; };
//   const json::Record<Arg>& ArgRecord() {
//     static const auto* r = new json::Record<Arg>(json::Record<Arg>("Arg")
//         .Field("LogLevel", &Arg::log_level)
//         .Field("ListenPort", &Arg::listen_port)
//         .Field("Pprof", &Arg::pprof));
//     return *r;
//   }
//   Arg arg;                                   // defaults
//   Result<void> r = json::Decode(text, arg, ArgRecord());
//
// Decode binds the way the system's lenient records read: a key takes the field of exactly its
// name, else the first field whose name matches it without regard to case; keys that match no
// field are ignored; absent keys leave their members as they were; a JSON null leaves a member as
// it was, except that it empties lists, maps, optionals and nlohmann::json members. A value of the
// wrong JSON type leaves its member unchanged, decoding goes on, and the first such mismatch is
// the result: "json: cannot unmarshal string into Go struct field Arg.LogLevel of type int" (or
// "... into Go value of type Arg" at the top). A list decodes element by element over the
// existing elements (later elements start from T{}) and is cut to the JSON length; a map keeps
// its other entries, each decoded entry starting from T{}. A custom codec's error ends decoding
// at once and is returned unchanged.
//
// DecodeStrict reads an object whose keys must match fields exactly: the first key that matches
// none fails with the caller's message ("Unrecognized key '%v' in task creation request", %v =
// the key); each field is read on its own (errors say "into Go value of type int"), and a field
// may wrap its error with a template ("%v (while parsing 'name')").
//
// Values handed to codecs may hold raw numbers (json.h): texts are parsed keeping each number's
// literal, so 1.0 is refused for an integer field as the literal it is, 1e400 reaches a custom
// codec intact, and nlohmann::json members keep their numbers' digits. Use IsNumber, NumberText
// and ToNativeNumbers from json.h where plain numbers are needed. A plain float in a value tree
// (from the YAML reader, say) reads as the text the writer gives it, as if the tree had been
// written as JSON and read back: 2.0 fills an integer field, 1.5 does not.
#pragma once

#include <concepts>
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

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace zelk::pkg::json {

// What one decoding run has met so far: the first type mismatch (decoding goes on) or an error
// that ends it, and the field path that mismatch messages name.
class DecodeState {
 public:
  // Records "json: cannot unmarshal <what> into Go ... of type <type_name>" unless an earlier
  // mismatch was recorded. `what` is the JSON kind ("string", "number", "number 300", ...).
  void TypeError(std::string_view what, std::string_view type_name);
  // Ends decoding with `err`, returned unchanged.
  void Abort(Error err);
  bool aborted() const { return abort_.has_value(); }
  Result<void> Outcome() const;

  // Enters the field `field` of the record type `record` for the messages of mismatches below it.
  class Scope {
   public:
    Scope(DecodeState& st, std::string_view record, std::string_view field);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DecodeState& st_;
    std::string_view saved_record_;
  };

 private:
  std::optional<Error> saved_;
  std::optional<Error> abort_;
  std::string_view record_;
  std::vector<std::string_view> fields_;
};

// How values of T are read.
template <typename T>
class Codec {
 public:
  // `type_name` is the codec's name, for mismatch messages.
  using Fn = std::function<void(const nlohmann::json& v, T& out, DecodeState& st,
                                std::string_view type_name)>;
  Codec(std::string type_name, Fn fn) : type_name_(std::move(type_name)), fn_(std::move(fn)) {}

  // The type's name in mismatch messages ("int", "[]string", "Arg").
  const std::string& type_name() const { return type_name_; }
  // The same codec under another type name (e.g. DefaultCodec<uint64_t>().Named("uint")).
  Codec Named(std::string name) const { return Codec(std::move(name), fn_); }
  void Decode(const nlohmann::json& v, T& out, DecodeState& st) const {
    fn_(v, out, st, type_name_);
  }

 private:
  std::string type_name_;
  Fn fn_;
};

namespace bind_detail {
// Out-of-line readers so that this header needs no full nlohmann include.
bool ReadSigned(const nlohmann::json& v, int64_t min, int64_t max, std::string_view type,
                int64_t& out, DecodeState& st);
bool ReadUnsigned(const nlohmann::json& v, uint64_t max, std::string_view type, uint64_t& out,
                  DecodeState& st);
void ReadDouble(const nlohmann::json& v, double& out, DecodeState& st, std::string_view type);
void ReadFloat(const nlohmann::json& v, float& out, DecodeState& st, std::string_view type);
void ReadBool(const nlohmann::json& v, bool& out, DecodeState& st, std::string_view type);
void ReadString(const nlohmann::json& v, std::string& out, DecodeState& st, std::string_view type);
void ReadAny(const nlohmann::json& v, nlohmann::json& out);
bool IsNull(const nlohmann::json& v);
bool IsArray(const nlohmann::json& v);
bool IsObject(const nlohmann::json& v);
std::string_view Kind(const nlohmann::json& v);
size_t Size(const nlohmann::json& v);
const nlohmann::json& At(const nlohmann::json& v, size_t i);
// Calls `f` for each member in key order until it returns false.
void ForEachMember(const nlohmann::json& v,
                   const std::function<bool(const std::string&, const nlohmann::json&)>& f);
bool EqualFold(std::string_view a, std::string_view b);
// Parses `text` keeping number literals and hands the value to `then`; a syntax error is
// returned without calling it.
Result<void> WithParsed(std::string_view text,
                        const std::function<Result<void>(const nlohmann::json&)>& then);

template <typename I>
std::string IntName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (std::is_same_v<I, int>) return "int";
    if constexpr (sizeof(I) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    return "uint64";
  }
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace bind_detail

// Codecs of the basic types.
template <std::integral I>
Codec<I> IntCodec() {
  if constexpr (std::is_same_v<I, bool>) {
    return Codec<bool>(
        "bool", [](const nlohmann::json& v, bool& out, DecodeState& st, std::string_view name) {
          bind_detail::ReadBool(v, out, st, name);
        });
  } else if constexpr (std::is_signed_v<I>) {
    return Codec<I>(bind_detail::IntName<I>(),
                    [](const nlohmann::json& v, I& out, DecodeState& st, std::string_view name) {
                      int64_t x;
                      if (bind_detail::ReadSigned(v, std::numeric_limits<I>::min(),
                                                  std::numeric_limits<I>::max(), name, x, st)) {
                        out = static_cast<I>(x);
                      }
                    });
  } else {
    return Codec<I>(bind_detail::IntName<I>(), [](const nlohmann::json& v, I& out, DecodeState& st,
                                                  std::string_view name) {
      uint64_t x;
      if (bind_detail::ReadUnsigned(v, std::numeric_limits<I>::max(), name, x, st)) {
        out = static_cast<I>(x);
      }
    });
  }
}

inline Codec<bool> BoolCodec() { return IntCodec<bool>(); }

inline Codec<double> DoubleCodec() {
  return Codec<double>(
      "float64", [](const nlohmann::json& v, double& out, DecodeState& st, std::string_view name) {
        bind_detail::ReadDouble(v, out, st, name);
      });
}

inline Codec<float> FloatCodec() {
  return Codec<float>(
      "float32", [](const nlohmann::json& v, float& out, DecodeState& st, std::string_view name) {
        bind_detail::ReadFloat(v, out, st, name);
      });
}

inline Codec<std::string> StringCodec() {
  return Codec<std::string>(
      "string", [](const nlohmann::json& v, std::string& out, DecodeState& st,
                   std::string_view name) { bind_detail::ReadString(v, out, st, name); });
}

// Any JSON value, kept as read (raw numbers included); null makes the member null.
inline Codec<nlohmann::json> AnyCodec() {
  return Codec<nlohmann::json>("interface {}",
                               [](const nlohmann::json& v, nlohmann::json& out, DecodeState&,
                                  std::string_view) { bind_detail::ReadAny(v, out); });
}

template <typename T>
Codec<std::vector<T>> ListOf(Codec<T> elem) {
  std::string name = "[]" + elem.type_name();
  return Codec<std::vector<T>>(
      name, [elem = std::move(elem)](const nlohmann::json& v, std::vector<T>& out, DecodeState& st,
                                     std::string_view name) {
        if (bind_detail::IsNull(v)) {
          out.clear();
          return;
        }
        if (!bind_detail::IsArray(v)) {
          st.TypeError(bind_detail::Kind(v), name);
          return;
        }
        size_t n = bind_detail::Size(v);
        std::vector<T> result;
        result.reserve(n);
        for (size_t i = 0; i < n; i++) {
          T e = i < out.size() ? T(std::move(out[i])) : T{};
          elem.Decode(bind_detail::At(v, i), e, st);
          result.push_back(std::move(e));
          if (st.aborted()) break;
        }
        out = std::move(result);
      });
}

template <typename T>
Codec<std::map<std::string, T>> MapOf(Codec<T> elem) {
  std::string name = "map[string]" + elem.type_name();
  return Codec<std::map<std::string, T>>(
      name, [elem = std::move(elem)](const nlohmann::json& v, std::map<std::string, T>& out,
                                     DecodeState& st, std::string_view name) {
        if (bind_detail::IsNull(v)) {
          out.clear();
          return;
        }
        if (!bind_detail::IsObject(v)) {
          st.TypeError(bind_detail::Kind(v), name);
          return;
        }
        bind_detail::ForEachMember(v, [&](const std::string& key, const nlohmann::json& e) {
          T value{};
          elem.Decode(e, value, st);
          out.insert_or_assign(key, std::move(value));
          return !st.aborted();
        });
      });
}

// A member that may be absent: null empties it, any other value is read into it (over its
// current value when it has one).
template <typename T>
Codec<std::optional<T>> OptionalOf(Codec<T> elem) {
  std::string name = "*" + elem.type_name();
  return Codec<std::optional<T>>(
      name, [elem = std::move(elem)](const nlohmann::json& v, std::optional<T>& out,
                                     DecodeState& st, std::string_view) {
        if (bind_detail::IsNull(v)) {
          out.reset();
          return;
        }
        if (!out) out.emplace();
        elem.Decode(v, *out, st);
      });
}

// A codec of the caller's own: `fn` sees every value, null included, and its error ends decoding
// unchanged.
template <typename T>
Codec<T> Custom(std::string type_name,
                std::function<Result<void>(const nlohmann::json& v, T& out)> fn) {
  return Codec<T>(std::move(type_name), [fn = std::move(fn)](const nlohmann::json& v, T& out,
                                                             DecodeState& st, std::string_view) {
    Result<void> r = fn(v, out);
    if (!r) st.Abort(std::move(r.error()));
  });
}

// The codec of a type that needs no description: integers, float, double, bool, std::string,
// nlohmann::json, and vectors, string-keyed maps and optionals of those.
template <typename T>
Codec<T> DefaultCodec() {
  if constexpr (std::is_integral_v<T>) {
    return IntCodec<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    return DoubleCodec();
  } else if constexpr (std::is_same_v<T, float>) {
    return FloatCodec();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return StringCodec();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return AnyCodec();
  } else if constexpr (bind_detail::IsVector<T>::value) {
    return ListOf(DefaultCodec<typename T::value_type>());
  } else if constexpr (bind_detail::IsStringMap<T>::value) {
    return MapOf(DefaultCodec<typename T::mapped_type>());
  } else if constexpr (bind_detail::IsOptional<T>::value) {
    return OptionalOf(DefaultCodec<typename T::value_type>());
  } else {
    static_assert(sizeof(T) == 0,
                  "no default codec: pass a Record<T>, ListOf, MapOf, OptionalOf or Custom codec");
  }
}

// The field table of a record type T.
template <typename T>
class Record {
 public:
  struct Slot {
    std::string name;
    std::string wrap;  // template for errors of this field in DecodeStrict; empty: unchanged
    std::function<void(const nlohmann::json&, T&, DecodeState&)> decode;
  };

  explicit Record(std::string type_name) : impl_(std::make_shared<Impl>()) {
    impl_->type_name = std::move(type_name);
  }

  // Binds the key `name` to `member`, read with the member type's default codec.
  template <typename M>
  Record& Field(std::string name, M T::*member) {
    return Field(std::move(name), member, DefaultCodec<M>());
  }
  // Binds the key `name` to `member`, read with `codec` (a Record<M> converts to one).
  template <typename M>
  Record& Field(std::string name, M T::*member, const std::type_identity_t<Codec<M>>& codec) {
    impl_->slots.push_back(Slot{
        std::move(name), {}, [member, codec](const nlohmann::json& v, T& out, DecodeState& st) {
          codec.Decode(v, out.*member, st);
        }});
    return *this;
  }
  // Binds the key `name` to a callback that reads the value into the record; its error ends
  // decoding unchanged. For keys that fill several members or need the whole record.
  Record& Field(std::string name, std::function<Result<void>(const nlohmann::json& v, T& out)> fn) {
    impl_->slots.push_back(
        Slot{std::move(name),
             {},
             [fn = std::move(fn)](const nlohmann::json& v, T& out, DecodeState& st) {
               Result<void> r = fn(v, out);
               if (!r) st.Abort(std::move(r.error()));
             }});
    return *this;
  }
  // DecodeStrict wraps errors of the field added last with `tmpl`, its %v standing for the
  // error's text (the error stays reachable as the cause).
  Record& WrapError(std::string tmpl) {
    if (!impl_->slots.empty()) impl_->slots.back().wrap = std::move(tmpl);
    return *this;
  }

  const std::string& type_name() const { return impl_->type_name; }
  const std::vector<Slot>& slots() const { return impl_->slots; }

  // The slot of `key`: exactly its name, else (when `fold`) the first whose name matches it
  // without regard to case.
  const Slot* Find(std::string_view key, bool fold) const {
    for (const auto& s : impl_->slots) {
      if (s.name == key) return &s;
    }
    if (!fold) return nullptr;
    for (const auto& s : impl_->slots) {
      if (bind_detail::EqualFold(s.name, key)) return &s;
    }
    return nullptr;
  }

  // The lenient reading of this record (see Decode), as a codec for nesting.
  operator Codec<T>() const {  // NOLINT: a record is used wherever a codec is asked for
    Record self = *this;
    return Codec<T>(impl_->type_name,
                    [self](const nlohmann::json& v, T& out, DecodeState& st,
                           std::string_view name) { self.DecodeLenient(v, out, st, name); });
  }

  // Reads `v` over `out`; `name` is the type's name in mismatch messages.
  void DecodeLenient(const nlohmann::json& v, T& out, DecodeState& st,
                     std::string_view name) const {
    if (bind_detail::IsNull(v)) return;
    if (!bind_detail::IsObject(v)) {
      st.TypeError(bind_detail::Kind(v), name);
      return;
    }
    bind_detail::ForEachMember(v, [&](const std::string& key, const nlohmann::json& e) {
      const Slot* s = Find(key, true);
      if (s == nullptr) return true;
      DecodeState::Scope scope(st, impl_->type_name, s->name);
      s->decode(e, out, st);
      return !st.aborted();
    });
  }

 private:
  struct Impl {
    std::string type_name;
    std::vector<Slot> slots;
  };
  std::shared_ptr<Impl> impl_;
};

// ListOf, MapOf and OptionalOf of a record, without spelling the record type again.
template <typename T>
Codec<std::vector<T>> ListOf(const Record<T>& record) {
  return ListOf(Codec<T>(record));
}
template <typename T>
Codec<std::map<std::string, T>> MapOf(const Record<T>& record) {
  return MapOf(Codec<T>(record));
}
template <typename T>
Codec<std::optional<T>> OptionalOf(const Record<T>& record) {
  return OptionalOf(Codec<T>(record));
}

// `tmpl` with its first "%v" replaced by `arg`.
std::string FormatTemplate(std::string_view tmpl, std::string_view arg);

// Reads `v` into `out` with `codec` (a Record<T> converts to one).
template <typename T>
Result<void> DecodeValue(const nlohmann::json& v, T& out,
                         const std::type_identity_t<Codec<T>>& codec) {
  DecodeState st;
  codec.Decode(v, out, st);
  return st.Outcome();
}

template <typename T>
Result<void> DecodeValue(const nlohmann::json& v, T& out) {
  return DecodeValue(v, out, DefaultCodec<T>());
}

// Parses `text` (one JSON value, nothing after it) and reads it into `out`. A syntax error is
// reported before anything is stored.
template <typename T>
Result<void> Decode(std::string_view text, T& out, const std::type_identity_t<Codec<T>>& codec) {
  return bind_detail::WithParsed(
      text, [&](const nlohmann::json& v) { return DecodeValue(v, out, codec); });
}

template <typename T>
Result<void> Decode(std::string_view text, T& out) {
  return Decode(text, out, DefaultCodec<T>());
}

// Strict reading of an object into `out` (see the top of this file). A null leaves `out` as it
// was; any other non-object fails with "json: cannot unmarshal <kind> into Go value of type
// map[string]json.RawMessage". Keys are taken in ascending order; the first failure ends it.
template <typename T>
Result<void> DecodeStrictValue(const nlohmann::json& v, T& out, const Record<T>& record,
                               std::string_view unknown_key) {
  if (bind_detail::IsNull(v)) return {};
  if (!bind_detail::IsObject(v)) {
    return Fail("json: cannot unmarshal " + std::string(bind_detail::Kind(v)) +
                " into Go value of type map[string]json.RawMessage");
  }
  Result<void> result;
  bind_detail::ForEachMember(v, [&](const std::string& key, const nlohmann::json& e) {
    const auto* s = record.Find(key, false);
    if (s == nullptr) {
      result = Fail(FormatTemplate(unknown_key, key));
      return false;
    }
    DecodeState st;
    s->decode(e, out, st);
    Result<void> r = st.Outcome();
    if (!r) {
      if (s->wrap.empty()) {
        result = std::move(r);
      } else {
        result = Unexpected(Error::Wrap(FormatTemplate(s->wrap, r.error().Text()), r.error()));
      }
      return false;
    }
    return true;
  });
  return result;
}

template <typename T>
Result<void> DecodeStrict(std::string_view text, T& out, const Record<T>& record,
                          std::string_view unknown_key) {
  return bind_detail::WithParsed(text, [&](const nlohmann::json& v) {
    return DecodeStrictValue(v, out, record, unknown_key);
  });
}

}  // namespace zelk::pkg::json
