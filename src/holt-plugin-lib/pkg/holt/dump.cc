#include "holt-plugin-lib/pkg/holt/dump.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/base64/base64.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"
#include "pkg/yaml/yaml.h"

namespace zelk::holt_plugin_lib::pkg::holt {
namespace {

namespace json = ::zelk::pkg::json;
namespace yaml = ::zelk::pkg::yaml;

// ---- JSON ----

std::string EncodeJSON(const SyncConfigurationResult& r) {
  json::Writer w;
  w.BeginObject().Key("SyncResult").BeginObject();
  w.Field("Revision", r.Revision)
      .Field("RevisionHashSHA256", r.RevisionHashSHA256)
      .Field("IsFull", r.IsFull)
      .Key("Records");
  if (r.Records.empty()) {
    // The dump of a result without records keeps its list absent, as the stored form always had.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& rec : r.Records) {
      w.BeginObject().Field("Key", rec.Key).Field("Type", rec.Type).Key("Payload");
      if (rec.Payload.empty()) {
        w.Null();
      } else {
        w.String(::zelk::pkg::base64::EncodeStd(rec.Payload));
      }
      w.Field("Revision", rec.Revision).EndObject();
    }
    w.EndArray();
  }
  w.EndObject().EndObject();
  std::string out = w.text();
  out.push_back('\n');
  return out;
}

// The member of `obj` whose key equals `name` ignoring case (an exact match wins).
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

Result<int64_t> JSONInt(const nlohmann::json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  return Failf("json: cannot unmarshal {} into field {} of type int64", v->type_name(), field);
}

Result<std::string> JSONText(const nlohmann::json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  return Failf("json: cannot unmarshal {} into field {} of type string", v->type_name(), field);
}

Result<SyncConfigurationResult> DecodeJSON(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type holt.cfgDump", doc->type_name());
  }
  SyncConfigurationResult r;
  const nlohmann::json* sr = Member(*doc, "SyncResult");
  if (sr == nullptr || sr->is_null()) return r;
  if (!sr->is_object()) {
    return Failf("json: cannot unmarshal {} into field SyncResult", sr->type_name());
  }
  auto rev = JSONInt(Member(*sr, "Revision"), "Revision");
  if (!rev) return Fail(rev.error());
  r.Revision = *rev;
  auto hash = JSONText(Member(*sr, "RevisionHashSHA256"), "RevisionHashSHA256");
  if (!hash) return Fail(hash.error());
  r.RevisionHashSHA256 = *hash;
  if (const auto* f = Member(*sr, "IsFull"); f != nullptr && !f->is_null()) {
    if (!f->is_boolean()) {
      return Failf("json: cannot unmarshal {} into field IsFull of type bool", f->type_name());
    }
    r.IsFull = f->get<bool>();
  }
  const nlohmann::json* recs = Member(*sr, "Records");
  if (recs == nullptr || recs->is_null()) return r;
  if (!recs->is_array()) {
    return Failf("json: cannot unmarshal {} into field Records", recs->type_name());
  }
  for (const auto& item : *recs) {
    if (!item.is_object()) {
      return Failf("json: cannot unmarshal {} into a configuration record", item.type_name());
    }
    ConfigurationRecord rec;
    auto key = JSONText(Member(item, "Key"), "Key");
    if (!key) return Fail(key.error());
    rec.Key = *key;
    auto type = JSONText(Member(item, "Type"), "Type");
    if (!type) return Fail(type.error());
    rec.Type = *type;
    auto payload = JSONText(Member(item, "Payload"), "Payload");
    if (!payload) return Fail(payload.error());
    auto bytes = ::zelk::pkg::base64::DecodeStd(*payload);
    if (!bytes) return Fail(bytes.error());
    rec.Payload = std::move(*bytes);
    auto rrev = JSONInt(Member(item, "Revision"), "Revision");
    if (!rrev) return Fail(rrev.error());
    rec.Revision = *rrev;
    r.Records.push_back(std::move(rec));
  }
  return r;
}

// ---- YAML ----

void AppendYAMLText(std::string& out, std::string_view s) {
  // Always double-quoted: no text can then be read back as a number, a boolean or null.
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string EncodeYAML(const SyncConfigurationResult& r) {
  std::string out = "syncresult:\n";
  out += fmt::format("  revision: {}\n", r.Revision);
  out += "  revisionhashsha256: ";
  AppendYAMLText(out, r.RevisionHashSHA256);
  out += fmt::format("\n  isfull: {}\n", r.IsFull ? "true" : "false");
  if (r.Records.empty()) {
    out += "  records: []\n";
    return out;
  }
  out += "  records:\n";
  for (const auto& rec : r.Records) {
    out += "  - key: ";
    AppendYAMLText(out, rec.Key);
    out += "\n    type: ";
    AppendYAMLText(out, rec.Type);
    if (rec.Payload.empty()) {
      out += "\n    payload: []\n";
    } else {
      out += "\n    payload:\n";
      for (unsigned char c : rec.Payload) out += fmt::format("    - {}\n", static_cast<int>(c));
    }
    out += fmt::format("    revision: {}\n", rec.Revision);
  }
  return out;
}

Result<int64_t> YAMLInt(const nlohmann::json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  return Failf("yaml: cannot unmarshal {} into field {} of type int64", v->type_name(), field);
}

Result<std::string> YAMLText(const nlohmann::json* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number() || v->is_boolean()) return v->dump();
  return Failf("yaml: cannot unmarshal {} into field {} of type string", v->type_name(), field);
}

