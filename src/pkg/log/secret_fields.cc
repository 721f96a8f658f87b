#include "pkg/log/secret_fields.h"

#include <string_view>
#include <utility>

#include "pkg/redact/redact.h"

namespace zelk::pkg::log {
namespace {

using value::Value;
using K = Value::Kind;

bool HidesNothing(const Value& v) {
  return v.IsNil() || (v.kind() == K::kString && v.AsString().empty());
}

std::optional<Value> MaskInside(const Value& v);

// The value to store under `key` instead of `v`, or nullopt when `v` stays as it is.
std::optional<Value> MaskEntry(std::string_view key, const Value& v) {
  if (!redact::IsSecretKey(key)) return MaskInside(v);
  if (HidesNothing(v)) return std::nullopt;
  return Value(redact::MaskValue());
}

// The value with secrets inside it masked, or nullopt when it has none.
std::optional<Value> MaskInside(const Value& v) {
  switch (v.kind()) {
    case K::kList: {
      const auto& list = v.AsList();
      for (size_t i = 0; i < list.size(); i++) {
        auto m = MaskInside(list[i]);
        if (!m) continue;
        value::List out(list.begin(), list.end());
        out[i] = std::move(*m);
        for (size_t j = i + 1; j < list.size(); j++) {
          if (auto mj = MaskInside(list[j])) out[j] = std::move(*mj);
        }
        return Value::Named(Value(std::move(out)), v.type_name());
      }
      return std::nullopt;
    }
    case K::kMap: {
      bool changed = false;
      value::Map out;
      out.reserve(v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) {
        std::optional<Value> m =
            k.kind() == K::kString ? MaskEntry(k.AsString(), e) : MaskInside(e);
        changed = changed || m.has_value();
        out.emplace_back(k, m ? std::move(*m) : e);
      }
      if (!changed) return std::nullopt;
      return Value::Named(Value(std::move(out)), v.type_name());
    }
    case K::kRecord: {
      const auto& rec = v.AsRecord();
      bool changed = false;
      value::Record out{rec.type_name, {}, rec.pointer};
      out.fields.reserve(rec.fields.size());
      for (const auto& f : rec.fields) {
        std::optional<Value> m = MaskEntry(f.name, f.value);
        changed = changed || m.has_value();
        out.fields.push_back({f.name, m ? std::move(*m) : f.value});
      }
      if (!changed) return std::nullopt;
      return Value(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Fields> MaskSecretFields(const Fields& fields) {
  std::optional<Fields> out;
  for (const auto& [k, v] : fields) {
    std::optional<Value> m = MaskEntry(k, v);
    if (!m) continue;
    if (!out) out = fields;
    out->insert_or_assign(k, std::move(*m));
  }
  return out;
}

std::optional<Record> MaskSecretFields(const Record& record) {
  auto fields = MaskSecretFields(record.fields);
  if (!fields) return std::nullopt;
  Record out = record;
  out.fields = std::move(*fields);
  return out;
}

}  // namespace zelk::pkg::log
