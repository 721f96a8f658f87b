// The daemon's configuration as start-up reads it: the input is a configuration file (YAML or
// JSON), optionally followed by a line "%%" and a command line, one argument per line. The file
// is converted, checked against the daemon's whole-file schema and decoded section by section over
// the defaults (the restapi section by its own decoder), the daemon's items are added to the
// plugin configuration, the command line is parsed with the daemon's flags and applied over the
// record with its checks (the REST address among them), and the merged record is checked against
// the schema again. The REST server's own start-up checks follow: the allowed origins and the
// settings of API v3.
//
// Promises checked: the written form of the restapi section reads back as the same section, and
// no error of the final check shows the REST password. Include folders a file names are dropped
// (the daemon would read the host's files), no environment variable is read, and the process is
// offline (offline.cc): a host name never resolves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgmt/rest/server/api_v3.h"
#include "mgmt/rest/server/config.h"
#include "mgmt/rest/server/middleware.h"
#include "pkg/cfgfile/cfgfile.h"
#include "pkg/flags/flags.h"
#include "pkg/json/json.h"
#include "pkg/value/value.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/targets/control_fuzz.h"
#include "zelkctld/config.h"
#include "zelkctld/flags.h"

namespace zelkctld = zelk::zelkctld;
namespace rest = zelk::mgmt::rest::server;

namespace {

constexpr std::string_view kFlagsLine = "\n%%\n";

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's document with the control section's include folders left out.
std::string WithoutIncludes(std::string_view doc_text) {
  auto doc = zelk::pkg::json::Parse(doc_text);
  if (!doc || !doc->is_object()) return std::string(doc_text);
  auto control = doc->find("control");
  if (control == doc->end() || !zelk::testing::fuzz::NamesIncludeFolders(*control)) {
    return std::string(doc_text);
  }
  (*control)["plugins"].erase("include");
  return doc->dump();
}

bool SameRest(const rest::Config& a, const rest::Config& b) {
  return a.Enable == b.Enable && a.Port == b.Port && a.Addr == b.Addr && a.HTTPS == b.HTTPS &&
         a.RestCertificate == b.RestCertificate && a.RestKey == b.RestKey &&
         a.RestAuth == b.RestAuth && a.RestAuthPassword == b.RestAuthPassword &&
         a.Pprof == b.Pprof && a.AllowedOrigins == b.AllowedOrigins &&
         a.MaxUploadedFileSize == b.MaxUploadedFileSize &&
         a.UploadedFileTempDir == b.UploadedFileTempDir &&
         a.PluginLoadTimeout == b.PluginLoadTimeout &&
         a.PluginLoadLocalWhitelist == b.PluginLoadLocalWhitelist;
}

// Whether `s` is UTF-8: the written form carries other bytes as U+FFFD, so only such texts read
// back as they were.
bool Utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool RestTextsAreUtf8(const rest::Config& c) {
  for (const std::string* s : {&c.Addr, &c.RestCertificate, &c.RestKey, &c.RestAuthPassword,
                               &c.AllowedOrigins, &c.UploadedFileTempDir}) {
    if (!Utf8(*s)) return false;
  }
  for (const auto& s : c.PluginLoadLocalWhitelist) {
    if (!Utf8(s)) return false;
  }
  return true;
}

void CheckRestWrittenForm(const zelkctld::Config& cfg) {
  auto doc = nlohmann::json::parse(cfg.MarshalJSON(), nullptr, false);
  ZELK_FUZZ_CHECK(!doc.is_discarded() && doc.contains("restapi"), "the record writes JSON");
  nlohmann::json only = nlohmann::json::object();
  only["restapi"] = doc["restapi"];
  zelkctld::Config back = zelkctld::getDefaultConfig();
  back.RestAPI = rest::Config{};
  auto read = back.UnmarshalJSON(only.dump());
  ZELK_FUZZ_CHECK(read.has_value(), "the written restapi section reads");
  ZELK_FUZZ_CHECK(!RestTextsAreUtf8(cfg.RestAPI) || SameRest(back.RestAPI, cfg.RestAPI),
                  "the written restapi section reads as the same values");
}

void CheckPasswordHidden(const zelkctld::Config& cfg,
                         const zelk::core::serror::ZelkErrors& errors) {
  const std::string& password = cfg.RestAPI.RestAuthPassword;
  if (password.size() < 8) return;
  zelkctld::Config without = cfg;
  without.RestAPI.RestAuthPassword.clear();
  // A password that other settings hold as well may show through them.
  if (without.MarshalJSON().find(password) != std::string::npos) return;
  for (const auto& e : errors) {
    if (!e) continue;
    ZELK_FUZZ_CHECK(e->Error().find(password) == std::string::npos,
                    "no error of the configuration check shows the REST password");
    for (const auto& [k, v] : e->Fields()) {
      ZELK_FUZZ_CHECK(zelk::pkg::value::Sprint(v).find(password) == std::string::npos,
                      "no field of a configuration error shows the REST password");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  std::string_view file = zelk::testing::fuzz::Text(data, size);
  std::optional<std::vector<std::string>> args;
  if (const size_t at = file.find(kFlagsLine); at != std::string_view::npos) {
    args = Lines(file.substr(at + kFlagsLine.size()));
    file = file.substr(0, at + 1);
  }

  zelkctld::Config cfg = zelkctld::getDefaultConfig();
  *cfg.Control = zelk::testing::fuzz::FuzzDefaults();
  auto file_errors = zelk::pkg::cfgfile::ReadBytes(
      file,
      [&cfg](std::string_view doc_text) { return cfg.UnmarshalJSON(WithoutIncludes(doc_text)); },
      zelkctld::ConfigSchema());
  for (const auto& e : file_errors) {
    for (const auto& [k, v] : e->Fields()) (void)zelk::pkg::value::Sprint(v);
    (void)e->Unwrap().Text();
  }
  if (!file_errors.empty()) return 0;
  zelkctld::setAdditionalConfigFields(cfg);
  CheckRestWrittenForm(cfg);

  if (args) {
    zelk::pkg::flags::FlagSetOptions options = zelkctld::DaemonFlagOptions();
    options.output = [](std::string_view) {};
    options.lookup_env = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    zelk::pkg::flags::FlagSet set(zelkctld::DaemonFlags(), options);
    if (!set.Parse(*args)) return 0;
    const zelkctld::FlagSetContext ctx(set);
    if (!zelkctld::applyCmdLineFlags(cfg, ctx)) return 0;
    CheckRestWrittenForm(cfg);
  } else if (cfg.RestAPI.Enable && !zelkctld::checkHostPortVals(cfg.RestAPI.Addr)) {
    return 0;
  }

  const auto errors = zelkctld::ValidateConfig(cfg);
  CheckPasswordHidden(cfg, errors);
  if (!errors.empty()) return 0;

  // The REST server's start-up.
  const zelk::pkg::log::Entry lg(zelk::pkg::log::Default());
  (void)rest::getAllowedOrigins(cfg.RestAPI.AllowedOrigins, lg);
  (void)rest::V3ConfigFrom(cfg.RestAPI);
  return 0;
}
