#include "zelkctld/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cdata/node.h"
#include "core/ctypes/ctypes.h"
#include "mgmt/holtc/config/config.h"
#include "pkg/cfgfile/cfgfile.h"
#include "pkg/duration/duration.h"
#include "pkg/paths/paths.h"
#include "pkg/value/value.h"
#include "zelk-nvutils/time/duration.h"

#ifndef ZELK_VERSION
#define ZELK_VERSION "4.14.10"
#endif

namespace zelk::zelkctld {
namespace {

using nlohmann::json;

// The whole file: top-level keys, then each section by reference. The control and scheduler
// sections come from their owners, and so does holtc's.
constexpr std::string_view kSchemaHead = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "title": "service global config schema",
  "type": ["object", "null"],
  "properties": {
    "log_level": {
      "description": "log level: trace, debug, info, warning, error, fatal or panic; default: warning"
    },
    "log_path": {
      "description": "path to the log file or folder; the file is appended to unless log_truncate is set",
      "type": ["string", "null"]
    },
    "log_truncate": {"description": "empty the log file at start", "type": "boolean"},
    "log_colors": {"description": "colour the log; default: true", "type": "boolean"},
    "log_format": {
      "description": "log layout; default: text for terminals, logfmt otherwise",
      "type": "string"
    },
    "max_procs": {
      "description": "the most processors that run the daemon's threads at once",
      "type": "integer",
      "minimum": 1
    },
    "pid_file": {"description": "file to write the process id to", "type": "string"},
    "control": {"$ref": "#/definitions/control"},
    "scheduler": {"$ref": "#/definitions/scheduler"},
    "restapi": {"$ref": "#/definitions/restapi"},
    "holtc": {"$ref": "#/definitions/holtc"},
    "experimental": {"type": "object"}
  },
  "additionalProperties": false,
  "definitions": {
    "restapi": {
      "type": ["object", "null"],
      "properties": {
        "enable": {"type": "boolean"},
        "https": {"type": "boolean"},
        "rest_auth": {"type": "boolean"},
        "rest_auth_password": {"type": "string"},
        "rest_certificate": {"type": "string"},
        "rest_key": {"type": "string"},
        "port": {"type": "integer", "minimum": 1, "maximum": 65535},
        "addr": {"type": "string"},
        "pprof": {"type": "boolean"},
        "allowed_origins": {"type": "string"},
        "max_uploaded_file_size": {"type": "integer", "minimum": 0},
        "uploaded_file_temp_dir": {"type": "string"},
        "plugin_load_timeout": {"type": ["string", "integer"]},
        "plugin_load_local_whitelist": {},
        "plugin_load_remote_whitelist": {}
      },
      "additionalProperties": false
    },
)";

std::string BuildSchema() {
  std::string s(kSchemaHead);
  s += "    \"holtc\": ";
  s += mgmt::holtc::config::HoltcSchema();
  s += ",\n    \"control\": ";
  s += core::control::ControlSchema();
  s += ",\n    \"scheduler\": ";
  s += scheduler::SchedulerSchema();
  s += "\n  }\n}\n";
  return s;
}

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

Result<bool> Bool(const json& v) {
  if (!v.is_boolean()) return Unexpected(Mismatch(v, "bool"));
  return v.get<bool>();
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

// A duration text or a number of seconds.
Result<std::chrono::nanoseconds> Duration(const json& v) {
  nvutils::time::Duration d;
  if (auto r = d.UnmarshalJSON(v); !r) return Unexpected(r.error());
  return std::chrono::nanoseconds(d.Nanoseconds());
}

Result<pkg::log::Level> ReadLogLevel(const json& v) {
  std::optional<Error> as_name;
  if (v.is_string()) {
    auto l = pkg::log::ParseLevel(v.get<std::string>());
    if (l) return *l;
    as_name = l.error();
  } else {
    as_name = Mismatch(v, "string");
  }
  // A number n counts down from trace: 6 - n (1 debug ... 5 fatal, 0 trace, 6 panic); a larger
  // one is no level, which the log-level flag's parser then refuses.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<pkg::log::Level>(6 - static_cast<int64_t>(v.get<uint64_t>()));
  }
  Error as_number =
      v.is_number()
          ? Error(fmt::format("cannot unmarshal number {} into a value of type uint32", v.dump()))
          : Mismatch(v, "uint32");
  return Fail(
      fmt::format("{} and {} (while parsing 'log_level')", as_name->Text(), as_number.Text()));
}

// Stores a decoded value in `field`, or its failure in `r`.
template <typename T, typename F>
void Assign(Result<T>&& got, F& field, Result<void>& r) {
  if (got) {
    field = std::move(*got);
  } else {
    r = Unexpected(std::move(got).error());
  }
}

Result<void> DecodeRest(const json& doc, mgmt::rest::server::Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(fmt::format("{} (while parsing 'restapi')", Mismatch(doc, "object").Text()));
  }
  for (const auto& [k, v] : doc.items()) {
    Result<void> r;
    auto set = [&r](auto got, auto& field) { Assign(std::move(got), field, r); };
    if (k == "enable") {
      set(Bool(v), c.Enable);
    } else if (k == "port") {
      set(Int(v), c.Port);
    } else if (k == "addr") {
      set(Text(v), c.Addr);
    } else if (k == "https") {
      set(Bool(v), c.HTTPS);
    } else if (k == "rest_certificate") {
      set(Text(v), c.RestCertificate);
    } else if (k == "rest_key") {
      set(Text(v), c.RestKey);
    } else if (k == "rest_auth") {
      set(Bool(v), c.RestAuth);
    } else if (k == "rest_auth_password") {
      set(Text(v), c.RestAuthPassword);
    } else if (k == "pprof") {
      set(Bool(v), c.Pprof);
    } else if (k == "allowed_origins") {
      set(Text(v), c.AllowedOrigins);
    } else if (k == "max_uploaded_file_size") {
      set(Int(v), c.MaxUploadedFileSize);
    } else if (k == "uploaded_file_temp_dir") {
      set(Text(v), c.UploadedFileTempDir);
    } else if (k == "plugin_load_timeout") {
      set(Duration(v), c.PluginLoadTimeout);
    } else if (k == "plugin_load_local_whitelist") {
      if (v.is_null()) {
        c.PluginLoadLocalWhitelist.clear();
      } else if (!v.is_array()) {
        r = Unexpected(Mismatch(v, "[]string"));
      } else {
        std::vector<std::string> list;
        for (const json& e : v) {
          if (!e.is_string()) {
            r = Unexpected(Mismatch(e, "string"));
            break;
          }
          list.push_back(e.get<std::string>());
        }
        if (r) c.PluginLoadLocalWhitelist = std::move(list);
      }
    }
    if (!r) return Fail(fmt::format("{} (while parsing 'restapi::{}')", r.error().Text(), k));
  }
  return {};
}

std::string DurationText(std::chrono::nanoseconds d) { return pkg::duration::Format(d); }

}  // namespace

