/*
 * Reads a plugin's handshake JSON into Response and PluginMeta, and writes a MetricType as JSON.
 * On the way in, tables of fields drive the decoding; the metadata first lands in a shadow struct
 * with its two versions still raw, then DecodeMeta turns those into text and parses them. On the
 * way out, MarshalJSON writes the fixed keys and leaves the metric's data to the recursive
 * WriteDataJson. The two directions share no state beyond the field tables, which are built on
 * first use and only read afterwards.
 */
#include "control/v1/plugin/response.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/metric_data.h"
#include "core/cdata/node.h"
#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::control::v1::plugin {

namespace json = pkg::json;
namespace value = pkg::value;
using core::plugin::PluginType;

std::string_view String(RoutingStrategyType t) {
  switch (t) {
    case RoutingStrategyType::kLeastRecentlyUsed:
      return "least-recently-used";
    case RoutingStrategyType::kSticky:
      return "sticky";
  }
  // Decoding does not check an integer against the enumerators, so other values do get here, for
  // example 2.
  return "";
}

std::string_view String(rpcType t) {
  switch (t) {
    case rpcType::kGRPC:
      return "gRPC";
    case rpcType::kGRPCStream:
      return "gRPC-stream";
  }
  return "unknown RPC type";
}

namespace {

// A number set read as a JSON integer, named as in the reader's messages.
template <typename E>
json::Codec<E> EnumCodec(std::string type_name) {
  // The integer codec carries the enum's name so that a type error reads "of type plugin.rpcType"
  // instead of "of type int".
  json::Codec<int> ints = json::IntCodec<int>().Named(type_name);
  return json::Codec<E>(std::move(type_name), [ints](const nlohmann::json& v, E& out,
                                                     json::DecodeState& st, std::string_view) {
    // Starting from the current value means that it is written back unchanged if the integer codec
    // does not touch x. No range check follows: a State of 2 is stored as 2, although it has no
    // enumerator.
    int x = static_cast<int>(out);
    ints.Decode(v, x, st);
    out = static_cast<E>(x);
  });
}

// The metadata as read before its versions are interpreted.
struct MetaShadow {
  std::string Name;
  // Both versions stay raw because a plugin may send a number or a text. An absent key leaves the
  // default, a JSON null, which later prints as "<nil>" and is refused by the version reader.
  nlohmann::json Version;
  nlohmann::json RPCVersion;
  PluginType Type = PluginType::kCollector;
  // Zero is none of the enumerators, so an absent RPCType does not pass for a real one.
  rpcType RPCType = rpcType{0};
  std::vector<std::string> AcceptedContentTypes;
  std::vector<std::string> ReturnedContentTypes;
  int ConcurrencyCount = 0;
  bool Exclusive = false;
  bool Unsecure = false;
  // A count of nanoseconds: 1500000000 becomes a CacheTTL of 1.5 seconds.
  int64_t CacheTTL = 0;
  RoutingStrategyType RoutingStrategy = RoutingStrategyType::kLeastRecentlyUsed;
  bool TLSEnabled = false;
};

// Built once, on the first call, and never deleted, so the reference stays valid even while static
// objects are destroyed at exit. The names given here show up in error texts, as in
// "PluginMeta.ConcurrencyCount".
const json::Record<MetaShadow>& MetaRecord() {
  static const auto* r = new json::Record<MetaShadow>(
      json::Record<MetaShadow>("PluginMeta")
          .Field("Name", &MetaShadow::Name)
          .Field("Version", &MetaShadow::Version)
          .Field("RPCVersion", &MetaShadow::RPCVersion)
          .Field("Type", &MetaShadow::Type, EnumCodec<PluginType>("plugin.PluginType"))
          .Field("RPCType", &MetaShadow::RPCType, EnumCodec<rpcType>("plugin.rpcType"))
          .Field("AcceptedContentTypes", &MetaShadow::AcceptedContentTypes)
          .Field("ReturnedContentTypes", &MetaShadow::ReturnedContentTypes)
          .Field("ConcurrencyCount", &MetaShadow::ConcurrencyCount)
          .Field("Exclusive", &MetaShadow::Exclusive)
          .Field("Unsecure", &MetaShadow::Unsecure)
          .Field("CacheTTL", &MetaShadow::CacheTTL,
                 json::IntCodec<int64_t>().Named("time.Duration"))
          .Field("RoutingStrategy", &MetaShadow::RoutingStrategy,
                 EnumCodec<RoutingStrategyType>("plugin.RoutingStrategyType"))
          .Field("TLSEnabled", &MetaShadow::TLSEnabled));
  return *r;
}

// A JSON value as a generic reader holds it (numbers as float64), for its %v text.
Result<value::Value> GenericValue(const nlohmann::json& v, std::string_view field) {
  if (v.is_null()) return value::Value();
  if (v.is_boolean()) return value::Value(v.get<bool>());
  if (v.is_string()) return value::Value(v.get<std::string>());
  if (json::IsNumber(v)) {
    // The literal is kept for the message: 1e400 does not fit a double and is reported as "number
    // 1e400".
    const std::string literal = json::NumberText(v);
    double d = 0;
    if (!json::ParseFloat64(literal, d)) {
      return Failf(
          "json: cannot unmarshal number {} into Go struct field PluginMeta.{} of type "
          "float64",
          literal, field);
    }
    return value::Value(d);
  }
  if (v.is_array()) {
    value::List list;
    for (const auto& e : v) {
      // The field name is passed down unchanged, so an error deep inside a list or object still
      // names "Version" or "RPCVersion". The first bad element ends the conversion.
      auto ev = GenericValue(e, field);
      if (!ev) return ev;
      list.push_back(std::move(*ev));
    }
    return value::Value(std::move(list));
  }
  if (v.is_object()) {
    value::Map map;
    for (const auto& [k, e] : v.items()) {
      auto ev = GenericValue(e, field);
      if (!ev) return ev;
      map.emplace_back(value::Value(k), std::move(*ev));
    }
    return value::Value(std::move(map));
  }
  // Only kinds outside ordinary JSON text, such as the library's binary values, get this far.
  return Failf(
      "json: cannot unmarshal {} into Go struct field PluginMeta.{} of type "
      "interface {{}}",
      json::KindName(v), field);
}

// Works on the shadow and on locals until both versions are parsed, so on failure `meta` keeps its
// old contents.
Result<> DecodeMeta(const nlohmann::json& v, PluginMeta& meta) {
  MetaShadow shadow;
  if (Result<> r = json::DecodeValue(v, shadow, MetaRecord()); !r) {
    return Fail(Wrapf(r.error(), "cannot unmarshal json: {}"));
  }
  // Both versions are converted before either is parsed. A number too large in RPCVersion is
  // therefore reported ahead of a malformed plugin version.
  auto version_value = GenericValue(shadow.Version, "Version");
  if (!version_value) return Fail(Wrapf(version_value.error(), "cannot unmarshal json: {}"));
  auto rpc_version_value = GenericValue(shadow.RPCVersion, "RPCVersion");
  if (!rpc_version_value) {
    return Fail(Wrapf(rpc_version_value.error(), "cannot unmarshal json: {}"));
  }
  // The printed text decides what is accepted: the number 1.5 prints as "1.5" and reads as 1.5.0,
  // while [1,2] prints as "[1 2]" and is refused.
  auto version = pkg::semverutil::FromString(value::Sprint(*version_value));
  if (!version) return Fail(Wrapf(version.error(), "cannot parse plugin version semver: {}"));
  auto rpc_version = pkg::semverutil::FromString(value::Sprint(*rpc_version_value));
  if (!rpc_version) return Fail(Wrapf(rpc_version.error(), "cannot parse RPC version semver: {}"));

  // A fresh object is assigned, so fields whose keys were absent fall back to their defaults.
  // Designated initialisers must follow the order of the members in PluginMeta; a new field has to
  // be added at the matching place.
  meta = PluginMeta{
      .Name = std::move(shadow.Name),
      .Version = std::move(*version),
      .RPCVersion = std::move(*rpc_version),
      .Type = shadow.Type,
      .RPCType = shadow.RPCType,
      .AcceptedContentTypes = std::move(shadow.AcceptedContentTypes),
      .ReturnedContentTypes = std::move(shadow.ReturnedContentTypes),
      .ConcurrencyCount = shadow.ConcurrencyCount,
      .Exclusive = shadow.Exclusive,
      .Unsecure = shadow.Unsecure,
      .CacheTTL = std::chrono::nanoseconds(shadow.CacheTTL),
      .RoutingStrategy = shadow.RoutingStrategy,
      .TLSEnabled = shadow.TLSEnabled,
  };
  return {};
}

// The public key is kept as the JSON text it came as.
json::Codec<std::string> PublicKeyCodec() {
  return json::Codec<std::string>(
      "rsa.PublicKey",
      [](const nlohmann::json& v, std::string& out, json::DecodeState& st, std::string_view name) {
        if (v.is_null()) {
          out.clear();
          return;
        }
        if (!v.is_object()) {
          // The error is recorded in the decode state and `out` keeps its previous text.
          st.TypeError(json::KindName(v), name);
          return;
        }
        // The text is written anew, not copied from the input. The object holds its keys sorted,
        // so {"N":..,"E":65537} is stored with "E" first.
        auto text = json::Marshal(v);
        if (text) out = std::move(*text);
      });
}

// "Meta" gets a function instead of a nested table, because its versions need a second pass and
// its errors carry prefixes of their own. The function runs only when the key is present: a
// response without "Meta" is accepted, one with "Meta":null fails on the missing version.
const json::Record<Response>& ResponseRecord() {
  static const auto* r = new json::Record<Response>(
      json::Record<Response>("Response")
          .Field("Meta", std::function<Result<>(const nlohmann::json&, Response&)>(
                             [](const nlohmann::json& v, Response& out) {
                               return DecodeMeta(v, out.Meta);
                             }))
          .Field("ListenAddress", &Response::ListenAddress)
          .Field("PprofAddress", &Response::PprofAddress)
          .Field("Token", &Response::Token)
          .Field("Type", &Response::Type, EnumCodec<PluginType>("plugin.PluginType"))
          .Field("State", &Response::State,
                 EnumCodec<PluginResponseState>("plugin.PluginResponseState"))
          .Field("ErrorMessage", &Response::ErrorMessage)
          .Field("PublicKey", &Response::PublicKey, PublicKeyCodec()));
  return *r;
}

}  // namespace

