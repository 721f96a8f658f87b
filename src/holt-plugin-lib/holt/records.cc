#include <string>

#include "holt-plugin-lib/holt/holt.h"
#include "pkg/base64/base64.h"
#include "pkg/json/writer.h"

namespace zelk::holt_plugin_lib::holt {
namespace {

namespace json = ::zelk::pkg::json;

// Bytes in JSON: standard Base64, and null for none (as a list of bytes that was never filled).
void PutBytes(json::Writer& w, const std::string& bytes) {
  if (bytes.empty()) {
    w.Null();
    return;
  }
  w.String(::zelk::pkg::base64::EncodeStd(bytes));
}

void PutRecord(json::Writer& w, const ConfigurationRecord& r) {
  w.BeginObject().Field("Key", r.Key).Field("Type", r.Type).Key("Payload");
  PutBytes(w, r.Payload);
  w.Field("Revision", r.Revision).EndObject();
}

std::string Done(json::Writer& w) {
  auto text = std::move(w).Finish();
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::string MarshalJSON(const Settings& s) {
  json::Writer w;
  w.BeginObject().Key("settings");
  if (s.SettingsList.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.SettingsList) {
      if (e == nullptr) {
        w.Null();
        continue;
      }
      w.BeginObject().Field("key", e->Key).Field("value", e->Value).EndObject();
    }
    w.EndArray();
  }
  w.Key("array_settings");
  if (s.ArraySettings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.ArraySettings) {
      if (e == nullptr) {
        w.Null();
        continue;
      }
      w.BeginObject().Field("key", e->Key).Key("value");
      if (e->Value.empty()) {
        w.Null();
      } else {
        w.Put(e->Value);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return Done(w);
}

std::string MarshalJSON(const KETParams& p) {
  json::Writer w;
  w.BeginObject()
      .FieldOmitEmpty("ket_base_url", p.KETBaseURL)
      .FieldOmitEmpty("ket_holt_url", p.KETHOLTURL)
      .FieldOmitEmpty("ket_otel_url", p.KETOTELURL)
      .FieldOmitEmpty("access_token", p.AccessToken)
      .FieldOmitEmpty("id_token", p.IDToken)
      .FieldOmitEmpty("holt_client_id", p.HOLTClientID)
      .EndObject();
  return Done(w);
}

std::string MarshalJSON(const ConfigurationRecord& r) {
  json::Writer w;
  PutRecord(w, r);
  return Done(w);
}

std::string MarshalJSON(const SyncConfigurationResult& r) {
  json::Writer w;
  w.BeginObject()
      .Field("Revision", r.Revision)
      .Field("RevisionHashSHA256", r.RevisionHashSHA256)
      .Field("IsFull", r.IsFull)
      .Key("Records");
  if (r.Records.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& rec : r.Records) PutRecord(w, rec);
    w.EndArray();
  }
  w.EndObject();
  return Done(w);
}

}  // namespace zelk::holt_plugin_lib::holt