std::string_view Version() {
  static const std::string v = std::string(ZELK_VERSION).empty() ? "unknown" : ZELK_VERSION;
  return v;
}

Config getDefaultConfig(std::string_view log_location) {
  Config c;
  c.LogPath = std::string(log_location);
  c.Control = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
  if (c.Control->PluginUploadPath.empty()) {
    c.Control->PluginUploadPath = pkg::paths::Join(core::control::kDefaultPluginPath, "uploaded");
  }
  c.Scheduler = scheduler::GetDefaultConfig();
  c.RestAPI = mgmt::rest::server::GetDefaultConfig();
  c.HOLTC = mgmt::holtc::config::GetDefaultConfig();
  return c;
}

std::string_view ConfigSchema() {
  static const std::string* schema = new std::string(BuildSchema());
  return *schema;
}

Result<void> Config::UnmarshalJSON(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Unexpected(Mismatch(doc, "global config"));
  for (const auto& [k, v] : doc.items()) {
    Result<void> r;
    auto set = [&r](auto got, auto& field) { Assign(std::move(got), field, r); };
    if (k == "log_level") {
      // Its errors already name the key.
      auto l = ReadLogLevel(v);
      if (!l) return Unexpected(l.error());
      LogLevel = *l;
      continue;
    } else if (k == kMaxProcsKey) {
      set(Int(v), MaxProcs);
    } else if (k == "log_path") {
      if (v.is_null()) {
        LogPath.reset();
      } else {
        set(Text(v), LogPath);
      }
    } else if (k == "log_truncate") {
      set(Bool(v), LogTruncate);
    } else if (k == "log_colors") {
      set(Bool(v), LogColors);
    } else if (k == "log_format") {
      set(Text(v), LogFormat);
    } else if (k == "pid_file") {
      set(Text(v), PIDFile);
    } else if (k == "control") {
      if (!Control)
        Control = std::make_shared<core::control::Config>(core::control::GetDefaultConfig());
      r = Control->UnmarshalJSON(v.dump());
    } else if (k == "scheduler" || k == "restapi" || k == "holtc") {
      // These name the section's own key in their errors.
      Result<void> section = k == "scheduler" ? Scheduler.UnmarshalJSON(v.dump())
                             : k == "restapi" ? DecodeRest(v, RestAPI)
                                              : HOLTC.UnmarshalJSON(v.dump());
      if (!section) return section;
      continue;
    } else if (k == "experimental") {
      if (!v.is_object() && !v.is_null()) r = Unexpected(Mismatch(v, "object"));
    } else {
      return Fail(fmt::format("Unrecognized key '{}' in global config file", k));
    }
    if (!r) return Fail(fmt::format("{} (while parsing '{}')", r.error().Text(), k));
  }
  return {};
}