Result<> UnmarshalJSON(std::string_view text, PluginMeta& meta) {
  // Numbers are kept as written so that a literal such as 1e400 reaches GenericValue, which
  // reports it together with its field.
  auto v = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!v) return Fail(v.error());
  return DecodeMeta(*v, meta);
}

Result<> UnmarshalJSON(std::string_view text, Response& response) {
  // The codec's name is used for the value as a whole ("of type plugin.Response"), while field
  // errors use the table's name ("Response.ListenAddress").
  return json::Decode(text, response,
                      json::Codec<Response>(ResponseRecord()).Named("plugin.Response"));
}

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign over the bits of its neighbours.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and padded to four characters. For "hi!?" the loop writes
  // "aGkh"; the remaining 0x3F gives the indexes 15 and 48, so "Pw==" follows.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void WriteTime(json::Writer& w, pkg::timefmt::TimePoint t) {
  w.String(pkg::timefmt::FormatRFC3339Nano(t));
}

}  // namespace

// Writes exactly one JSON value per call, so inside an object the caller must have written the key
// first. Lists, maps and records call it again for their elements.
void WriteDataJson(json::Writer& w, const value::Value& data) {
  using Kind = value::Value::Kind;
  switch (data.kind()) {
    case Kind::kNil:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(data.AsBool());
      return;
    case Kind::kInt:
      w.Int(data.AsInt());
      return;
    case Kind::kUint:
      w.Uint(data.AsUint());
      return;
    case Kind::kFloat:
      // Narrowing back to float lets the writer pick the shortest text for that width: 0.1f comes
      // out as 0.1, not as the longer digits of its double.
      if (data.type_name() == "float32") {
        w.Float32(static_cast<float>(data.AsFloat()));
      } else {
        w.Double(data.AsFloat());
      }
      return;
    case Kind::kString:
      w.String(IsBytesData(data) ? Base64(data.AsString()) : data.AsString());
      return;
    case Kind::kStringer:
      w.String(data.AsString());
      return;
    case Kind::kError:
      // An error value has no exported fields.
      w.BeginObject().EndObject();
      return;
    case Kind::kList:
      w.BeginArray();
      for (const auto& e : data.AsList()) WriteDataJson(w, e);
      w.EndArray();
      return;
    case Kind::kMap: {
      // Map keys are values of any kind, so they are ordered by their printed text, which puts 10
      // before 9. Keys with equal texts stay in map order and are both written.
      std::vector<std::pair<std::string, const value::Value*>> entries;
      for (const auto& [k, v] : data.AsMap()) entries.emplace_back(value::Sprint(k), &v);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, v] : entries) {
        w.Key(k);
        WriteDataJson(w, *v);
      }
      w.EndObject();
      return;
    }
    // Unlike a map, a record keeps the order of its fields.
    case Kind::kRecord:
      w.BeginObject();
      for (const auto& f : data.AsRecord().fields) {
        w.Key(f.name);
        WriteDataJson(w, f.value);
      }
      w.EndObject();
      return;
  }
  // Reached only for a kind without a case above; null keeps a key that is already written from
  // standing without a value.
  w.Null();
}

// The calls on the writer are not checked one by one, so a NaN in the data or configuration shows
// only in the result of Finish. The order of the calls is the order of the keys.
Result<std::string> MetricType::MarshalJSON() const {
  json::Writer w;
  w.BeginObject().Key("namespace");
  if (Namespace_.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : Namespace_) {
      w.BeginObject()
          .Field("Value", e.Value)
          .Field("Description", e.Description)
          .Field("Name", e.Name)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("last_advertised_time");
  WriteTime(w, LastAdvertisedTime_);
  w.Field("version", Version_.String()).Key("config");
  if (Config_ == nullptr) {
    w.Null();
  } else {
    Config_->WriteJson(w);
  }
  w.Key("data");
  WriteDataJson(w, Data_);
  w.Key("tags");
  if (Tags_.empty()) {
    w.Null();
  } else {
    w.Put(Tags_);
  }
  w.Field("Unit_", Unit_).Field("description", Description_).Key("timestamp");
  WriteTime(w, Timestamp_);
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace zelk::control::v1::plugin
