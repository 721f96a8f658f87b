/*
 * Writes configuration values as JSON text and as tagged binary data, reads them back from the
 * binary form, and compares them. The writers visit the variant and pick the call for the active
 * kind at compile time. Encoding and decoding must stay in step, because the tag a kind is written
 * with selects the branch that reads it. JSON trees travel as text and are parsed with raw
 * numbers, so their digits survive the trip.
 */
#include "core/ctypes/ctypes.h"

#include <nlohmann/json.hpp>

#include "pkg/ctree/binary.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

// g++ 12 with sanitizers warns that the text of a ConfigValueStr may be read uninitialized
// when a value of another kind is moved into a Result; the variant only moves its active member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelk::core::ctypes {

namespace json = pkg::json;

ConfigValue ConfigValue::Interface(const nlohmann::json& v) {
  return ConfigValueInterface{std::make_shared<const nlohmann::json>(v)};
}

ConfigValue ConfigValue::Interface(nlohmann::json&& v) {
  return ConfigValueInterface{std::make_shared<const nlohmann::json>(std::move(v))};
}

std::string_view ConfigValue::Type() const {
  return std::visit([](const auto& k) { return k.Type(); }, v_);
}

void ConfigValue::WriteJson(json::Writer& w) const {
  std::visit(
      [&w](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The branches must be if constexpr: Value has a different type in each kind, and
        // dereferencing it further down would not compile for a number.
        if constexpr (std::is_same_v<K, ConfigValueInt>) {
          w.Int(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueStr>) {
          w.String(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueFloat>) {
          w.Double(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueBool>) {
          w.Bool(k.Value);
        } else if (k.Value) {
          w.Json(*k.Value);
        } else {
          w.Null();
        }
      },
      v_);
}

Result<std::string> ConfigValue::MarshalJSON() const {
  json::Writer w;
  // WriteJson returns nothing; a failure such as a NaN float stays in the writer and surfaces at
  // Finish.
  WriteJson(w);
  return std::move(w).Finish();
}

void ConfigValue::EncodeBinary(pkg::ctree::BinaryWriter& w) const {
  // Interface values travel as their JSON text (tagged bytes), which keeps raw numbers' digits.
  std::visit(
      [&w](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ConfigValueInt>) {
          w.Int(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueStr>) {
          w.String(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueFloat>) {
          w.Float(k.Value);
        } else if constexpr (std::is_same_v<K, ConfigValueBool>) {
          w.Bool(k.Value);
        } else if (!k.Value) {
          // An empty pointer becomes nil, while a held JSON null goes out as the bytes "null"; the
          // two decode to different pointers but compare equal.
          w.Nil();
        } else {
          auto text = json::Marshal(*k.Value);
          // A tree that has no JSON text (it cannot come from JSON input) is written as null.
          w.Bytes(text ? std::string_view(*text) : std::string_view("null"));
        }
      },
      v_);
}

Result<ConfigValue> ConfigValue::DecodeBinary(pkg::ctree::BinaryReader& r) {
  switch (r.PeekTag()) {
    case 'n':
      // Peeking leaves the tag in place, so nil has to be consumed here or the next read would
      // meet it again.
      r.TakeNil();
      return ConfigValue(ConfigValueInterface{});
    case 'i': {
      auto v = r.Int();
      if (!v) return Unexpected(v.error());
      return ConfigValue(ConfigValueInt{*v});
    }
    case 's': {
      auto v = r.String();
      if (!v) return Unexpected(v.error());
      return ConfigValue(ConfigValueStr{std::move(*v)});
    }
    case 'f': {
      auto v = r.Float();
      if (!v) return Unexpected(v.error());
      return ConfigValue(ConfigValueFloat{*v});
    }
    case 'b': {
      auto v = r.Bool();
      if (!v) return Unexpected(v.error());
      return ConfigValue(ConfigValueBool{*v});
    }
    case 'y': {
      auto bytes = r.Bytes();
      if (!bytes) return Unexpected(bytes.error());
      // Raw numbers keep 1.50 from coming back as 1.5, which would break equality, since that goes
      // by digits.
      auto tree = json::Parse(*bytes, {.numbers = json::Numbers::kRaw});
      if (!tree) return Unexpected(tree.error());
      return Interface(std::move(*tree));
    }
    case '\0':
      return Fail("binary: unexpected end of data");
    default:
      return Fail("binary: expected a configuration value");
  }
}

bool operator==(const ConfigValue& a, const ConfigValue& b) {
  // This must come first, because std::get below throws if b holds another kind. It also makes
  // integer 1 differ from float 1.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        const K& o = std::get<K>(b.v_);
        if constexpr (std::is_same_v<K, ConfigValueInterface>) {
          // Used in place of an empty pointer, so a value holding nothing equals one holding a
          // JSON null.
          static const nlohmann::json kNull;
          const nlohmann::json& x = k.Value ? *k.Value : kNull;
          const nlohmann::json& y = o.Value ? *o.Value : kNull;
          return x == y;
        } else {
          // For floats this is the plain double comparison, so a NaN value does not equal itself.
          return k.Value == o.Value;
        }
      },
      a.v_);
}

// Writes one complete object into the caller's writer and leaves finishing it to the caller, where
// a value's write error shows up.
void WriteTable(json::Writer& w, const ConfigTable& table) {
  w.BeginObject();
  for (const auto& [k, v] : table) {
    w.Key(k);
    v.WriteJson(w);
  }
  w.EndObject();
}

}  // namespace zelk::core::ctypes

#pragma GCC diagnostic pop