std::string Config::MarshalJSON() const {
  json doc = json::object();
  if (LogLevel != pkg::log::Level::kPanic) doc["log_level"] = pkg::log::LevelName(LogLevel);
  if (MaxProcs != 0) doc[std::string(kMaxProcsKey)] = MaxProcs;
  if (LogPath && !LogPath->empty()) doc["log_path"] = *LogPath;
  if (LogTruncate) doc["log_truncate"] = true;
  if (LogColors) doc["log_colors"] = true;
  if (!LogFormat.empty()) doc["log_format"] = LogFormat;
  if (!PIDFile.empty()) doc["pid_file"] = PIDFile;
  if (Control) {
    if (auto c = Control->MarshalJSON()) doc["control"] = json::parse(*c, nullptr, false);
  }
  if (auto s = Scheduler.MarshalJSON()) doc["scheduler"] = json::parse(*s, nullptr, false);
  const auto& r = RestAPI;
  json rest = {
      {"enable", r.Enable},
      {"port", r.Port},
      {"addr", r.Addr},
      {"https", r.HTTPS},
      {"rest_certificate", r.RestCertificate},
      {"rest_key", r.RestKey},
      {"rest_auth", r.RestAuth},
      {"rest_auth_password", r.RestAuthPassword},
      {"pprof", r.Pprof},
      {"allowed_origins", r.AllowedOrigins},
      {"max_uploaded_file_size", r.MaxUploadedFileSize},
      {"uploaded_file_temp_dir", r.UploadedFileTempDir},
      {"plugin_load_timeout", DurationText(r.PluginLoadTimeout)},
      {"plugin_load_local_whitelist", r.PluginLoadLocalWhitelist},
  };
  doc["restapi"] = std::move(rest);
  if (auto h = HOLTC.MarshalJSON()) doc["holtc"] = json::parse(*h, nullptr, false);
  // Flags and variables may carry bytes that are not UTF-8 (a path, say); the check reads them
  // as U+FFFD, as the JSON writer writes them.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

void setAdditionalConfigFields(Config& cfg) {
  if (!cfg.Control) return;
  for (int version : {1, 2}) {
    auto plugins = cfg.Control->Plugins(version);
    if (!plugins) continue;
    plugins->All->AddItem("zelk_version", core::ctypes::ConfigValueStr{std::string(Version())});
    if (auto it = cfg.Control->Tags.find("/"); it != cfg.Control->Tags.end()) {
      std::string lines;
      for (const auto& [k, v] : it->second) {
        if (!lines.empty()) lines += "\n";
        lines += k + ":" + v;
      }
      plugins->Publisher->All->AddItem("global_tags", core::ctypes::ConfigValueStr{lines});
    }
  }
}

std::expected<void, ReadFailure> readConfig(Config& cfg, std::string_view path,
                                            const pkg::log::Entry& lg) {
  std::string file(path);
  struct stat st {};
  if (file.empty()) {
    if (::stat(std::string(kDefaultConfigPath).c_str(), &st) != 0) return {};
    file = kDefaultConfigPath;
  } else {
    if (::stat(file.c_str(), &st) != 0) {
      return std::unexpected(ReadFailure{"Invalid configuration path",
                                         pkg::paths::PathError("stat", file, errno).Text(), file});
    }
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(
          ReadFailure{"Invalid configuration path", "configuration path must be a file", file});
    }
  }
  auto errs = pkg::cfgfile::Read(
      file, [&cfg](std::string_view text) { return cfg.UnmarshalJSON(text); }, ConfigSchema());
  if (!errs.empty()) {
    for (const auto& e : errs) {
      pkg::log::Fields fields;
      for (const auto& [k, v] : e->Fields()) fields.insert_or_assign(k, v);
      lg.WithFields(fields).Error(e->Unwrap().Text());
    }
    return std::unexpected(
        ReadFailure{"Errors found while parsing global configuration file", "", file});
  }
  setAdditionalConfigFields(cfg);
  return {};
}

core::serror::ZelkErrors ValidateConfig(const Config& cfg) {
  return pkg::cfgfile::GetSchemaValidator()->validateSchema(ConfigSchema(), cfg.MarshalJSON());
}

}  // namespace zelk::zelkctld