const nlohmann::json* YAMLMember(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

Result<SyncConfigurationResult> DecodeYAML(std::string_view data) {
  auto doc = yaml::ToJSON(data);
  if (!doc) return Fail(doc.error());
  SyncConfigurationResult r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    return Failf("yaml: cannot unmarshal {} into Go value of type holt.cfgDump", doc->type_name());
  }
  const nlohmann::json* sr = YAMLMember(*doc, "syncresult");
  if (sr == nullptr || sr->is_null()) return r;
  if (!sr->is_object()) {
    return Failf("yaml: cannot unmarshal {} into field syncresult", sr->type_name());
  }
  auto rev = YAMLInt(YAMLMember(*sr, "revision"), "revision");
  if (!rev) return Fail(rev.error());
  r.Revision = *rev;
  auto hash = YAMLText(YAMLMember(*sr, "revisionhashsha256"), "revisionhashsha256");
  if (!hash) return Fail(hash.error());
  r.RevisionHashSHA256 = *hash;
  if (const auto* f = YAMLMember(*sr, "isfull"); f != nullptr && !f->is_null()) {
    if (!f->is_boolean()) {
      return Failf("yaml: cannot unmarshal {} into field isfull of type bool", f->type_name());
    }
    r.IsFull = f->get<bool>();
  }
  const nlohmann::json* recs = YAMLMember(*sr, "records");
  if (recs == nullptr || recs->is_null()) return r;
  if (!recs->is_array()) {
    return Failf("yaml: cannot unmarshal {} into field records", recs->type_name());
  }
  for (const auto& item : *recs) {
    if (!item.is_object()) {
      return Failf("yaml: cannot unmarshal {} into a configuration record", item.type_name());
    }
    ConfigurationRecord rec;
    auto key = YAMLText(YAMLMember(item, "key"), "key");
    if (!key) return Fail(key.error());
    rec.Key = *key;
    auto type = YAMLText(YAMLMember(item, "type"), "type");
    if (!type) return Fail(type.error());
    rec.Type = *type;
    if (const auto* p = YAMLMember(item, "payload"); p != nullptr && !p->is_null()) {
      if (!p->is_array()) {
        return Failf("yaml: cannot unmarshal {} into field payload of type []uint8",
                     p->type_name());
      }
      for (const auto& b : *p) {
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
          return Failf("yaml: cannot unmarshal {} into a payload byte", b.dump());
        }
        rec.Payload.push_back(static_cast<char>(b.get<int64_t>()));
      }
    }
    auto rrev = YAMLInt(YAMLMember(item, "revision"), "revision");
    if (!rrev) return Fail(rrev.error());
    rec.Revision = *rrev;
    r.Records.push_back(std::move(rec));
  }
  return r;
}

// ---- the binary layout ----

constexpr std::string_view kGobMagic = "ZHCD";
constexpr unsigned char kGobVersion = 1;

