/*
 * Parses TOML text and stores the tree into a destination described at run time by a Type and a
 * pointer, together a Place. Tables are walked entry by entry: FindField turns a key into the
 * place to fill, and sub-tables, pairs and lists of tables each have their own decoder, which
 * recurse through DecodeNew or setValue. A type's own unmarshal hook is asked first at each of
 * these steps and replaces the built-in decoding. A map's element is decoded apart from the map
 * and stored under its key afterwards. The first error ends the walk, and fields already written
 * stay written.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

namespace zelk::plugins::bridge::toml {
namespace {

using pkg::value::Value;

// Follows the references of `p`, each given a new target.
Place NewTargets(Place p) {
  // Takes off one level per turn, so a reference to a reference ends at the innermost type and
  // callers need no case for references.
  while (p.type->kind == Kind::kReference) {
    void* target = p.type->make_target(p.ptr);
    p = Place{&p.type->Elem(), target};
  }
  return p;
}

// The pointer form of a destination's type, as messages name it: maps are named as they are.
std::string DestinationName(const Type& t) { return t.kind == Kind::kMap ? t.name : "*" + t.name; }

// Hands the source text that `text` gives to the hook of the place's type; nothing when the type
// has none (the text is then not made).
template <typename F>
std::optional<Result<void>> setUnmarshaler(Place& p, F text) {
  // Changes the caller's place even when there is no hook, so after this call the place is past
  // its references.
  p = NewTargets(p);
  // The outer optional tells whether a hook ran, the inner result how it went. Callers therefore
  // return *handled as it is, success or failure.
  if (p.type->unmarshal_toml == nullptr) return std::nullopt;
  return p.type->unmarshal_toml(p.ptr, text());
}

Unexpected OutOfRange(const std::string& value, const Type& t) {
  return Failf("value {} is out of range for `{}` type", value, KindName(t.kind));
}

template <typename Node>
const Node& As(const ast::Value& v) {
  // The cast is unchecked, so the node's kind() must have been tested first.
  return static_cast<const Node&>(v);
}

Result<void> setInt(Place lhs, const ast::Integer& node) {
  Result<int64_t> x = node.Int();
  if (!x) return Fail(x.error());
  const Type& t = *lhs.type;
  if (IsSignedKind(t.kind)) {
    if (*x < t.min_int || *x > t.max_int) return OutOfRange(std::to_string(*x), t);
    t.set_int(lhs.ptr, *x);
    return {};
  }
  if (IsUnsignedKind(t.kind)) {
    // The sign is tested before the cast: -1 would turn into the largest 64-bit number and pass
    // for a type that reaches that far.
    if (*x < 0 || static_cast<uint64_t>(*x) > t.max_uint) return OutOfRange(std::to_string(*x), t);
    t.set_uint(lhs.ptr, static_cast<uint64_t>(*x));
    return {};
  }
  if (t.kind == Kind::kInterface) {
    *static_cast<Any*>(lhs.ptr) = Any(*x);
    return {};
  }
  return Failf("`{}' is not any types of int", t.name);
}

Result<void> setFloat(Place lhs, const ast::Float& node) {
  Result<double> x = node.Float64();
  if (!x) return Fail(x.error());
  const double f = *x;
  const Type& t = *lhs.type;
  // A float goes into an integer cut toward zero, when the whole part fits.
  if (IsSignedKind(t.kind)) {
    double whole = std::trunc(f);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // strict upper limit is one past the maximum: a maximum of 127 gives 128, so 127.9 is cut to
    // 127 and fits. The largest int64 rounds up to 2^63 as a double, and the strict test still
    // refuses that value, which the cast could not hold.
    if (!(whole >= static_cast<double>(t.min_int) &&
          whole < static_cast<double>(t.max_int) + 1.0)) {
      return OutOfRange(pkg::value::Sprint(Value(f)), t);
    }
    t.set_int(lhs.ptr, static_cast<int64_t>(whole));
    return {};
  }
  if (IsUnsignedKind(t.kind)) {
    // Tested before the cut, so -0.5 is refused although its whole part is zero.
    if (f < 0) return Failf("cannot convert float ({:f}) to uint", f);
    double whole = std::trunc(f);
    // As above, NaN fails the comparison and is refused here.
    if (!(whole < static_cast<double>(t.max_uint) + 1.0)) {
      return OutOfRange(pkg::value::Sprint(Value(f)), t);
    }
    t.set_uint(lhs.ptr, static_cast<uint64_t>(whole));
    return {};
  }
  switch (t.kind) {
    case Kind::kFloat32:
      // Finite values beyond float32 are refused, 1e39 for one. Infinity is above DBL_MAX and so
      // passes, and NaN passes because its comparisons are false.
      if (std::fabs(f) > FLT_MAX && std::fabs(f) <= DBL_MAX) {
        return OutOfRange(pkg::value::Sprint(Value(f)), t);
      }
      t.set_float(lhs.ptr, f);
      return {};
    case Kind::kFloat64:
      t.set_float(lhs.ptr, f);
      return {};
    case Kind::kInterface:
      *static_cast<Any*>(lhs.ptr) = Any(f);
      return {};
    default:
      return Failf("`{}' is not float32 or float64", t.name);
  }
}

// Stores a text, boolean or time where its type may go: a place of that kind, or an interface,
// which takes what `held` makes of it.
template <typename V, typename H>
Result<void> set(Place lhs, Kind kind, std::string_view type_name, const V& value, H held) {
  // The cast is unchecked, so V must be the type that places of `kind` hold: bool, TimePoint and
  // std::string in the calls from setValue.
  if (lhs.type->kind == kind) {
    *static_cast<V*>(lhs.ptr) = value;
    return {};
  }
  if (lhs.type->kind == Kind::kInterface) {
    *static_cast<Any*>(lhs.ptr) = held(value);
    return {};
  }
  return Failf("`{}' type is not assignable to `{}' type", type_name, lhs.type->name);
}

Result<void> setArray(Place lhs, const ast::Array& node) {
  const auto& elems = node.Value;
  // An empty array changes nothing: the place keeps what it held, and its type is not looked at.
  if (elems.empty()) return {};
  const ast::Kind first = elems.front()->kind();
  for (const auto& e : elems) {
    // Kinds are compared one level deep: [1, "a"] fails, while [[1], ["a"]] passes here, as both
    // elements are arrays.
    if (e->kind() != first) return Fail("array cannot contain multiple types");
  }
  // An empty setting of the v1 bridge arrives as an array of one empty value.
  if (elems.size() == 1) {
    const ast::Value& e = *elems.front();
    if ((first == ast::Kind::kString && As<ast::String>(e).Value.empty()) ||
        (first == ast::Kind::kInteger && As<ast::Integer>(e).Value.empty()) ||
        (first == ast::Kind::kFloat && As<ast::Float>(e).Value.empty())) {
      return {};
    }
  }
  const Type* list_type = lhs.type;
  if (lhs.type->kind == Kind::kInterface) {
    // An interface names no element type, so its list is made of Any and each element keeps the
    // form its own value gives it.
    list_type = &TypeOf<std::vector<Any>>();
  } else if (lhs.type->kind != Kind::kList) {
    return Failf("`{}' is not slice or interface", lhs.type->name);
  }
  // The elements go into a separate list that replaces the old one at the end. If one of them
  // fails, the destination list is still as it was.
  Holder list = MakeValue(*list_type);
  list_type->reserve(list.place.ptr, elems.size());
  const Type& elem_type = list_type->Elem();
  for (const auto& e : elems) {
    // The slot is filled before the next append, so its address need not outlive a growth of the
    // list.
    Place slot{&elem_type, list_type->append(list.place.ptr)};
    if (auto r = setValue(slot, *e); !r) return r;
  }
  if (lhs.type->kind == Kind::kInterface) {
    *static_cast<Any*>(lhs.ptr) = Any(std::move(*static_cast<std::vector<Any>*>(list.place.ptr)));
  } else {
    lhs.type->move_assign(lhs.ptr, list.place.ptr);
  }
  return {};
}

// Declared ahead because the decoders call each other in a circle: unmarshalTable, DecodeSubTable,
// DecodeNew and back again.
Result<void> unmarshalTable(const ast::Table& t, Place rv, const std::string& dest_name);

// A new default value of `type` decoded from `t`.
Result<Holder> DecodeNew(const ast::Table& t, const Type& type) {
  Holder h = MakeValue(type);
  // From here on, messages about undefined keys name this nested type instead of the outer
  // destination.
  if (auto r = unmarshalTable(t, h.place, DestinationName(type)); !r) return Unexpected(r.error());
  return h;
}

Unexpected NotDefined(int64_t line, std::string_view key, const std::string& dest_name) {
  return Failf("line {}: field corresponding to `{}' is not defined in `{}'", line, key, dest_name);
}

// Stores the decoded value into a map target under the name the key found.
void StoreIntoMap(Place rv, const FoundField& f) {
  // For a map, FindField hands out a value that is not yet in the map, so it has to be stored once
  // it is complete. A record's field was written in place and needs nothing more.
  if (rv.type->kind == Kind::kMap) rv.type->store(rv.ptr, f.name, f.place.ptr);
}

Result<void> DecodeSubTable(Place rv, const std::string& dest_name, const std::string& key,
                            const ast::Table& sub) {
  FoundField f = FindField(rv, key);
  if (!f.found) return NotDefined(sub.Line, key, dest_name);
  Place fv = f.place;
  // fv is a copy of the found place and moves past its references here, while f.place still points
  // at the outermost one, which StoreIntoMap needs.
  if (auto handled = setUnmarshaler(fv, [&] { return sub.Source(); })) return *handled;
  if (fv.type->kind != Kind::kRecord && fv.type->kind != Kind::kMap) {
    return Failf("line {}: `{}.{}' must be struct or map, but {} given", sub.Line, rv.type->name,
                 f.name, KindName(fv.type->kind));
  }
  // Fields the table does not name end up as in a new value, whatever they held.
  Result<Holder> fresh = DecodeNew(sub, *fv.type);
  if (!fresh) return Unexpected(fresh.error());
  // Reached after the whole sub-table has been decoded, so an error inside it leaves the old
  // contents in place.
  fv.type->move_assign(fv.ptr, fresh->place.ptr);
  StoreIntoMap(rv, f);
  return {};
}

Result<void> DecodePair(Place rv, const std::string& dest_name, const std::string& key,
                        const ast::KeyValue& kv) {
  FoundField f = FindField(rv, key);
  if (!f.found) return NotDefined(kv.Line, key, dest_name);
  // References and hooks are dealt with inside setValue; this function adds the line and the
  // field's name to its errors.
  if (auto r = setValue(f.place, *kv.Value); !r) {
    return Failf("line {}: {}.{}: {}", kv.Line, rv.type->name, f.name, r.error().Text());
  }
  StoreIntoMap(rv, f);
  return {};
}

Result<void> DecodeTableList(Place rv, const std::string& dest_name, const std::string& key,
                             const ast::TableList& tables) {
  FoundField f = FindField(rv, key);
  // A list without tables has no line to cite, so 0 stands in and front() is not called on an
  // empty list.
  const int64_t line = tables.empty() ? 0 : tables.front()->Line;
  if (!f.found) return NotDefined(line, key, dest_name);
  Place fv = f.place;
  // Built just when a hook asks for it: the sources of the tables in order, with a line feed
  // between them.
  auto joined = [&] {
    std::string text;
    for (size_t i = 0; i < tables.size(); i++) {
      if (i > 0) text += '\n';
      text += tables[i]->Source();
    }
    return text;
  };
  if (auto handled = setUnmarshaler(fv, joined)) return *handled;
  if (fv.type->kind != Kind::kList) {
    return Failf("line {}: `{}.{}' must be slice type, but {} given", line, rv.type->name, f.name,
                 KindName(fv.type->kind));
  }
  // Elements may be references to what each table decodes into.
  const Type* inner = &fv.type->Elem();
  // For a list of references to references to a record this collects two types, and `inner` ends
  // at the record.
  std::vector<const Type*> refs;
  while (inner->kind == Kind::kReference) {
    refs.push_back(inner);
    inner = &inner->Elem();
  }
  for (const auto& table : tables) {
    // Decoded before anything is appended, so a table that fails adds no half-filled element.
    Result<Holder> value = DecodeNew(*table, *inner);
    if (!value) return Unexpected(value.error());
    // Appends to what the list already holds, unlike setArray, which replaces the list.
    Place slot{&fv.type->Elem(), fv.type->append(fv.ptr)};
    for (size_t i = 0; i < refs.size(); i++)
      slot = Place{&slot.type->Elem(), slot.type->make_target(slot.ptr)};
    // The loop above has made one target per reference level, so the slot now has the type `inner`
    // and can take the value.
    inner->move_assign(slot.ptr, value->place.ptr);
  }
  StoreIntoMap(rv, f);
  return {};
}

Result<void> unmarshalTable(const ast::Table& t, Place rv, const std::string& dest_name) {
  // A hook takes the table's whole source, and the fields below are then not visited.
  if (auto handled = setUnmarshaler(rv, [&] { return t.Source(); })) return *handled;
  for (const auto& [key, entry] : t.Fields) {
    Result<void> r;
    if (const auto* sub = std::get_if<std::shared_ptr<ast::Table>>(&entry)) {
      r = DecodeSubTable(rv, dest_name, key, **sub);
    } else if (const auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&entry)) {
      r = DecodePair(rv, dest_name, key, **kv);
    } else {
      // The other two alternatives are ruled out above, so the entry must be a list of tables
      // here.
      r = DecodeTableList(rv, dest_name, key, std::get<ast::TableList>(entry));
    }
    if (!r) return r;
  }
  return {};
}

// First pass: a field whose tag names the key, or whose declared name lower-cased is the key;
// embedded records held by value are searched the same way.
bool MatchField(const Type& record, std::string_view key, FieldPath& path) {
  for (const FieldInfo& f : record.fields) {
    if (!f.exported) continue;
    // The field is pushed before it is tested, so on success the path leads from the outer record
    // to the match. The pop below undoes it, and a failed search leaves the path as it was. The
    // search goes depth first in field order, so a match in an embedded record comes before a
    // direct field that follows it.
    path.push_back(&f);
    if (f.key == key) return true;
    if (f.embedded && f.type().kind == Kind::kRecord && MatchField(f.type(), key, path)) {
      return true;
    }
    path.pop_back();
  }
  return false;
}

// The outcome of one search, kept for misses as well: `found` is then false and an unknown key is
// not searched for again.
struct Lookup {
  bool found = false;
  std::string name;
  FieldPath path;
};

Lookup Resolve(const Type& record, std::string_view key) {
  Lookup out;
  if (MatchField(record, key, out.path)) {
    out.found = true;
    // Messages use the field's declared name, not the key as the document spells it.
    out.name = out.path.back()->name;
    return out;
  }
  // Second pass, with spellings derived from the key and tried in this order. For "server_name"
  // the camel-case candidate is "ServerName".
  for (auto* candidate : {&TitleCase, &toCamelCase, &ToUpper}) {
    std::string name = candidate(key);
    if (FieldPathByName(record, name, out.path)) {
      out.found = true;
      out.name = std::move(name);
      return out;
    }
  }
  return out;
}

// Together with std::equal_to<> this lets the map be searched by string_view, without making a
// string for each lookup.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// What FindField found, per record type and key: each thread keeps its own, without a lock, up to
// a bound per type (descriptions live as long as the program, so their addresses stay keys).
using Lookups = std::unordered_map<std::string, Lookup, KeyHash, std::equal_to<>>;
constexpr size_t kMaxLookups = 1024;
thread_local std::unordered_map<const Type*, Lookups> t_lookups;

}  // namespace

FoundField FindField(Place target, std::string_view key) {
  FoundField out;
  // A map accepts any key. The new element is kept alive by out.owner, so the result must exist
  // until the element has been stored. What the map holds under the key is not read.
  if (target.type->kind == Kind::kMap) {
    Holder h = MakeValue(target.type->Elem());
    out.owner = std::move(h.owner);
    out.place = h.place;
    out.name = std::string(key);
    out.found = true;
    return out;
  }
  if (target.type->kind != Kind::kRecord) return out;
  Lookups& cache = t_lookups[target.type];
  auto it = cache.find(key);
  if (it == cache.end()) {
    Lookup found = Resolve(*target.type, key);
    // With the cache full, a miss is returned without being kept, so a run of unknown keys cannot
    // push out useful entries. A hit empties the cache and starts it afresh; `found` is a local,
    // so clearing does not touch it.
    if (cache.size() >= kMaxLookups) {
      if (!found.found) return out;
      cache.clear();
    }
    it = cache.emplace(std::string(key), std::move(found)).first;
  }
  if (it->second.found) {
    // The cache keeps the path and not an address, because each target of this type has its field
    // elsewhere.
    out.place = Walk(target, it->second.path);
    out.info = it->second.path.back();
    out.name = it->second.name;
    out.found = true;
  }
  return out;
}

Result<void> setValue(Place lhs, const ast::Value& val) {
  // After this call lhs is past its references, so the setters below see the type that really
  // takes the value.
  if (auto handled = setUnmarshaler(lhs, [&] { return val.Source(); })) return *handled;
  switch (val.kind()) {
    case ast::Kind::kArray:
      return setArray(lhs, As<ast::Array>(val));
    case ast::Kind::kInteger:
      return setInt(lhs, As<ast::Integer>(val));
    case ast::Kind::kFloat:
      return setFloat(lhs, As<ast::Float>(val));
    case ast::Kind::kBoolean: {
      Result<bool> b = As<ast::Boolean>(val).Bool();
      if (!b) return Fail(b.error());
      return set(lhs, Kind::kBool, "bool", *b, [](bool x) { return Any(x); });
    }
    case ast::Kind::kDatetime: {
      Result<TimePoint> t = As<ast::Datetime>(val).Time();
      if (!t) return Fail(t.error());
      // A time place takes the time itself. An interface gets its RFC 3339 text in UTC, marked
      // with the type name "time.Time".
      return set(lhs, Kind::kTime, "time.Time", *t, [](TimePoint x) {
        return Any::Stringer(pkg::timefmt::FormatRFC3339Nano(x, pkg::timefmt::Zone::kUTC),
                             "time.Time");
      });
    }
    case ast::Kind::kString: {
      return set(lhs, Kind::kString, "string", As<ast::String>(val).Value,
                 [](const std::string& x) { return Any(x); });
    }
  }
  return {};
}

Result<void> UnmarshalTable(const ast::Table& t, Place v) {
  if (v.ptr == nullptr) return Fail("v must not be nil");
  // Taken before the references are followed, so messages name the type the caller passed.
  const std::string dest_name = DestinationName(*v.type);
  // A reference destination keeps the target it has.
  while (v.type->kind == Kind::kReference) {
    // Existing targets are kept, so values the document does not name survive. This has to happen
    // before unmarshalTable, whose hook check would give references new targets.
    void* target = v.type->target(v.ptr);
    if (target == nullptr) target = v.type->make_target(v.ptr);
    v = Place{&v.type->Elem(), target};
  }
  return unmarshalTable(t, v, dest_name);
}

Result<void> Unmarshal(std::string_view data, Place v) {
  Result<std::shared_ptr<ast::Table>> root = Parse(data);
  if (!root) return Unexpected(root.error());
  if (auto r = UnmarshalTable(**root, v); !r) {
    // Only decoding errors get this prefix; errors from Parse are passed on as they came.
    return Unexpected(Wrapf(r.error(), "toml: unmarshal: {}"));
  }
  return {};
}

// Drops underscores and upper-cases the code point after each: "read_bytes" becomes "ReadBytes".
// Leading and doubled underscores vanish the same way.
std::string toCamelCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool upper_next = true;  // the first code point too
  ForEachRune(text, [&](char32_t r, size_t, std::string_view bytes) {
    if (r == '_') {
      upper_next = true;
      return;
    }
    if (r == kBadByte) {
      // Bytes that are not valid UTF-8 are copied unchanged, so they are not lost from the name.
      out += bytes;
    } else {
      AppendRune(out, upper_next ? UpperRune(r) : r);
    }
    upper_next = false;
  });
  return out;
}

// Splits at the first comma and trims both halves: "name, a,b" gives "name" and "a,b". Without a
// comma the whole tag is the name and the options are empty.
std::pair<std::string, std::string> extractTag(std::string_view tag) {
  size_t comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  std::string_view options = comma == std::string_view::npos ? "" : tag.substr(comma + 1);
  return {std::string(pkg::stringutils::TrimSpace(name)),
          std::string(pkg::stringutils::TrimSpace(options))};
}

}  // namespace zelk::plugins::bridge::toml
