#include "plugins/zelk-plugin-collector-bridge/internal/toml/record.h"

#include <tuple>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

namespace zelk::plugins::bridge::toml {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kTime:
    case Kind::kRecord:
      return "struct";
    case Kind::kList:
      return "slice";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kReference:
      return "ptr";
    case Kind::kInterface:
      return "interface";
  }
  return "invalid";
}

bool IsSignedKind(Kind kind) {
  return kind == Kind::kInt || kind == Kind::kInt8 || kind == Kind::kInt16 ||
         kind == Kind::kInt32 || kind == Kind::kInt64;
}

bool IsUnsignedKind(Kind kind) {
  return kind == Kind::kUint8 || kind == Kind::kUint16 || kind == Kind::kUint32 ||
         kind == Kind::kUint64;
}

void CompleteField(FieldInfo& f) {
  f.exported = BeginsUpper(f.name);
  std::tie(f.tag_name, f.tag_options) = extractTag(f.toml_tag);
  f.key = f.toml_tag.empty() ? ToLower(f.name) : f.tag_name;
}

bool FieldPathByName(const Type& record, std::string_view name, FieldPath& path) {
  // Breadth first through the embedded records, so that a shallower field hides deeper ones.
  std::vector<std::pair<const Type*, FieldPath>> level{{&record, {}}};
  while (!level.empty()) {
    int matches = 0;
    std::vector<std::pair<const Type*, FieldPath>> next;
    for (const auto& [type, prefix] : level) {
      for (const FieldInfo& f : type->fields) {
        if (!f.exported) continue;
        if (f.name == name) {
          if (++matches == 1) {
            path = prefix;
            path.push_back(&f);
          }
        } else if (f.embedded && f.type().kind == Kind::kRecord) {
          FieldPath inner = prefix;
          inner.push_back(&f);
          next.emplace_back(&f.type(), std::move(inner));
        }
      }
    }
    if (matches == 1) return true;
    if (matches > 1) break;
    level = std::move(next);
  }
  path.clear();
  return false;
}

Place Walk(Place record, const FieldPath& path) {
  for (const FieldInfo* f : path) record = FieldPlace(record, *f);
  return record;
}

Place FieldByName(Place record, std::string_view name, const FieldInfo** info) {
  FieldPath path;
  const bool found = FieldPathByName(*record.type, name, path);
  if (info != nullptr) *info = found ? path.back() : nullptr;
  return found ? Walk(record, path) : Place{};
}

Holder MakeValue(const Type& type) {
  Holder h;
  h.owner = type.make();
  h.place = Place{&type, h.owner.get()};
  return h;
}

bool IsZero(Place v) {
  const Type& t = *v.type;
  switch (t.kind) {
    case Kind::kBool:
      return !BoolOf(v);
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return t.get_int(v.ptr) == 0;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return t.get_uint(v.ptr) == 0;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return t.get_float(v.ptr) == 0;
    case Kind::kString:
      return StringOf(v).empty();
    case Kind::kTime:
      return pkg::timefmt::IsZero(TimeOf(v));
    case Kind::kInterface:
      return AnyOf(v).IsNil();
    case Kind::kList:
    case Kind::kMap:
      return t.size(v.ptr) == 0;
    case Kind::kReference:
      return t.target(v.ptr) == nullptr;
    case Kind::kArray:
      for (size_t i = 0; i < t.length; i++) {
        if (!IsZero(Place{&t.Elem(), t.at(v.ptr, i)})) return false;
      }
      return true;
    case Kind::kRecord:
      for (const FieldInfo& f : t.fields) {
        if (!IsZero(FieldPlace(v, f))) return false;
      }
      return true;
  }
  return false;
}

}  // namespace zelk::plugins::bridge::toml