void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutVarint(std::string& out, int64_t v) {
  PutUvarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void PutBytes(std::string& out, std::string_view b) {
  PutUvarint(out, b.size());
  out.append(b);
}

std::string EncodeGob(const SyncConfigurationResult& r) {
  std::string out(kGobMagic);
  out.push_back(static_cast<char>(kGobVersion));
  PutUvarint(out, 1);
  PutVarint(out, r.Revision);
  PutUvarint(out, 2);
  PutBytes(out, r.RevisionHashSHA256);
  PutUvarint(out, 3);
  out.push_back(r.IsFull ? 1 : 0);
  PutUvarint(out, 4);
  PutUvarint(out, r.Records.size());
  for (const auto& rec : r.Records) {
    PutUvarint(out, 1);
    PutBytes(out, rec.Key);
    PutUvarint(out, 2);
    PutBytes(out, rec.Type);
    PutUvarint(out, 3);
    PutBytes(out, rec.Payload);
    PutUvarint(out, 4);
    PutVarint(out, rec.Revision);
    PutUvarint(out, 0);
  }
  PutUvarint(out, 0);
  return out;
}

class GobReader {
 public:
  explicit GobReader(std::string_view data) : data_(data) {}

  Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Short();
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Fail("configuration dump: varint overflows 64 bits");
  }
  Result<int64_t> Varint() {
    auto u = Uvarint();
    if (!u) return Fail(u.error());
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  Result<std::string> Bytes() {
    auto n = Uvarint();
    if (!n) return Fail(n.error());
    if (*n > data_.size() - pos_) return Short();
    std::string out(data_.substr(pos_, *n));
    pos_ += *n;
    return out;
  }
  Result<bool> Bool() {
    if (pos_ >= data_.size()) return Short();
    auto b = static_cast<unsigned char>(data_[pos_++]);
    if (b > 1) return Failf("configuration dump: invalid boolean {}", b);
    return b == 1;
  }
  Result<> Take(std::string_view prefix) {
    if (data_.substr(pos_, prefix.size()) != prefix) {
      return Fail("configuration dump: not a binary configuration dump");
    }
    pos_ += prefix.size();
    return {};
  }
  bool AtEnd() const { return pos_ == data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  static Unexpected Short() { return Fail("configuration dump: unexpected end of data"); }
  std::string_view data_;
  size_t pos_ = 0;
};

// Seen-field bookkeeping so that a repeated field is refused rather than silently overwritten.
Result<> MarkField(unsigned& seen, uint64_t tag) {
  unsigned bit = 1u << tag;
  if (seen & bit) return Failf("configuration dump: field {} repeated", tag);
  seen |= bit;
  return {};
}

Result<ConfigurationRecord> DecodeGobRecord(GobReader& in) {
  ConfigurationRecord rec;
  unsigned seen = 0;
  for (;;) {
    auto tag = in.Uvarint();
    if (!tag) return Fail(tag.error());
    if (*tag == 0) return rec;
    if (*tag > 4) return Failf("configuration dump: unknown record field {}", *tag);
    if (auto m = MarkField(seen, *tag); !m) return Fail(m.error());
    if (*tag == 4) {
      auto v = in.Varint();
      if (!v) return Fail(v.error());
      rec.Revision = *v;
      continue;
    }
    auto b = in.Bytes();
    if (!b) return Fail(b.error());
    (*tag == 1 ? rec.Key : *tag == 2 ? rec.Type : rec.Payload) = std::move(*b);
  }
}

Result<SyncConfigurationResult> DecodeGob(std::string_view data) {
  GobReader in(data);
  if (auto m = in.Take(kGobMagic); !m) return Fail(m.error());
  if (auto v = in.Take(std::string_view("\x01", 1)); !v) {
    return Fail("configuration dump: unsupported layout version");
  }
  SyncConfigurationResult r;
  unsigned seen = 0;
  for (;;) {
    auto tag = in.Uvarint();
    if (!tag) return Fail(tag.error());
    if (*tag == 0) break;
    if (*tag > 4) return Failf("configuration dump: unknown field {}", *tag);
    if (auto m = MarkField(seen, *tag); !m) return Fail(m.error());
    switch (*tag) {
      case 1: {
        auto v = in.Varint();
        if (!v) return Fail(v.error());
        r.Revision = *v;
        break;
      }
      case 2: {
        auto v = in.Bytes();
        if (!v) return Fail(v.error());
        r.RevisionHashSHA256 = std::move(*v);
        break;
      }
      case 3: {
        auto v = in.Bool();
        if (!v) return Fail(v.error());
        r.IsFull = *v;
        break;
      }
      default: {
        auto n = in.Uvarint();
        if (!n) return Fail(n.error());
        // Every record takes at least one byte, so a count past the data left is a damaged file
        // and must not size an allocation.
        if (*n > in.Remaining()) return Fail("configuration dump: unexpected end of data");
        r.Records.reserve(*n);
        for (uint64_t i = 0; i < *n; ++i) {
          auto rec = DecodeGobRecord(in);
          if (!rec) return Fail(rec.error());
          r.Records.push_back(std::move(*rec));
        }
      }
    }
  }
  if (!in.AtEnd()) return Fail("configuration dump: data after the end of the dump");
  return r;
}

}  // namespace

std::string DumpFileName(std::string_view format) {
  return fmt::format("configuration.dump.{}", format);
}

Result<std::string> EncodeDump(std::string_view format, const SyncConfigurationResult& result) {
  if (format == kDumpFormatYAML) return EncodeYAML(result);
  if (format == kDumpFormatJSON) return EncodeJSON(result);
  if (format == kDumpFormatGob) return EncodeGob(result);
  return Failf("unsupported configuration dump format: {}", format);
}

Result<SyncConfigurationResult> DecodeDump(std::string_view format, std::string_view data) {
  if (format == kDumpFormatYAML) return DecodeYAML(data);
  if (format == kDumpFormatJSON) return DecodeJSON(data);
  if (format == kDumpFormatGob) return DecodeGob(data);
  return Failf("unsupported configuration dump format: {}", format);
}

}  // namespace zelk::holt_plugin_lib::pkg::holt
