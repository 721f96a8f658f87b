#include "mgmt/holtc/config/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::mgmt::holtc::config {
namespace {

using nlohmann::json;

constexpr std::string_view kHoltcSchema = R"({
      "type": ["object", "null"],
      "properties": {
        "plugin_id": {"type": "string"},
        "host": {"type": "string"},
        "port": {"type": "integer"},
        "get_messages_retry_interval": {"type": "string"},
        "apply_record_retry_interval": {"type": "string"},
        "max_msg_size": {"type": "integer"},
        "max_sync_interval": {"type": "string"}
      },
      "additionalProperties": false
    })";

std::string TypeWord(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error Mismatch(const json& v, std::string_view want) {
  return Errorf("cannot unmarshal {} into a value of type {}", TypeWord(v), want);
}

Result<std::string> Text(const json& v) {
  if (!v.is_string()) return Unexpected(Mismatch(v, "string"));
  return v.get<std::string>();
}

Result<int64_t> Int(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    return Fail(fmt::format("cannot unmarshal number {} into a value of type int64", v.dump()));
  }
  return Unexpected(Mismatch(v, "int64"));
}

// A duration text, or a number of seconds (which the schema keeps out of the file).
Result<std::chrono::nanoseconds> Duration(const json& v) {
  nvutils::time::Duration d;
  if (auto r = d.UnmarshalJSON(v); !r) return Unexpected(r.error());
  return std::chrono::nanoseconds(d.Nanoseconds());
}

template <typename T, typename F>
void Assign(Result<T> got, F& field, Result<void>& r) {
  if (got) {
    field = std::move(*got);
  } else {
    r = Unexpected(got.error());
  }
}

}  // namespace

Config GetDefaultConfig() { return Config{}; }

std::string_view HoltcSchema() { return kHoltcSchema; }

Result<void> Config::UnmarshalJSON(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("invalid JSON (while parsing 'holtc')");
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(fmt::format("{} (while parsing 'holtc')", Mismatch(doc, "object").Text()));
  }
  for (const auto& [k, v] : doc.items()) {
    Result<void> r;
    auto set = [&r](auto got, auto& field) { Assign(std::move(got), field, r); };
    if (k == "plugin_id") {
      set(Text(v), PluginID);
    } else if (k == "host") {
      set(Text(v), Host);
    } else if (k == "port") {
      set(Int(v), Port);
    } else if (k == "get_messages_retry_interval") {
      set(Duration(v), GetMessagesRetryInterval);
    } else if (k == "apply_record_retry_interval") {
      set(Duration(v), ApplyRecordRetryInterval);
    } else if (k == "max_msg_size") {
      set(Int(v), MaxMsgSize);
    } else if (k == "max_sync_interval") {
      set(Duration(v), MaxSyncInterval);
    }
    if (!r) return Fail(fmt::format("{} (while parsing 'holtc::{}')", r.error().Text(), k));
  }
  return {};
}

Result<std::string> Config::MarshalJSON() const {
  pkg::json::Writer w;
  w.BeginObject()
      .Field("plugin_id", PluginID)
      .Field("host", Host)
      .Field("port", Port)
      .Field("get_messages_retry_interval", pkg::duration::Format(GetMessagesRetryInterval))
      .Field("apply_record_retry_interval", pkg::duration::Format(ApplyRecordRetryInterval))
      .Field("max_msg_size", MaxMsgSize)
      .Field("max_sync_interval", pkg::duration::Format(MaxSyncInterval))
      .EndObject();
  return std::move(w).Finish();
}

}  // namespace zelk::mgmt::holtc::config
